/*
 * Runs lctl to fetch the client counters of each Lustre device and turns them into absolute
 * values, differences and rates. Init checks the rights to run lctl, picks the metric definitions,
 * lists the devices and stores first reference values in stats_. Read asks for each device in
 * stats_ and hands the answer to ReadDeviceOutput, which compares it with the stored values and
 * then replaces them. The parsing steps share lines_ and fields_, which are views into the text
 * being parsed, so that text must outlive their use.
 */
#include "collectors/lustreMetric.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

// The number is the field index in the matched line, counting the name as 0. In "read_bytes 10
// samples [bytes] 1 4096 40960", field 1 gives 10 requests and field 6 gives 40960 bytes, so one
// line feeds two metrics.
const std::vector<LustreMetricDefinition> LustreAbsMetrics = {
    {"lustre_read_requests", "read_bytes", 1, "requests", "none"},
    {"lustre_write_requests", "write_bytes", 1, "requests", "none"},
    {"lustre_read_bytes", "read_bytes", 6, "bytes", "none"},
    {"lustre_write_bytes", "write_bytes", 6, "bytes", "none"},
    {"lustre_open", "open", 1, "", "none"},
    {"lustre_close", "close", 1, "", "none"},
    {"lustre_setattr", "setattr", 1, "", "none"},
    {"lustre_getattr", "getattr", 1, "", "none"},
    {"lustre_statfs", "statfs", 1, "", "none"},
    {"lustre_inode_permission", "inode_permission", 1, "", "none"},
};

const std::vector<LustreMetricDefinition> LustreDiffMetrics = {
    {"lustre_read_requests_diff", "read_bytes", 1, "requests", "difference"},
    {"lustre_write_requests_diff", "write_bytes", 1, "requests", "difference"},
    {"lustre_read_bytes_diff", "read_bytes", 6, "bytes", "difference"},
    {"lustre_write_bytes_diff", "write_bytes", 6, "bytes", "difference"},
    {"lustre_open_diff", "open", 1, "", "difference"},
    {"lustre_close_diff", "close", 1, "", "difference"},
    {"lustre_setattr_diff", "setattr", 1, "", "difference"},
    {"lustre_getattr_diff", "getattr", 1, "", "difference"},
    {"lustre_statfs_diff", "statfs", 1, "", "difference"},
    {"lustre_inode_permission_diff", "inode_permission", 1, "", "difference"},
};

const std::vector<LustreMetricDefinition> LustreDeriveMetrics = {
    {"lustre_read_requests_rate", "read_bytes", 1, "requests/sec", "derivative"},
    {"lustre_write_requests_rate", "write_bytes", 1, "requests/sec", "derivative"},
    {"lustre_read_bw", "read_bytes", 6, "bytes/sec", "derivative"},
    {"lustre_write_bw", "write_bytes", 6, "bytes/sec", "derivative"},
};

// One small function reads the whole configuration, so that it can move to
// the common binder in one step.
orvcore::Error readConfig(const std::string& raw, LustreCollectorConfig& c) {
  orvconfig::Binder b;
  b.String("lctl_command", c.lctl_command);
  b.StringList("exclude_metrics", c.exclude_metrics);
  b.Bool("use_sudo", c.use_sudo);
  b.Bool("send_abs_values", c.send_abs_values);
  b.Bool("send_derived_values", c.send_derived_values);
  b.Bool("send_diff_values", c.send_diff_values);
  b.Duration(support::kCommandTimeoutKey, c.command_timeout);
  if (orvcore::Error err = b.BindText(raw, support::kConfigWhat)) return err;
  return support::CheckCommandTimeout(c.command_timeout);
}

}  // namespace

