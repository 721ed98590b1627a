/*
 * Runs beegfs-ctl for the beegfs_ondemand mounts and sends the client request counts of its
 * summary line as metrics. Init builds a table from metric name to count, held as text, and must
 * succeed before Read does anything. Read finds the mounts, runs the command for one after the
 * other and gives the output to ReadOutput, which lets takeSummary update the table and then sends
 * one metric per entry. Table, tags and word list are members reused across mounts, so readings of
 * one object must not overlap.
 */
#include "collectors/beegfsMetric.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>
#include <re2/re2.h>

#include "collectors/collectorToolkit.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

// Longer lines end the output, as a line reader with a 64 KiB buffer would.
constexpr size_t kMaxLine = 64 * 1024;

orvcore::Error readConfig(const std::string& raw, BeegfsCollectorConfig& c) {
  orvconfig::Binder b;
  b.String("beegfs_path", c.beegfs_path);
  b.StringList("exclude_metrics", c.exclude_metrics);
  b.StringList("exclude_filesystem", c.exclude_filesystem);
  b.Duration(support::kCommandTimeoutKey, c.command_timeout);
  if (orvcore::Error err = b.BindText(raw, support::kConfigWhat)) return err;
  return support::CheckCommandTimeout(c.command_timeout);
}

// The summary line over all clients: "Sum:" and pairs of a count and a
// bracketed operation name.
const RE2& summaryLine() {
  // Built once, on the first call. Only the start is anchored: "Sum: 12 [open] 3 [stat]" matches
  // on its first pair, and the rest is left to takeSummary.
  static const RE2 re(R"(^Sum:\s+\d+\s+\[[a-zA-Z]+\]+)");
  return re;
}

// The nearest single-precision value of the whole text; false when it is no
// number.
bool toFloat32(std::string_view s, float& out) {
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  // Text left over is a failure too, but out has been written by then: "12x" gives false with out
  // at 12, which is why ReadOutput sets the value back to 0.
  return ec == std::errc() && p == end;
}

// Why the text is no single-precision number.
std::string float32Error(std::string_view s) {
  float v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (ec == std::errc::result_out_of_range) return fmt::format("parsing \"{}\": value out of range", s);
  if (ec == std::errc() && p != end)
    return fmt::format("parsing \"{}\": invalid syntax (trailing \"{}\")", s, std::string_view(p, end - p));
  return fmt::format("parsing \"{}\": invalid syntax", s);
}

// Must accept every character that find_first_of looks for in takeSummary: each hit there has to
// move the search on by at least one, or it would loop forever.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

orvcore::Error beegfsCollector::Init(const std::string& rawConfig) {
  if (init) return {};
  name = kind_.name;
  parallel = true;
  // Init can run again after a failure, so settings and table start afresh instead of keeping what
  // the earlier attempt left.
  config_ = BeegfsCollectorConfig{};
  if (orvcore::Error err = readConfig(rawConfig, config_)) return err;

  matches_.clear();
  const std::string other = std::string(kind_.prefix) + "other";
  auto excluded = [&](const std::string& op) {
    auto& ex = config_.exclude_metrics;
    if (std::find(ex.begin(), ex.end(), op) != ex.end()) return true;
    // Either spelling excludes an operation: with the alias refrEnt for refrEn, naming refrEnt in
    // exclude_metrics also excludes refrEn.
    if (kind_.aliases)
      for (const auto& [printed, listed] : *kind_.aliases)
        if (listed == op && std::find(ex.begin(), ex.end(), printed) != ex.end()) return true;
    return false;
  };
  // Entries start at "0", so an operation that no summary mentions is still sent, as 0. Excluded
  // operations share the one "other" entry, which Init creates only if something is excluded.
  for (const auto& op : *kind_.operations) {
    if (excluded(op))
      matches_[other] = "0";
    else
      matches_[kind_.prefix + op] = "0";
  }
  meta = {{"group", kind_.group}, {"source", name}};
  tags_ = {{"type", "node"}, {"filesystem", ""}};
  skipFS_ = {config_.exclude_filesystem.begin(), config_.exclude_filesystem.end()};
  runner_.Setup(name, config_.command_timeout);

  auto [uid, uerr] = user_();
  if (uerr) return orvcore::Error(fmt::format("{}Init(): Failed to get current user: {}", kind_.messagePrefix, uerr.message()));
  if (uid != "0")
    return orvcore::Error(fmt::format("{}Init(): BeeGFS file system statistics can only be queried by user root",
                                  kind_.messagePrefix));
  auto [path, lerr] = orvexec::LookPath(config_.beegfs_path);
  if (lerr)
    return orvcore::Error::Unavailable(fmt::format("{}Init(): Failed to find beegfs-ctl binary '{}': {}",
                                               kind_.messagePrefix, config_.beegfs_path, lerr.message()));
  // Set last: until the user and binary checks have passed, Read returns at once and Init can be
  // tried again.
  init = true;
  return {};
}

