/*
 * Runs mmpmon once per reading and turns its answer into I/O records per file system. Init binds
 * the configuration, demands uid 0 and resolves the binary, and Read returns at once until that
 * has succeeded. Read passes the command's standard output to ReadOutput, which cuts it into lines
 * for readLine, where the records are built and sent. lastState_ carries the byte counters from
 * one reading to the next for the bandwidths. words_ and pairs_ hold views into the line being
 * parsed, so they mean nothing once readLine has returned.
 */
#include "collectors/gpfsMetric.h"

#include <fmt/format.h>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

// -p asks for the keyed output that readLine parses, -s suppresses the prompt.
const std::vector<std::string> kArgs = {"-p", "-s"};
const char* const kRequest = "once fs_io_s\n";
// Where GPFS installs its tools; systemd units rarely have it on PATH.
constexpr const char* kDefaultName = "mmpmon";
constexpr const char* kInstallPath = "/usr/lpp/mmfs/bin/mmpmon";
// Longer lines end the output, as a line reader with a 64 KiB buffer would.
constexpr size_t kMaxLine = 64 * 1024;

// The bindings refer to the fields of c, which BindText fills, so the limits of command_timeout
// can be checked only after it.
orvcore::Error readConfig(const std::string& raw, GpfsCollectorConfig& c) {
  orvconfig::Binder b;
  b.String("mmpmon_path", c.mmpmon_path);
  b.StringList("exclude_filesystem", c.exclude_filesystem);
  b.Bool("send_bandwidths", c.send_bandwidths);
  b.Bool("send_total_values", c.send_total_values);
  b.Duration(support::kCommandTimeoutKey, c.command_timeout);
  if (orvcore::Error err = b.BindText(raw, support::kConfigWhat)) return err;
  return support::CheckCommandTimeout(c.command_timeout);
}

}  // namespace

orvcore::Error GpfsCollector::Init(const std::string& rawConfig) {
  // Once set up, a further call changes nothing. After a failed call the next one starts over,
  // hence the resets below.
  if (init) return {};
  name = "GpfsCollector";
  parallel = true;
  config_ = GpfsCollectorConfig{};
  if (orvcore::Error err = readConfig(rawConfig, config_)) {
    orvlogger::PlainStderr(err.message());
    return err;
  }
  meta = {{"group", "GPFS"}, {"source", name}};
  tags_ = {{"type", "node"}, {"filesystem", ""}};
  skipFS_ = {config_.exclude_filesystem.begin(), config_.exclude_filesystem.end()};
  lastState_.clear();
  lastTimestamp_ = {};
  runner_.Setup(name, config_.command_timeout);

  auto [uid, uerr] = user_();
  if (uerr) return orvcore::Error(fmt::format("failed to get current user: {}", uerr.message()));
  // Tested before the binary is looked up, so a user other than root gets this message whether or
  // not GPFS is installed.
  if (uid != "0") return orvcore::Error("GPFS file system statistics can only be queried by user root");

  auto [path, lerr] = orvexec::LookPath(config_.mmpmon_path);
  // Only the default name falls back to the install directory; a configured path that does not
  // resolve stays an error instead of being replaced by another binary.
  if (lerr && config_.mmpmon_path == kDefaultName) {
    // The default name: GPFS's own directory after PATH.
    auto [installed, ierr] = orvexec::LookPath(hostfs::Path(kInstallPath));
    if (!ierr) {
      path = installed;
      lerr = {};
    } else {
      lerr = orvcore::Error(fmt::format("{}, nor at {}", lerr.message(), kInstallPath));
    }
  }
  if (lerr)
    return orvcore::Error::Unavailable(
        fmt::format("failed to find mmpmon binary '{}': {}", config_.mmpmon_path, lerr.message()));
  // Keeps the resolved path, which is what Read runs and what its error messages show.
  config_.mmpmon_path = path;
  init = true;
  return {};
}

void GpfsCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  // Taken before the command starts, so bandwidths divide by the time from one start to the next.
  // The records themselves carry the time that mmpmon prints.
  const support::ReadTime now = clock_();
  lastTimestamp_ = now;

  runner_.BeginReading();
  orvexec::Options opt;
  opt.stdinData = kRequest;
  orvexec::Result res;
  orvcore::Error err = runner_.Run(config_.mmpmon_path, kArgs, res, opt);
  // The runner has reported a time out once already; repeating the four
  // lines every interval would bury the log.
  if (res.timedOut) return;
  // Output of a failed run is logged but not parsed. lastState_ stays as it was, so the next
  // bandwidth covers the longer gap with its true length.
  if (err) {
    orvlogger::ComponentError(
        name,
        fmt::format("Read(): Failed to execute command \"{}\": {}\n", orvexec::CommandLine(config_.mmpmon_path, kArgs),
                    err.message()),
        fmt::format("Read(): command exit code: \"{}\"\n", res.exitStatus),
        fmt::format("Read(): command stderr: \"{}\"\n", res.err),
        fmt::format("Read(): command stdout: \"{}\"\n", res.out));
    return;
  }
  ReadOutput(res.out, now, out);
}

void GpfsCollector::ReadOutput(std::string_view output, const support::ReadTime& now, const MetricChan& out) {
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    // A last line without a newline still counts: "a\nb" gives "a", then "b", and start becomes 4,
    // past the size of 3, which ends the loop.
    if (nl == std::string_view::npos) nl = output.size();
    // Drops this line and all that follow it; a line of exactly 65536 bytes still passes.
    if (nl - start > kMaxLine) break;
    readLine(output.substr(start, nl - start), now, out);
    start = nl + 1;
  }
}