orvcore::Error LustreCollector::Init(const std::string& rawConfig) {
  name = "LustreCollector";
  parallel = true;
  config_ = LustreCollectorConfig{};
  definitions_.clear();
  stats_.clear();
  sudoCmd_.clear();
  if (orvcore::Error err = readConfig(rawConfig, config_)) return err;
  tags_ = {{"type", "node"}};
  meta = {{"group", "Lustre"}, {"source", name}};
  runner_.Setup(name, config_.command_timeout);

  // Either sudo gives lctl its rights, or the daemon itself must be root.
  if (config_.use_sudo) {
    auto [path, err] = orvexec::LookPath("sudo");
    if (err) {
      orvlogger::ComponentError(name, "Cannot find 'sudo'");
      return orvcore::Error::Unavailable(err.message());
    }
    sudoCmd_ = path;
    // sudo needs to gain privileges, which a process with NoNewPrivs set
    // (systemd's NoNewPrivileges=yes) never can.
    std::string status;
    // This is a diagnosis and not a condition: Init goes on whether the file is unreadable or the
    // flag is 1. A sudo that then prints no device line makes the device listing further down come
    // up empty.
    if (hostfs::ReadNode("/proc/self/status", status)) {
      orvcore::ForEachLine(status, [&](std::string_view line) {
        if (line.substr(0, 11) != "NoNewPrivs:") return;
        line.remove_prefix(11);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.empty() && line.front() == '1')
          orvlogger::ComponentError(name,
                                    "use_sudo cannot work: the daemon runs with NoNewPrivs set (NoNewPrivileges=yes in "
                                    "its unit), so sudo cannot gain root; run the daemon as root without use_sudo");
      });
    }
  } else {
    auto [uid, err] = user_();
    if (err) {
      orvlogger::ComponentError(name, "Failed to get current user:", err.message());
      return err;
    }
    if (uid != "0") {
      const char* text = "Lustre file system statistics can only be queried by user root";
      orvlogger::ComponentError(name, text);
      return orvcore::Error(text);
    }
  }

  auto [path, lerr] = orvexec::LookPath(config_.lctl_command);
  if (lerr) {
    auto fallback = orvexec::LookPath("lctl");
    path = std::move(fallback.value);
    lerr = std::move(fallback.err);
  }
  // The configuration check lists a node without Lustre as such.
  if (lerr) return orvcore::Error::Unavailable(lerr.message());
  lctl_ = path;

  auto select = [&](bool on, const std::vector<LustreMetricDefinition>& table) {
    if (!on) return;
    for (const auto& d : table)
      if (std::find(config_.exclude_metrics.begin(), config_.exclude_metrics.end(), d.name) ==
          config_.exclude_metrics.end())
        definitions_.push_back(d);
  };
  select(config_.send_abs_values, LustreAbsMetrics);
  select(config_.send_diff_values, LustreDiffMetrics);
  select(config_.send_derived_values, LustreDeriveMetrics);
  if (definitions_.empty()) return orvcore::Error("no metrics to collect");

  runner_.BeginReading();
  const std::vector<std::string> devices = getDevices();
  if (devices.empty()) {
    if (!lastFailure_.empty())
      orvlogger::ComponentError(name, "no Lustre devices found;", orvexec::CommandLine(lctlProgram(), lctlArgs("*")),
                                "failed:", lastFailure_);
    return orvcore::Error::Unavailable("no Lustre devices found");
  }
  const support::ReadTime now = clock_();
  for (const auto& dev : devices) {
    auto& s = stats_[dev];
    const bool answered = getDeviceDataCommand(dev, output_);
    splitLines(answered ? std::string_view(output_) : std::string_view());
    for (const auto& d : definitions_) {
      int64_t x = 0;
      // A counter without a usable line starts from 0. If lctl answered now and the line first
      // appears later with 5, the first difference is 5.
      if (getMetricData(d.lineprefix, d.lineoffset, x)) x = 0;
      // A device whose lctl did not answer in time has no reference yet:
      // its first difference and rate would be the whole counter.
      s[d.name] = Stat{x, answered ? now.mono : std::chrono::steady_clock::time_point{}};
    }
  }
  lastTimestamp_ = now;
  init = true;
  return {};
}

const std::string& LustreCollector::lctlProgram() const { return config_.use_sudo ? sudoCmd_ : lctl_; }

// With sudo the program is sudo itself and lctl becomes its first argument, so lctlProgram and
// lctlArgs must agree on use_sudo. Device "work-ffff" gives the parameter llite.work-ffff.stats.
std::vector<std::string> LustreCollector::lctlArgs(const std::string& device) const {
  std::string param = fmt::format("llite.{}.stats", device);
  if (config_.use_sudo) return {lctl_, "get_param", std::move(param)};
  return {"get_param", std::move(param)};
}