std::vector<std::string> beegfsCollector::mountPoints() {
  std::vector<std::string> mps;
  std::string content;
  if (!hostfs::ReadNode("/proc/mounts", content)) return mps;
  orvcore::ForEachLine(content, [&](std::string_view line) {
    support::SplitFields(line, words_);
    // The first word of a /proc/mounts line is the device, the second the mount point. The device
    // only has to contain the text, so beegfs_ondemand_nodev counts as well.
    if (words_.size() < 2 || words_[0].find("beegfs_ondemand") == std::string_view::npos) return;
    if (skipFS_.count(words_[1])) return;
    mps.emplace_back(words_[1]);
  });
  return mps;
}

void beegfsCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  runner_.BeginReading();
  for (const std::string& mp : mountPoints()) {
    const std::vector<std::string> args = {"--clientstats", kind_.nodeType, "--mount=" + mp, "--allstats"};
    orvexec::Options opt;
    opt.stdinData = "\n";
    orvexec::Result res;
    orvcore::Error err = runner_.Run(config_.beegfs_path, args, res, opt);
    // A time out was reported once by the runner; like a failure it ends the
    // reading, since the later mount points likely hang on the same servers.
    if (res.timedOut) return;
    if (err) {
      const char* p = kind_.messagePrefix;
      std::fprintf(stderr, "%s",
                   fmt::format("{}Read(): Failed to execute command \"{}\": {}\n"
                               "{}Read(): command exit code: \"{}\"\n"
                               "{}Read(): command stderr: \"{}\"\n"
                               "{}Read(): command stdout: \"{}\"\n",
                               p, orvexec::CommandLine(config_.beegfs_path, args), err.message(), p, res.exitStatus, p,
                               res.err, p, res.out)
                       .c_str());
      return;
    }
    ReadOutput(mp, res.out, out);
  }
}

// The result points into the alias table or into printed itself, so it may live no longer than
// that text; takeSummary copies it into the key at once.
std::string_view beegfsCollector::listedName(std::string_view printed) const {
  if (kind_.aliases)
    for (const auto& [p, listed] : *kind_.aliases)
      if (p == printed) return listed;
  return printed;
}

void beegfsCollector::takeSummary(std::string_view line) {
  // The counts start at the first digit after white space.
  size_t i = 0;
  while (true) {
    size_t ws = line.find_first_of(" \t\n\r\v\f", i);
    if (ws == std::string_view::npos) return;
    size_t d = ws;
    while (d < line.size() && isSpace(line[d])) ++d;
    // Drops the leading "Sum:". In "Sum: 12 [open]" the white space is at 4 and the digit at 5,
    // which leaves "12 [open]".
    if (d < line.size() && line[d] >= '0' && line[d] <= '9') {
      line.remove_prefix(d);
      break;
    }
    i = d;
  }
  // "[", "|" and "]" separate like blanks.
  words_.clear();
  size_t start = std::string_view::npos;
  // Runs one step past the end so that the end closes a last word; the size test comes first and
  // keeps line[k] in range. "12 [open] 3 [stat]" gives 12, open, 3, stat, with no empty words.
  for (size_t k = 0; k <= line.size(); ++k) {
    const bool sep = k == line.size() || isSpace(line[k]) || line[k] == '[' || line[k] == ']' || line[k] == '|';
    if (!sep && start == std::string_view::npos) start = k;
    if (sep && start != std::string_view::npos) {
      words_.push_back(line.substr(start, k - start));
      start = std::string_view::npos;
    }
  }

  // Operations without an entry of their own count together as "other".
  float other = 0;
  bool anyOther = false;
  for (size_t k = 0; k + 1 < words_.size(); k += 2) {
    key_.assign(kind_.prefix);
    key_.append(listedName(words_[k + 1]));
    if (auto it = matches_.find(key_); it != matches_.end()) {
      it->second.assign(words_[k]);
      continue;
    }
    float v = 0;
    if (!toFloat32(words_[k], v)) {
      orvlogger::ComponentError(name, fmt::format("Metric (other): Failed to convert str written '{}' to float: {}",
                                                  words_[k], float32Error(words_[k])));
      continue;
    }
    other += v;
    anyOther = true;
  }
  // Counts 12 and 3 give "15.000000", which toFloat32 reads back when sending. The assignment also
  // creates the entry when nothing was excluded but an unlisted operation is printed.
  if (anyOther) matches_[std::string(kind_.prefix) + "other"] = fmt::format("{:f}", other);
}

void beegfsCollector::ReadOutput(const std::string& mountPoint, std::string_view output, const MetricChan& out) {
  tags_.set("filesystem", mountPoint);
  // One field map, its value set in place per record (New copies it): no
  // list of entries to build and copy for each record.
  orvmetric::FieldMap fields;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    if (nl - start > kMaxLine) break;
    std::string_view line = output.substr(start, nl - start);
    start = nl + 1;
    // Without a summary line a mount point has nothing new to say.
    if (!RE2::PartialMatch(line, summaryLine())) continue;
    takeSummary(line);
    for (const auto& [metric, text] : matches_) {
      float v = 0;
      if (!toFloat32(text, v)) v = 0;
      // Single precision holds whole numbers exactly up to 16777216; a count of 16777217 is sent
      // as 16777216.
      fields.set("value", static_cast<double>(v));
      Send(out, metric, tags_, meta, fields, orvcore::Now());
    }
  }
}

}  // namespace collectors
