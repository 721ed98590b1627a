#include "collectors/nfsMetric.h"

#include <algorithm>

#include <fmt/format.h>

#include "collectors/collectorToolkit.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvExec/orvExec.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {
const std::vector<std::string> kArgs = {"-l", "--all"};

std::string_view trimColons(std::string_view s) {
  while (!s.empty() && s.front() == ':') s.remove_prefix(1);
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  return s;
}
}  // namespace

template <class Fn>
bool nfsCollector::runProgram(Fn&& fn) {
  orvexec::Result res;
  runner_.BeginReading();
  if (orvcore::Error err = runner_.Run(program_, kArgs, res)) {
    if (res.timedOut) return false;  // reported by the runner
    orvlogger::ComponentDebug(name, "Failed to run", orvexec::CommandLine(program_, kArgs) + ":", err.message());
    return false;
  }
  // The run number lets only the first line of a key count in each run: with
  // "--all" a node that is also a server lists the same keys for its server
  // side, and mixing both would make the differences meaningless.
  ++runs_;
  orvcore::ForEachLine(res.out, [&](std::string_view line) {
    support::SplitFields(line, fields_);
    if (fields_.size() != 5 || fields_[1] != version_) return;
    int64_t v = 0;
    if (orvcore::ParseInt64(fields_[4], 0, v)) return;
    fn(trimColons(fields_[3]), v);
  });
  return true;
}

orvcore::Error nfsCollector::MainInit(const std::string& rawConfig) {
  config_ = nfsCollectorConfig{};
  data_.clear();
  orvconfig::Binder b;
  b.String("nfsstat", config_.nfsstat).StringList("exclude_metrics", config_.exclude_metrics);
  b.Duration(support::kCommandTimeoutKey, config_.command_timeout);
  orvcore::Error err = b.BindText(rawConfig, support::kConfigWhat);
  if (!err) err = support::CheckCommandTimeout(config_.command_timeout);
  if (err) {
    orvlogger::PlainStderr(err.message());
    return err;
  }
  meta = {{"group", "NFS"}, {"source", name}, {"version", version_}};
  tags_ = {{"type", "node"}};

  auto [path, lerr] = orvexec::LookPath(config_.nfsstat);
  if (lerr)
    return orvcore::Error(
        fmt::format("NfsCollector.Init(): Failed to find nfsstat binary '{}': {}", config_.nfsstat, lerr.message()));
  program_ = path;
  runner_.Setup(name, config_.command_timeout);

  // A failed first run leaves no keys, and then nothing to report.
  runProgram([&](std::string_view key, int64_t v) {
    if (data_.find(key) != data_.end()) return;
    data_.emplace(std::string(key), NfsCollectorData{v, v, runs_});
  });
  init = true;
  parallel = true;
  return {};
}

void nfsCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  const orvcore::Time now = orvcore::Now();
  const bool ok = runProgram([&](std::string_view key, int64_t v) {
    auto it = data_.find(key);
    if (it == data_.end() || it->second.run == runs_) return;
    it->second.last = it->second.current;
    it->second.current = v;
    it->second.run = runs_;
  });
  if (!ok) return;
  std::string metricName;
  for (const auto& [key, d] : data_) {
    // A key missing from this run (its counters were reset and are zero, which
    // the list form leaves out) has no new value; its old difference must not
    // be sent again as if it were one.
    if (d.run != runs_) continue;
    if (std::find(config_.exclude_metrics.begin(), config_.exclude_metrics.end(), key) != config_.exclude_metrics.end())
      continue;
    metricName = fmt::format("{}_{}", prefix_, key);
    const int64_t diff = static_cast<int64_t>(static_cast<uint64_t>(d.current) - static_cast<uint64_t>(d.last));
    Send(out, metricName, tags_, meta, {{"value", orvmetric::Value(diff)}}, now);
  }
}

orvcore::Error Nfs3Collector::Init(const std::string& rawConfig) {
  name = "Nfs3Collector";
  version_ = "v3";
  prefix_ = "nfs3";
  return MainInit(rawConfig);
}

orvcore::Error Nfs4Collector::Init(const std::string& rawConfig) {
  name = "Nfs4Collector";
  version_ = "v4";
  prefix_ = "nfs4";
  return MainInit(rawConfig);
}

}  // namespace collectors