bool LustreCollector::getDeviceDataCommand(const std::string& device, std::string& output) {
  orvexec::Result res;
  // A failed run or an exit status other than 0 is no reason to drop what it
  // printed: the lines that are there are used, the missing ones repeat.
  orvcore::Error err = runner_.Run(lctlProgram(), lctlArgs(device), res);
  lastFailure_.clear();
  if (err && !res.timedOut) {
    std::string_view e = res.err;
    while (!e.empty() && (e.back() == '\n' || e.back() == '\r' || e.back() == ' ')) e.remove_suffix(1);
    lastFailure_ = err.message();
    if (!e.empty()) lastFailure_ += fmt::format(", stderr: \"{}\"", e.substr(0, 1024));
  }
  output = std::move(res.out);
  // Output cut at its bound, or a stop: incomplete, so not used.
  return !res.timedOut && !res.outputTooLarge && !res.killed;
}

// Takes the names from the header lines: "llite.work-ffff.stats=" has its first two dots around
// "work-ffff", and the counter lines between headers are passed over. A run that did not complete
// gives an empty list, just like a node without devices. Each call overwrites output_.
std::vector<std::string> LustreCollector::getDevices() {
  std::vector<std::string> devices;
  if (!getDeviceDataCommand("*", output_)) return devices;
  orvcore::ForEachLine(output_, [&](std::string_view line) {
    if (line.substr(0, 5) != "llite") return;
    size_t a = line.find('.');
    if (a == std::string_view::npos) return;
    size_t b = line.find('.', a + 1);
    if (b == std::string_view::npos) return;
    std::string dev(line.substr(a + 1, b - a - 1));
    if (std::find(devices.begin(), devices.end(), dev) == devices.end()) devices.push_back(std::move(dev));
  });
  return devices;
}

void LustreCollector::splitLines(std::string_view output) {
  lines_.clear();
  size_t start = 0;
  // A newline at the end adds no empty last line: "a\nb\n" gives two lines. The views in lines_
  // refer to output, so its buffer must not change before getMetricData is done.
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    lines_.push_back(output.substr(start, nl - start));
    start = nl + 1;
  }
}

// The first line that starts with prefix decides; if its field is missing or does not convert, the
// error is returned and later lines are not tried. A negative number is refused but stays in out,
// which is how ReadDeviceOutput tells this case from an absent line.
orvcore::Error LustreCollector::getMetricData(std::string_view prefix, int offset, int64_t& out) {
  for (std::string_view line : lines_) {
    if (line.substr(0, prefix.size()) != prefix) continue;
    support::SplitFields(line, fields_);
    if (offset < 0 || static_cast<size_t>(offset) >= fields_.size())
      return orvcore::Error(fmt::format("line \"{}\" has no field {}", line, offset));
    if (orvcore::Error err = orvcore::ParseInt64(fields_[static_cast<size_t>(offset)], 0, out)) return err;
    // lctl's counters are unsigned: a sign is not its output.
    if (out < 0) return orvcore::Error(fmt::format("line \"{}\" has a negative counter", line));
    return {};
  }
  return orvcore::Error("no such line in data");
}

