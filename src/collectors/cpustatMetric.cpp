/*
 * Turns the cumulative tick counters of /proc/stat into percentages by taking differences. Init
 * picks the metrics and stores a starting count and time for the counters of each cpu line; Read
 * finds the stored state by the line's first word and passes both to handleLine, which sends the
 * growth and makes the new count the next starting point. The first Read therefore measures from
 * Init. Text views into buf_ are used during a pass, so the buffer must not change until the pass
 * ends.
 */
#include "collectors/cpustatMetric.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

constexpr std::string_view kStatFile = "/proc/stat";

// The number is the word's position in the line, with the label at 0. It indexes prev and taken,
// so it must stay below kColumns.
const std::pair<const char*, int> kMetrics[] = {
    {"cpu_user", 1},    {"cpu_nice", 2},  {"cpu_system", 3}, {"cpu_idle", 4},  {"cpu_iowait", 5},
    {"cpu_irq", 6},     {"cpu_softirq", 7}, {"cpu_steal", 8}, {"cpu_guest", 9}, {"cpu_guest_nice", 10},
};

// The length test keeps out the node line, which is the bare word "cpu".
bool isThreadWord(std::string_view w) { return w.size() > 3 && w.substr(0, 3) == "cpu"; }

// The thread number of a word such as cpu17 (leading c, p, u stripped).
bool threadNumber(std::string_view w, int64_t& n) {
  // The argument is a set of letters, not a prefix: cpu17 leaves "17", and a word made up of these
  // letters alone has no number and fails.
  size_t i = w.find_first_not_of("cpu");
  if (i == std::string_view::npos) return false;
  return !orvcore::ParseInt64(w.substr(i), 10, n);
}

// Splits a line into at most n words; returns how many were stored.
template <size_t N>
size_t splitColumns(std::string_view line, std::array<std::string_view, N>& cols) {
  size_t n = 0;
  orvcore::ForEachField(line, [&](std::string_view w) {
    // Words past the limit are dropped, which matters for long lines such as "intr". Entries from
    // n on stay empty, so callers compare a column with the returned count first.
    if (n < N) cols[n++] = w;
  });
  return n;
}

}  // namespace

orvcore::Error CpustatCollector::Init(const std::string& rawConfig) {
  name = "CpustatCollector";
  parallel = true;
  meta = {{"source", name}, {"group", "CPU"}, {"unit", "Percent"}};
  sharedMeta_ = SharedMeta(meta);
  nodetags_ = {{"type", "node"}};

  std::vector<std::string> exclude;
  orvconfig::Binder b;
  b.StringList("exclude_metrics", exclude);
  if (orvcore::Error err = b.BindText(rawConfig, "")) return err;
  matches_.clear();
  idleMatch_ = -1;
  for (const auto& [metric, column] : kMetrics) {
    if (std::find(exclude.begin(), exclude.end(), metric) != exclude.end()) continue;
    // Taken before the push_back, so the size is the index this metric is about to get.
    if (std::string_view(metric) == "cpu_idle") idleMatch_ = static_cast<int>(matches_.size());
    matches_.push_back({metric, column});
  }

  if (!file_.Read(kStatFile, buf_)) {
    orvcore::Error err = orvcore::OsError("open", hostfs::Path(kStatFile), errno);
    orvlogger::ComponentError(name, err.message());
    return err;
  }
  lines_.Clear();
  orvcore::ForEachLine(buf_, [&](std::string_view l) {
    std::array<std::string_view, kColumns> cols;
    size_t n = splitColumns(l, cols);
    if (n == 0) return;
    Line line;
    if (cols[0] == "cpu") {
      line.tags = nodetags_;
    } else if (isThreadWord(cols[0])) {
      int64_t id = 0;
      if (!threadNumber(cols[0], id)) return;
      line.tags = {{"type", "hwthread"}, {"type-id", std::to_string(id)}};
    } else {
      return;
    }
    for (const Match& m : matches_) {
      int64_t v = 0;
      // A column the kernel does not print, or one that is not a number, starts from 0.
      if (static_cast<size_t>(m.column) < n && orvcore::ParseInt64(cols[m.column], 0, v)) v = 0;
      line.prev[m.column] = v;
    }
    lines_.Add(cols[0], std::move(line));
  });
  ticks_ = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // sysconf returns -1 on failure; the fallback keeps the divisor in handleLine positive.
  if (ticks_ <= 0) ticks_ = 100;
  const auto mono = clock_().mono;
  // All counters start from one common time, so the first Read divides by the time since Init.
  for (auto& entry : lines_) entry.row.taken.fill(mono);
  init = true;
  return {};
}

void CpustatCollector::handleLine(Line& line, const std::array<std::string_view, kColumns>& cols, size_t ncols,
                                  std::chrono::steady_clock::time_point mono, orvcore::Time now,
                                  const MetricChan& out) {
  // The sum covers the selected metrics only, so excluding one also lowers cpu_used.
  double sum = 0, idle = 0;
  bool idleComputed = false;
  for (size_t i = 0; i < matches_.size(); ++i) {
    const Match& m = matches_[i];
    int64_t v = 0;
    if (static_cast<size_t>(m.column) >= ncols || orvcore::ParseInt64(cols[m.column], 0, v)) continue;
    const double dt = std::chrono::duration<double>(mono - line.taken[m.column]).count();
    // At 100 ticks per second, a growth of 250 ticks in 10 s gives 250 / 10 / 100 = 0.25, sent as
    // 25 percent. The node line adds up its threads and is not divided by their number, so four
    // threads busy in user mode give 400 percent.
    double share = static_cast<double>(v - line.prev[m.column]) / dt / ticks_;
    line.prev[m.column] = v;
    line.taken[m.column] = mono;
    sum += share;
    if (static_cast<int>(i) == idleMatch_) {
      idle = share;
      idleComputed = true;
    }
    fields_.set("value", orvmetric::FieldValue(100 * share));
    Send(out, m.name, line.tags, sharedMeta_, fields_, now);
  }
  // Shares of 0.20 user, 0.05 system and 0.75 idle give a cpu_used of 25 percent. I/O wait counts
  // as used unless excluded. Without cpu_idle there is nothing to subtract, and cpu_used is not
  // sent.
  if (idleComputed) {
    fields_.set("value", orvmetric::FieldValue(100 * (sum - idle)));
    Send(out, "cpu_used", line.tags, sharedMeta_, fields_, now);
  }
}

void CpustatCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  // The monotonic time measures the intervals, so setting the system clock does not distort the
  // shares; the wall time only stamps the records.
  const support::ReadTime t = clock_();
  const orvcore::Time now = t.wall;
  const auto mono = t.mono;

  if (!file_.Read(kStatFile, buf_)) {
    orvlogger::ComponentError(name, orvcore::OsError("open", hostfs::Path(kStatFile), errno).message());
    return;
  }
  int64_t threads = 0;
  lines_.Rewind();
  orvcore::ForEachLine(buf_, [&](std::string_view l) {
    std::array<std::string_view, kColumns> cols;
    size_t n = splitColumns(l, cols);
    if (n == 0) return;
    bool node = cols[0] == "cpu";
    if (!node && !isThreadWord(cols[0])) return;
    // Counted before the lookup, so a thread without stored state still shows up in num_cpus.
    if (!node) ++threads;
    // A thread that came online after Init has no history and no tags yet.
    if (Line* line = lines_.Find(cols[0])) handleLine(*line, cols, n, mono, now, out);
  });
  fields_.set("value", orvmetric::FieldValue(threads));
  Send(out, "num_cpus", nodetags_, sharedMeta_, fields_, now);
}

}  // namespace collectors
