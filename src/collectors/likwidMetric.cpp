#include "collectors/likwidMetric.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "collectors/collectorToolkit.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvTopology/orvTopology.h"

namespace collectors {

using likwid::LikwidCollectorEventsetConfig;
using likwid::LikwidCollectorMetricConfig;
using likwid::LikwidEventsetConfig;

namespace {

void bindMetrics(orvconfig::Binder& b, std::string_view key, std::vector<LikwidCollectorMetricConfig>& out) {
  b.ObjectList(key, "[]LikwidCollectorMetricConfig", "LikwidCollectorMetricConfig", [&out](const orvconfig::json& j) {
    LikwidCollectorMetricConfig m;
    orvconfig::Binder mb;
    mb.String("name", m.name)
        .String("calc", m.calc)
        .String("type", m.type)
        .Bool("publish", m.publish)
        .Bool("send_core_total_values", m.send_core_total_values)
        .Bool("send_socket_total_values", m.send_socket_total_values)
        .Bool("send_node_total_values", m.send_node_total_values)
        .String("unit", m.unit);
    orvcore::Error err = mb.Bind(j);
    if (!err) out.push_back(std::move(m));
    return err;
  });
}

// The collector's whole configuration, over the defaults.
orvcore::Error parseConfig(const std::string& raw, LikwidCollector::LikwidCollectorConfig& c) {
  orvconfig::Binder b;
  b.ObjectList("eventsets", "[]LikwidCollectorEventsetConfig", "LikwidCollectorEventsetConfig",
               [&c](const orvconfig::json& j) {
                 LikwidCollectorEventsetConfig s;
                 orvconfig::Binder sb;
                 sb.StringMap("events", s.events);
                 bindMetrics(sb, "metrics", s.metrics);
                 orvcore::Error err = sb.Bind(j);
                 if (!err) c.eventsets.push_back(std::move(s));
                 return err;
               });
  bindMetrics(b, "globalmetrics", c.globalmetrics);
  b.Bool("force_overwrite", c.force_overwrite)
      .Bool("invalid_to_zero", c.invalid_to_zero)
      .String("access_mode", c.access_mode)
      .String("accessdaemon_path", c.accessdaemon_path)
      .String("liblikwid_path", c.liblikwid_path)
      .String("lockfile_path", c.lockfile_path);
  return b.BindText(raw, support::kConfigWhat);
}

// The name of a user, or nothing when the user database does not know it.
bool userName(uid_t uid, std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw, *res = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return false;
  name = res->pw_name;
  return true;
}

}  // namespace

LikwidCollector::~LikwidCollector() {
  // A registry object outlives main; a thread still running then would be
  // destroyed joinable. Close is the orderly way, this is the safety net.
  if (measureThread_) measureThread_->Terminate();
}

orvcore::Error LikwidCollector::Init(const std::string& rawConfig) {
  if (init) return {};
  name = "LikwidCollector";
  parallel = false;
  config_ = LikwidCollectorConfig{};
  if (orvcore::Error err = parseConfig(rawConfig, config_)) return err;

  auto [lib, openErr] = ::likwid::Open(config_.liblikwid_path);
  if (openErr) return orvcore::Error(fmt::format("error opening {}: {}", config_.liblikwid_path, openErr.message()));
  lib_ = std::move(lib);

  // The environment is changed before any collector reads (Init runs before
  // the manager starts), so no other thread is looking it up meanwhile.
  if (config_.force_overwrite) {
    orvlogger::ComponentDebug(name, "Set LIKWID_FORCE=1");
    ::setenv("LIKWID_FORCE", "1", 1);
  }
  meta = {{"group", "PerfCounter"}};

  orvlogger::ComponentDebug(name, "Get cpulist and init maps and lists");
  threads_ = likwid::LikwidThreads{};
  const std::vector<int64_t> hw = orvtopology::HwthreadList();
  for (size_t i = 0; i < hw.size(); ++i) {
    threads_.cpulist.push_back(static_cast<int>(hw[i]));
    threads_.cpu2tid.emplace_back(hw[i], static_cast<int>(i));
  }

  if (orvcore::Error err = checkConfig()) return err;

  // Every LIKWID call, the set-up ones too, runs on the dedicated thread:
  // LIKWID keeps per-thread state, and the processes it starts (its access
  // daemons) are then children of that thread, which is what the
  // measurement watches.
  auto runner = std::make_shared<likwid::Runner>();
  orvcore::Error setupErr;
  runner->Call([&] { setupErr = setUp(); });
  if (setupErr) return setupErr;  // the runner's destructor stops the thread

  for (const orvtopology::HwthreadEntry& e : orvtopology::CpuData()) {
    threads_.tid2core.push_back(e.CoreCPUsList.empty() ? e.CpuID : e.CoreCPUsList.front());
    threads_.tid2socket.push_back(e.Socket);
  }
  // CpuData and HwthreadList come from the same cache; keep the tables
  // addressable by every thread index even if they ever disagreed.
  threads_.tid2core.resize(threads_.cpulist.size(), -1);
  threads_.tid2socket.resize(threads_.cpulist.size(), -1);

  {
    orvcore::MutexLock g(stateMu_);
    measureThread_ = std::move(runner);
    closing_ = false;
    init = true;
  }
  return {};
}

orvcore::Error LikwidCollector::setUp() {
  if (lib_->topology_init() != 0) {
    orvlogger::ComponentError(name, "failed to initialize topology module");
    return orvcore::Error("failed to initialize topology module");
  }

  if (config_.access_mode == "direct") {
    lib_->HPMmode(0);
  } else if (config_.access_mode == "accessdaemon") {
    if (!config_.accessdaemon_path.empty()) {
      const char* old = std::getenv("PATH");
      std::string path = config_.accessdaemon_path + ":" + (old ? old : "");
      ::setenv("PATH", path.c_str(), 1);
    }
    lib_->HPMmode(1);
    if (int ret = lib_->HPMinit(); ret != 0)
      orvlogger::ComponentError(name, fmt::format("C.HPMinit() failed with return code {}", ret));
    for (int cpu : threads_.cpulist) {
      if (int ret = lib_->HPMaddThread(cpu); ret != 0)
        orvlogger::ComponentError(name, fmt::format("C.HPMaddThread({}) failed with return code {}", cpu, ret));
    }
  }

  for (int64_t sock : orvtopology::SocketList()) {
    const std::string cpustr = fmt::format("S{}:0", sock);
    int first = -1;
    if (lib_->cpustr_to_cpulist(cpustr.c_str(), &first, 1) > 0) {
      auto it = std::find_if(threads_.cpu2tid.begin(), threads_.cpu2tid.end(),
                             [first](const auto& e) { return e.first == first; });
      if (it != threads_.cpu2tid.end()) threads_.sock2tid.emplace_back(sock, it->second);
    }
  }
  basefreq_ = baseFrequency();
  return {};
}

orvcore::Error LikwidCollector::checkConfig() {
  std::vector<std::string> globalVars;
  int usable = 0;
  for (const LikwidCollectorEventsetConfig& set : config_.eventsets) {
    if (set.events.empty()) {
      orvlogger::ComponentError(name, "Invalid Likwid eventset config, no events given");
      continue;
    }
    std::vector<std::string> vars{"time", "inverseClock"};
    for (const auto& e : set.events) vars.push_back(e.first);
    for (const LikwidCollectorMetricConfig& m : set.metrics) {
      orvlogger::ComponentDebug(name, "Checking", m.name);
      if (!likwid::ValidMetricType(m.type)) {
        orvlogger::ComponentError(name, "Metric", m.name, "uses invalid type", m.type);
      } else if (likwid::testLikwidMetricFormula(m.calc, vars)) {
        globalVars.push_back(m.name);
        ++usable;
      } else {
        orvlogger::ComponentError(name, "Metric", m.name, "cannot be calculated with given counters");
      }
    }
  }
  // Global formulas see exactly the event-set metric values when they are
  // evaluated, so that is what they are checked against.
  for (const LikwidCollectorMetricConfig& g : config_.globalmetrics) {
    if (!likwid::ValidMetricType(g.type)) {
      orvlogger::ComponentError(name, "Metric", g.name, "uses invalid type", g.type);
    } else if (likwid::testLikwidMetricFormula(g.calc, globalVars)) {
      ++usable;
    } else {
      orvlogger::ComponentError(name, "Metric", g.name, "cannot be calculated with given counters");
    }
  }
  if (usable == 0) {
    orvlogger::ComponentError(name, "no LIKWID eventset or metric usable");
    return orvcore::Error("no LIKWID eventset or metric usable");
  }
  return {};
}

double LikwidCollector::baseFrequency() {
  std::string buf;
  for (const char* f : {"/sys/devices/system/cpu/cpu0/cpufreq/bios_limit",
                        "/sys/devices/system/cpu/cpu0/cpufreq/base_frequency"}) {
    if (!hostfs::ReadNode(f, buf)) continue;
    buf.erase(std::remove(buf.begin(), buf.end(), '\n'), buf.end());
    int64_t khz = 0;
    if (!orvcore::ParseInt64(buf, 0, khz)) return static_cast<double>(khz) * 1e3;
  }
  lib_->power_init(0);
  const ::likwid::PowerInfoHead* info = lib_->get_powerInfo();
  const double mhz = info ? info->baseFrequency : 0;
  lib_->power_finalize();
  // LIKWID gives the base frequency in MHz, the sysfs entries in kHz: both
  // end up in Hz, so that inverseClock is seconds per cycle either way.
  if (mhz == 0) return std::numeric_limits<double>::quiet_NaN();
  return mhz * 1e6;
}

bool LikwidCollector::Initialized() const {
  orvcore::MutexLock g(stateMu_);
  return init;
}

void LikwidCollector::Read(orvcore::Duration duration, const MetricChan& out) {
  std::shared_ptr<likwid::Runner> runner;
  {
    orvcore::MutexLock g(stateMu_);
    if (!init) return;
    runner = measureThread_;
  }
  runner->Call([&] { readCycle(duration, out); });
}

void LikwidCollector::readCycle(orvcore::Duration duration, const MetricChan& out) {
  const size_t n = config_.eventsets.size();
  work_.resize(n);
  const likwid::LikwidCalcContext ctx{&threads_, basefreq_, &meta, config_.invalid_to_zero};
  for (size_t i = 0; i < n; ++i) {
    if (closing_.load() || orvchan::ShuttingDown()) return;
    LikwidEventsetConfig& w = work_[i];
    likwid::BuildEventset(config_.eventsets[i], static_cast<int>(i), threads_.cpulist.size(), w);
    if (orvcore::Error err = measure(w, duration)) {
      orvlogger::ComponentError(name, err.message());
      return;
    }
    likwid::calcEventsetMetrics(ctx, config_.eventsets[i], w, duration, out);
  }
  likwid::calcGlobalMetrics(ctx, config_.globalmetrics, work_, n, duration, out);
}

orvcore::Error LikwidCollector::measure(LikwidEventsetConfig& w, orvcore::Duration duration) {
  using Event = likwid::LockWatch::Event;
  likwid::LockWatch& watch = watch_;
  if (orvcore::Error err = watch.Open()) {
    orvlogger::ComponentError(name, err.message());
    return err;
  }
  struct Unwatch {
    likwid::LockWatch& w;
    ~Unwatch() { w.Unwatch(); }
  } unwatch{watch};
  if (!config_.lockfile_path.empty()) {
    struct stat st;
    if (::stat(config_.lockfile_path.c_str(), &st) != 0) return orvcore::OsError("stat", config_.lockfile_path, errno);
    if (st.st_uid != ::getuid()) {
      std::string owner;
      if (userName(st.st_uid, owner))
        return orvcore::Error(fmt::format("Access to performance counters locked by {}", owner));
      return orvcore::Error(fmt::format("Access to performance counters locked by {}", st.st_uid));
    }
    if (orvcore::Error err = watch.Watch(config_.lockfile_path)) orvlogger::ComponentError(name, err.message());
  }

  std::lock_guard g(lock_);
  int ret = watch.Look() == Event::Attrib ? -1 : lib_->perfmon_init(static_cast<int>(threads_.cpulist.size()),
                                                                     threads_.cpulist.data());
  if (ret != 0) return orvcore::Error(fmt::format("failed to initialize library, error {}", ret));

  likwid::ChildWatch children;
  if (!children.Snapshot(::gettid()) && !childrenUnlistedSaid_) {  // this is the dedicated thread
    childrenUnlistedSaid_ = true;
    orvlogger::ComponentInfo(name, "/proc/self/task/<tid>/children is missing (a kernel without CONFIG_PROC_CHILDREN): "
                                   "a measurement is disturbed when any child of the measuring thread ends");
  }
  // Set when a step was left out because the lock file changed hands: the
  // counters may belong to someone else now, so they are not touched again.
  bool handedOver = false;
  auto step = [&](int skipped, auto&& fn) -> int {
    if (watch.Look() == Event::Attrib) {
      handedOver = true;
      return skipped;
    }
    // A stop request ends the measurement like an interrupt: at the next
    // step, which fails, so that the module is finalised below.
    if (orvchan::ShuttingDown() || children.Disturbed()) return -1;
    return fn();
  };
  // A failed step still releases LIKWID's measurement module, unless the
  // counters were handed over; otherwise every failing Read would leave an
  // initialised module behind for the next perfmon_init.
  auto fail = [&](std::string msg) {
    if (!handedOver) lib_->perfmon_finalize();
    return orvcore::Error(std::move(msg));
  };
  const std::string& es = w.estr;

  w.gid = step(-1, [&] { return lib_->perfmon_addEventSet(w.estr.c_str()); });
  if (w.gid < 0) return fail(fmt::format("failed to add events {}, error {}", es, w.gid));
  if ((ret = step(0, [&] { return lib_->perfmon_setupCounters(w.gid); })) != 0)
    return fail(fmt::format("failed to setup events '{}', error {}", es, ret));
  if ((ret = step(0, [&] { return lib_->perfmon_startCounters(); })) != 0)
    return fail(fmt::format("failed to start events '{}', error {}", es, ret));
  if ((ret = step(0, [&] { return lib_->perfmon_readCounters(); })) != 0)
    return fail(fmt::format("failed to read events '{}', error {}", es, ret));
  // The counting time ends early when the daemon is told to stop.
  if (duration.count() > 0) orvchan::SleepUnlessShutdown(duration);
  if ((ret = step(0, [&] { return lib_->perfmon_readCounters(); })) != 0)
    return fail(fmt::format("failed to read events '{}', error {}", es, ret));

  const size_t nvars = w.vars.size();
  for (size_t i = 0; i < w.eorder.size(); ++i) {
    for (const auto& [cpu, tid] : threads_.cpu2tid) {
      double r = lib_->perfmon_getLastResult(w.gid, static_cast<int>(i), tid);
      if (config_.invalid_to_zero && (std::isnan(r) || std::isinf(r))) r = 0;
      w.Result(tid, i) = r;
    }
  }
  for (const auto& [cpu, tid] : threads_.cpu2tid) w.Result(tid, nvars - 2) = lib_->perfmon_getLastTimeOfGroup(w.gid);

  if ((ret = step(0, [&] { return lib_->perfmon_stopCounters(); })) != 0)
    return fail(fmt::format("failed to stop events '{}', error {}", es, ret));
  if (watch.Look() != Event::Attrib) lib_->perfmon_finalize();
  return {};
}

void LikwidCollector::Close() {
  std::shared_ptr<likwid::Runner> runner;
  {
    orvcore::MutexLock g(stateMu_);
    if (!init) return;
    init = false;
    closing_ = true;
    runner = std::move(measureThread_);
  }
  // A running measurement finishes first; the cycle then starts no further
  // set, and the thread ends once every submitted cycle has returned.
  { std::lock_guard g(lock_); }
  runner->Call([this] { lib_->topology_finalize(); });
  runner->Terminate();
  watch_.Close();  // the dedicated thread, its only user, is gone
}

}  // namespace collectors