void LustreCollector::ReadDeviceOutput(const std::string& device, std::string_view output,
                                       const support::ReadTime& now, const MetricChan& out) {
  auto sit = stats_.find(device);
  // Read also passes answers of devices that rediscover has just dropped; they have no entry any
  // more and send nothing.
  if (sit == stats_.end()) return;
  splitLines(output);
  orvmetric::TagMap t = tags_;
  t.set("device", device);
  orvmetric::MetaMap m = meta;
  for (const auto& d : definitions_) {
    Stat& prev = sit->second[d.name];
    // Starting from the old value means a counter without a usable line repeats it: an absolute
    // metric sends it again, a difference or rate comes out as 0.
    int64_t x = prev.value;
    int64_t v = 0;
    if (orvcore::Error err = getMetricData(d.lineprefix, d.lineoffset, v); !err)
      x = v;
    else if (v < 0)
      orvcore::CountDropped(name, "lctl line with a negative counter");
    // A time of zero marks a missing reference. This reading becomes the reference and nothing is
    // sent, so the first difference or rate follows at the next one. Absolute values need no
    // reference and go out at once.
    if (d.calc != "none" && prev.at == std::chrono::steady_clock::time_point{}) {
      prev = Stat{x, now.mono};
      continue;
    }
    orvmetric::FieldValue value;
    if (d.calc == "none") {
      value = x;
    } else if (d.calc == "difference") {
      // A counter that went back, say from 1000 to 200, gives -800 and is sent as 0. The 200 is
      // stored below, so a following 260 gives 60.
      const int64_t diff = x - prev.value;
      value = diff < 0 ? int64_t{0} : diff;
    } else {
      // The time runs from this metric's own last value, not from the last Read. If 4096 grew to
      // 24576 over 20 s with one reading skipped, the rate is 20480 / 20 = 1024; an interval of 0
      // gives 0 instead of a division by zero.
      const double dt = std::chrono::duration<double>(now.mono - prev.at).count();
      const double r = dt > 0 ? static_cast<double>(x - prev.value) / dt : 0.0;
      if (r < 0)
        value = int64_t{0};
      else
        value = r;
    }
    // m is reused for each definition, so a unit left by the one before must be removed:
    // lustre_open would otherwise carry the "bytes" of lustre_write_bytes.
    if (d.unit.empty())
      m.erase("unit");
    else
      m.set("unit", d.unit);
    Send(out, d.name, t, m, {{"value", value}}, orvcore::Now());
    prev = Stat{x, now.mono};
  }
}

void LustreCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  const support::ReadTime now = clock_();
  runner_.BeginReading();
  std::vector<std::pair<std::string, std::string>> missing;  // device, its answer
  for (const auto& [device, _] : stats_) {
    // A device whose lctl did not answer in time sends nothing and keeps its
    // previous values and their time for the next reading.
    if (!getDeviceDataCommand(device, output_)) continue;
    // lctl names the device it answers for; without that line the device may
    // be gone (unmounted, or remounted under a new instance name), and
    // sending its old values again is decided after listing the devices.
    if (output_.find(fmt::format("llite.{}.stats=", device)) == std::string::npos) {
      // The answer is moved out because the next lctl run, including those in rediscover,
      // overwrites output_.
      missing.emplace_back(device, std::move(output_));
      continue;
    }
    ReadDeviceOutput(device, output_, now, out);
  }
  if (!missing.empty()) {
    // This comes after the loop because it adds to and erases from stats_, and before the missing
    // answers are used, so that devices now gone send nothing while those still listed repeat
    // their old values.
    rediscover(now, out);
    for (const auto& [device, answer] : missing) ReadDeviceOutput(device, answer, now, out);
  }
  lastTimestamp_ = now;
}

void LustreCollector::rediscover(const support::ReadTime& now, const MetricChan& out) {
  std::vector<std::string> found = getDevices();
  if (found.empty()) return;  // lctl failing as a whole: keep what there is
  std::vector<std::string> known;
  for (const auto& [device, _] : stats_) known.push_back(device);
  std::vector<std::string> sorted = found;
  std::sort(sorted.begin(), sorted.end());
  // stats_ is an ordered map, so known is already sorted, and getDevices returns no duplicates;
  // comparing the two sorted lists therefore compares the sets.
  if (sorted == known) return;
  orvlogger::ComponentInfo(name, fmt::format("Lustre devices changed: {} -> {}", fmt::join(known, " "),
                                             fmt::join(sorted, " ")));
  for (const std::string& d : known)
    if (std::find(found.begin(), found.end(), d) == found.end()) stats_.erase(d);
  for (const std::string& d : found) {
    if (stats_.count(d)) continue;
    auto& s = stats_[d];
    // The default Stat has time zero, so ReadDeviceOutput takes the first answer as the reference.
    // If lctl does not answer now, the entry stays and the next Read asks again.
    for (const auto& def : definitions_) s[def.name] = Stat{};
    // A new device: its absolute values now, its differences and rates from
    // the next reading on.
    if (getDeviceDataCommand(d, output_)) ReadDeviceOutput(d, output_, now, out);
  }
}

}  // namespace collectors
