#include "collectors/schedstatMetric.h"

#include <array>
#include <cerrno>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

constexpr std::string_view kSchedstatFile = "/proc/schedstat";

// The first word and columns 7 and 8 of a thread line; false for other lines.
bool threadLine(std::string_view line, std::string_view& word, int64_t& running, int64_t& waiting) {
  std::array<std::string_view, 9> cols;
  size_t n = 0;
  orvcore::ForEachField(line, [&](std::string_view w) {
    if (n < cols.size()) cols[n++] = w;
  });
  if (n == 0 || cols[0].size() < 3 || cols[0].substr(0, 3) != "cpu") return false;
  // A line cut short has no run and wait times: taking them as 0 would give
  // the thread a huge negative load now and a huge positive one next time.
  if (n < 9) return false;
  word = cols[0];
  // Values that do not convert count as 0.
  running = waiting = 0;
  if (orvcore::ParseInt64(cols[7], 10, running)) running = 0;
  if (orvcore::ParseInt64(cols[8], 10, waiting)) waiting = 0;
  return true;
}

}  // namespace

orvcore::Error SchedstatCollector::Init(const std::string& rawConfig) {
  name = "SchedstatCollector";
  parallel = true;
  meta = {{"source", name}, {"group", "SCHEDSTAT"}};
  std::vector<std::string> exclude;  // accepted, changes nothing
  orvconfig::Binder b;
  b.StringList("exclude_metrics", exclude);
  if (orvcore::Error err = b.BindText(rawConfig, "")) {
    orvlogger::ComponentError(name, "Error reading config:", err.message());
    return err;
  }
  lines_.Clear();
  if (!hostfs::ReadNode(kSchedstatFile, buf_)) {
    orvcore::Error err = orvcore::OsError("open", hostfs::Path(kSchedstatFile), errno);
    orvlogger::ComponentError(name, err.message());
    return err;
  }
  orvcore::ForEachLine(buf_, [&](std::string_view l) {
    std::string_view word;
    Line line;
    if (!threadLine(l, word, line.running, line.waiting) || word.size() <= 3) return;
    int64_t id = 0;
    size_t digits = word.find_first_not_of("cpu");
    if (digits == std::string_view::npos || orvcore::ParseInt64(word.substr(digits), 10, id)) return;
    line.tags = {{"type", "hwthread"}, {"type-id", std::to_string(id)}};
    lines_.Add(word, std::move(line));
  });
  const auto mono = clock_().mono;
  for (auto& entry : lines_) entry.row.taken = mono;
  init = true;
  return {};
}

void SchedstatCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  const support::ReadTime t = clock_();
  const orvcore::Time now = t.wall;
  const auto mono = t.mono;
  if (!hostfs::ReadNode(kSchedstatFile, buf_)) {
    orvlogger::ComponentError(name, orvcore::OsError("open", hostfs::Path(kSchedstatFile), errno).message());
    return;
  }
  lines_.Rewind();
  orvcore::ForEachLine(buf_, [&](std::string_view l) {
    std::string_view word;
    int64_t running = 0, waiting = 0;
    if (!threadLine(l, word, running, waiting)) return;
    // A thread that came online after Init has no history and no tags yet.
    Line* line = lines_.Find(word);
    if (!line) return;
    const double dt = std::chrono::duration<double>(mono - line->taken).count();
    double value = static_cast<double>(running - line->running) / dt / 1e9 +
                   static_cast<double>(waiting - line->waiting) / dt / 1e9;
    line->running = running;
    line->waiting = waiting;
    line->taken = mono;
    fields_.set("value", orvmetric::FieldValue(value));
    Send(out, "cpu_load_core", line->tags, meta, fields_, now);
  });
}

}  // namespace collectors
