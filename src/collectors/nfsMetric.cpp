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
  if (orv::Error err = runner_.Run(program_, kArgs, res)) {
    if (res.timedOut) return false;  // reported by the runner
    orvlogger::ComponentDebug(name, "Failed to run", orvexec::CommandLine(program_, kArgs) + ":", err.message());
    return false;
  }
  // The run number lets only the first line of a key count in each run: with
  // "--all" a node that is also a server lists the same keys for its server
  // side, and mixing both would make the differences meaningless.
  ++runs_;
  orv::ForEachLine(res.out, [&](std::string_view line) {
    support::SplitFields(line, fields_);
    if (fields_.size() != 5 || fields_[1] != version) return;
    int64_t v = 0;
    if (orv::ParseInt64(fields_[4], 0, v)) return;
    fn(trimColons(fields_[3]), v);
  });
  return true;
}

orv::Error nfsCollector::MainInit(const orvconfig::json& entry) {
  config = nfsCollectorConfig{};
  data.clear();
  orvconfig::Binder b;
  b.String("nfsstat", config.nfsstat).StringList("exclude_metrics", config.exclude_metrics);
  b.Duration(support::kCommandTimeoutKey, config.command_timeout);
  orv::Error err = b.Bind(entry, support::kConfigWhat);
  if (!err) err = support::CheckCommandTimeout(config.command_timeout);
  if (err) {
    orvlogger::PlainStderr(err.message());
    return err;
  }
  meta = {{"group", "NFS"}, {"source", name}, {"version", version}};
  tags = {{"type", "node"}};

  auto [path, lerr] = orvexec::LookPath(config.nfsstat);
  if (lerr)
    return orv::Error(
        fmt::format("NfsCollector.Init(): Failed to find nfsstat binary '{}': {}", config.nfsstat, lerr.message()));
  program_ = path;
  runner_.Setup(name, config.command_timeout);

  // A failed first run leaves no keys, and then nothing to report.
  runProgram([&](std::string_view key, int64_t v) {
    if (data.find(key) != data.end()) return;
    data.emplace(std::string(key), NfsCollectorData{v, v, runs_});
  });
  init = true;
  parallel = true;
  return {};
}

void nfsCollector::Read(orv::Duration, const MetricChan& out) {
  if (!init) return;
  const orv::Time now = orv::Now();
  const bool ok = runProgram([&](std::string_view key, int64_t v) {
    auto it = data.find(key);
    if (it == data.end() || it->second.run == runs_) return;
    it->second.last = it->second.current;
    it->second.current = v;
    it->second.run = runs_;
  });
  if (!ok) return;
  std::string metricName;
  for (const auto& [key, d] : data) {
    // A key missing from this run (its counters were reset and are zero, which
    // the list form leaves out) has no new value; its old difference must not
    // be sent again as if it were one.
    if (d.run != runs_) continue;
    if (std::find(config.exclude_metrics.begin(), config.exclude_metrics.end(), key) != config.exclude_metrics.end())
      continue;
    metricName = fmt::format("{}_{}", prefix, key);
    const int64_t diff = static_cast<int64_t>(static_cast<uint64_t>(d.current) - static_cast<uint64_t>(d.last));
    Send(out, metricName, tags, meta, {{"value", orvmetric::Value(diff)}}, now);
  }
}

orv::Error Nfs3Collector::Init(const orvconfig::json& entry) {
  name = "Nfs3Collector";
  version = "v3";
  prefix = "nfs3";
  return MainInit(entry);
}

orv::Error Nfs4Collector::Init(const orvconfig::json& entry) {
  name = "Nfs4Collector";
  version = "v4";
  prefix = "nfs4";
  return MainInit(entry);
}

}  // namespace collectors