void GpfsCollector::readLine(std::string_view line, const support::ReadTime& now, const MetricChan& out) {
  support::SplitFields(line, words_);
  if (words_.empty() || words_[0] != "_fs_io_s_") return;
  pairs_.clear();
  // Keys and values alternate after the first word. A key left without a value is dropped: in
  // "_fs_io_s_ _fs_ fs0 _rc_ 0 _t_" there are six words, so i = 5 fails the test and _t_ is not
  // stored.
  for (size_t i = 1; i + 1 < words_.size(); i += 2) pairs_.emplace_back(words_[i], words_[i + 1]);
  // The last of a repeated key wins, as in a map filled in order.
  auto get = [&](std::string_view key) -> const std::string_view* {
    for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it)
      if (it->first == key) return &it->second;
    return nullptr;
  };
  static const std::string_view kNone;
  // A key absent from the line gives empty text, so a message about it shows ''.
  auto text = [&](std::string_view key) {
    const std::string_view* v = get(key);
    return v ? *v : kNone;
  };

  const std::string_view* fs = get("_fs_");
  if (!fs) {
    orvlogger::ComponentError(name, "Read(): Failed to get filesystem name.");
    return;
  }
  if (skipFS_.count(*fs)) return;
  const std::string fsName(*fs);
  tags_.set("filesystem", fsName);
  GpfsCollectorLastState* state = nullptr;
  // The first sight of a file system creates an entry with both counters at -1. The pointer stays
  // valid because map nodes do not move, and being null it also tells the code below that
  // bandwidths are off.
  if (config_.send_bandwidths) state = &lastState_[fsName];

  int64_t rc = 0;
  if (orvcore::Error e = orvcore::ParseInt64(text("_rc_"), 10, rc)) {
    orvlogger::ComponentError(
        name, fmt::format("Read(): Failed to convert return code '{}' to int: {}", text("_rc_"), e.message()));
    return;
  }
  if (rc != 0) {
    orvlogger::ComponentError(name, fmt::format("Read(): Filesystem '{}' is not ok.", fsName));
    return;
  }
  int64_t sec = 0, usec = 0;
  if (orvcore::Error e = orvcore::ParseInt64(text("_t_"), 10, sec)) {
    orvlogger::ComponentError(
        name, fmt::format("Read(): Failed to convert seconds '{}' to int64: {}", text("_t_"), e.message()));
    return;
  }
  if (orvcore::Error e = orvcore::ParseInt64(text("_tu_"), 10, usec)) {
    orvlogger::ComponentError(
        name, fmt::format("Read(): Failed to convert micro seconds '{}' to int64: {}", text("_tu_"), e.message()));
    return;
  }
  // Microseconds become nanoseconds here: a _tu_ of 250000 gives 250000000.
  const orvcore::Time T = orvcore::FromUnix(sec, usec * 1000);

  orvmetric::MetaMap m = meta;
  auto send = [&](const char* metric, orvmetric::FieldValue v, const char* unit) {
    // m is reused by all records of the line, so a metric without a unit must erase the one
    // before; otherwise gpfs_num_opens would go out in bytes.
    if (unit)
      m.set("unit", unit);
    else
      m.erase("unit");
    Send(out, metric, tags_, m, {{"value", std::move(v)}}, T);
  };
  // Each counter in turn; one that does not convert ends the line with its
  // message, after the records of the counters before it.
  auto counter = [&](const char* key, const char* failure, int64_t& v) {
    if (orvcore::Error e = orvcore::ParseInt64(text(key), 10, v)) {
      orvlogger::ComponentError(name, fmt::format(fmt::runtime(failure), text(key), e.message()));
      return false;
    }
    return true;
  };
  // Growth divided by the monotonic time since the stored reading: from 1000 to 5000 bytes in 10 s
  // gives 400 bytes/sec. A prev of -1 means there is no earlier reading, and nothing is sent.
  auto bandwidth = [&](const char* metric, int64_t now_, int64_t prev) {
    const double dt = std::chrono::duration<double>(now.mono - state->at).count();
    if (prev >= 0 && dt > 0) send(metric, static_cast<double>(now_ - prev) / dt, "bytes/sec");
  };

  int64_t r = 0, w = 0;
  if (!counter("_br_", "Read(): Failed to convert bytes read '{}' to int64: {}", r)) return;
  send("gpfs_bytes_read", r, "bytes");
  if (state) bandwidth("gpfs_bw_read", r, state->bytesRead);
  if (!counter("_bw_", "Read(): Failed to convert bytes written '{}' to int64: {}", w)) return;
  send("gpfs_bytes_written", w, "bytes");
  // Both counters and their time are replaced together, after both have converted and both
  // bandwidths are computed, because the single time stamp serves both. If _bw_ does not convert,
  // the old state remains whole.
  if (state) {
    bandwidth("gpfs_bw_write", w, state->bytesWritten);
    *state = GpfsCollectorLastState{r, w, now.mono};
  }
  int64_t opens = 0, closes = 0, reads = 0, writes = 0, dirs = 0, inodes = 0;
  if (!counter("_oc_", "Read(): Failed to convert number of opens '{}' to int64: {}", opens)) return;
  send("gpfs_num_opens", opens, nullptr);
  if (!counter("_cc_", "Read(): Failed to convert number of closes: '{}' to int64: {}", closes)) return;
  send("gpfs_num_closes", closes, nullptr);
  if (!counter("_rdc_", "Read(): Failed to convert number of reads: '{}' to int64: {}", reads)) return;
  send("gpfs_num_reads", reads, nullptr);
  if (!counter("_wc_", "Read(): Failed to convert number of writes: '{}' to int64: {}", writes)) return;
  send("gpfs_num_writes", writes, nullptr);
  if (!counter("_dir_", "Read(): Failed to convert number of read directories: '{}' to int64: {}", dirs)) return;
  send("gpfs_num_readdirs", dirs, nullptr);
  if (!counter("_iu_", "Read(): Failed to convert number of inode updates: '{}' to int: {}", inodes)) return;
  send("gpfs_num_inode_updates", inodes, nullptr);
  // Reached only when all eight counters have converted, so no sum is built from a part of them.
  if (config_.send_total_values) {
    send("gpfs_bytes_total", r + w, "bytes");
    send("gpfs_iops", reads + writes, nullptr);
    send("gpfs_metaops", closes + inodes + opens + dirs, nullptr);
  }
}

}  // namespace collectors
