#include "orvmetricd.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pkg/orvCore/buildInfo.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/configBinder.h"
#include "pkg/orvCore/posix.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/metricChan.h"
#include "sinks/spool.h"

namespace orvmetricd {

namespace {

constexpr size_t kQueueCapacity = 200;

struct OptionSpec {
  const char* name;
  bool isBool;
  const char* defaultValue;
  const char* help;
  const char* key;
};

constexpr OptionSpec kOptions[] = {
    {"check", true, "false", "Check the configuration and every file it names, then exit", "check"},
    {"config", false, "./config.json", "Path to configuration file", "configfile"},
    {"debug", true, "false", "Activate debug output", "debug"},
    {"log", false, "stderr", "Path for logfile", "logfile"},
    {"once", true, "false", "Run all collectors only once", "once"},
    {"version", true, "false", "Print the version and the build's commit, then exit", "version"},
};

std::string usageText(const std::string& program) {
  std::string u = "Usage of " + program + ":\n";
  for (const auto& o : kOptions) {
    u += "  -";
    u += o.name;
    if (!o.isBool) u += " string";
    u += "\n    \t";
    u += o.help;
    if (!o.isBool) {
      u += " (default \"";
      u += o.defaultValue;
      u += "\")";
    }
    u += "\n";
  }
  return u;
}

void writeErr(const std::string& s) { (void)!::write(STDERR_FILENO, s.data(), s.size()); }

}  // namespace

CliResult ReadCli(const std::vector<std::string>& argv, const std::string& program) {
  CliResult r;
  for (const auto& o : kOptions) r.args[o.key] = o.defaultValue;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      writeErr("bad flag syntax: " + a + "\n" + usageText(program));
      r.exitCode = 2;
      return r;
    }
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      writeErr(usageText(program));
      r.exitCode = 0;
      return r;
    }
    const OptionSpec* spec = nullptr;
    for (const auto& o : kOptions)
      if (name == o.name) spec = &o;
    if (!spec) {
      writeErr("flag provided but not defined: -" + name + "\n" + usageText(program));
      r.exitCode = 2;
      return r;
    }
    if (spec->isBool) {
      if (!hasValue) {
        value = "true";
      } else if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
                 value == "True") {
        value = "true";
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        value = "false";
      } else {
        writeErr("invalid boolean value \"" + value + "\" for -" + name + ": parse error\n" + usageText(program));
        r.exitCode = 2;
        return r;
      }
    } else if (!hasValue) {
      if (i + 1 >= argv.size()) {
        writeErr("flag needs an argument: -" + name + "\n" + usageText(program));
        r.exitCode = 2;
        return r;
      }
      value = argv[++i];
    }
    r.args[spec->key] = value;
  }
  if (r.args["debug"] == "true") orvlogger::SetDebug(true);
  return r;
}

orv::Error LoadCentralConfiguration(const std::string& path, CentralConfigFile& config) {
  orvconfig::json doc;
  bool openFailed = false;
  if (orv::Error err = orvconfig::ReadFile(path, doc, {.firstValueOnly = true}, &openFailed)) {
    // Only the open error gets an entry of its own; the caller reports both.
    if (openFailed) orvlogger::Error(err.message());
    return err;
  }
  orvconfig::Binder b;
  b.String("interval", config.Interval).String("duration", config.Duration);
  b.String("collectors", config.CollectorConfigFile).String("router", config.RouterConfigFile);
  b.String("sinks", config.SinkConfigFile).String("receivers", config.ReceiverConfigFile);
  return b.Bind(doc, "a configuration object");
}

namespace {

// Signal delivery into a queue of one slot. The handler only writes the
// signal number into a pipe (async-signal-safe); a forwarding thread moves it
// into the queue without waiting, so a second signal before the first is
// taken is dropped.
class SignalQueue {
 public:
  SignalQueue() : ch_(orvchan::MakeChan<int>(1)) {}
  ~SignalQueue() { Stop(); }

  void Notify() {
    if (!orvposix::MakePipe(readEnd_, writeEnd_)) return;
    writeFd_.store(writeEnd_.get());
    forwarder_ = std::thread([this] {
      unsigned char b;
      while (true) {
        ssize_t n = ::read(readEnd_.get(), &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;
        ch_->TrySend(static_cast<int>(b));
      }
    });
    struct sigaction sa {};
    sa.sa_handler = &SignalQueue::handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }

  // From now on SIGINT and SIGTERM have their default effect.
  void Stop() {
    if (!forwarder_.joinable()) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    unsigned char stop = 0;
    (void)!::write(writeEnd_.get(), &stop, 1);
    forwarder_.join();
    writeFd_.store(-1);
    readEnd_.reset();
    writeEnd_.reset();
  }

  const orvchan::ChanPtr<int>& C() const { return ch_; }

 private:
  static void handler(int sig) {
    int saved = errno;
    int fd = writeFd_.load();
    if (fd >= 0) {
      unsigned char b = static_cast<unsigned char>(sig);
      (void)!::write(fd, &b, 1);
    }
    errno = saved;
  }

  static std::atomic<int> writeFd_;
  orvchan::ChanPtr<int> ch_;
  orvposix::Fd readEnd_, writeEnd_;
  std::thread forwarder_;
};

std::atomic<int> SignalQueue::writeFd_{-1};

void shutdownHandler(RuntimeConfig& config, SignalQueue& signals) {
  signals.C()->Recv();
  signals.Stop();
  // From here on retries and pauses are cut short and waits for peers end
  // at the deadline; should something still hang past it, the process
  // ends anyway.
  orvchan::BeginShutdown(orvchan::kDefaultShutdownBudget);
  std::thread([] {
    std::this_thread::sleep_for(orvchan::kDefaultShutdownBudget + std::chrono::seconds(2));
    orvlogger::Error("Shutdown did not finish within", orvchan::kDefaultShutdownBudget, "- exiting");
    std::_Exit(1);
  }).detach();
  orvlogger::Info("Shutdown...");
  orvlogger::Debug("Shutdown Ticker...");
  config.MultiChanTicker->Close();
  if (config.CollectManager) {
    orvlogger::Debug("Shutdown CollectManager...");
    config.CollectManager->Close();
  }
  if (config.ReceiveManager) {
    orvlogger::Debug("Shutdown ReceiveManager...");
    config.ReceiveManager->Close();
  }
  if (config.MetricRouter) {
    orvlogger::Debug("Shutdown Router...");
    config.MetricRouter->Close();
  }
  if (config.SinkManager) {
    orvlogger::Debug("Shutdown SinkManager...");
    config.SinkManager->Close();
  }
  // One line of everything lost since start: an administrator tells loss
  // from silence without searching the log.
  orvlogger::Info(orv::DroppedSummary());
  config.Sync.Done();
}

// Parses a duration setting; false (with the entries written) when it is
// not a positive duration.
bool parsePositive(const std::string& text, const char* key, orv::Duration& out) {
  out = orv::Duration(0);
  if (!text.empty()) {
    if (auto d = orv::ParseDuration(text)) {
      out = *d;
    } else {
      orvlogger::Error(std::string("Configuration value '") + key + "' no valid duration");
    }
  }
  if (out.count() <= 0) {
    orvlogger::Error(std::string("Configuration value '") + key + "' must be greater than zero");
    return false;
  }
  return true;
}


// The central file's own checks, in start-up order. At start-up the first
// failure ends the process; the configuration check reports them all.
bool checkCentral(RuntimeConfig& rc, bool all) {
  const CentralConfigFile& cf = rc.ConfigFile;
  bool ok = true;
  // A configuration without "interval" gets the same refusal as a zero one:
  // the ticker cannot run without a period.
  if (!parsePositive(cf.Interval, "interval", rc.Interval)) {
    if (!all) return false;
    ok = false;
  }
  if (!cf.Duration.empty() && !parsePositive(cf.Duration, "duration", rc.Duration)) {
    if (!all) return false;
    ok = false;
  }
  struct Required {
    bool missing;
    const char* message;
  };
  const Required order[] = {
      {rc.Interval < rc.Duration, "The interval should be greater than duration"},
      {cf.RouterConfigFile.empty(), "Metric router configuration file must be set"},
      {cf.SinkConfigFile.empty(), "Sink configuration file must be set"},
      {cf.CollectorConfigFile.empty(), "Metric collector configuration file must be set"},
  };
  for (const auto& r : order) {
    if (!r.missing) continue;
    orvlogger::Error(r.message);
    if (!all) return false;
    ok = false;
  }
  return ok;
}

// A captured error entry without its source position: the report names the
// file and entry, not our code.
std::string withoutSource(std::string line) {
  if (line.empty() || line[0] != '[') return line;
  size_t close = line.find(']');
  if (close == std::string::npos) return line;
  size_t bar = line.rfind('|', close);
  if (bar != std::string::npos) return line.erase(bar, close - bar);
  // "[file:line] message" entries carry no component.
  return line.substr(std::min(line.size(), close + 2));
}

// -check: builds everything as start-up does, starts nothing, and prints
// every problem as "FILE: entry" on standard output.
int checkConfiguration(RuntimeConfig& rc) {
  orv::SetCheckOnly(true);
  std::vector<std::string> problems;
  auto phase = [&problems](const std::string& file, const auto& build) {
    orvlogger::Capture capture;
    orvlogger::SetCapture(&capture);
    build();
    orvlogger::SetCapture(nullptr);
    for (auto& e : capture.error) problems.push_back(file + ": " + withoutSource(std::move(e)));
  };
  const std::string& path = rc.CliArgs["configfile"];
  bool central = true;
  phase(path, [&] {
    if (orv::Error err = LoadCentralConfiguration(path, rc.ConfigFile)) {
      orvlogger::Error("Error reading configuration file ", path, ": ", err.message());
      central = false;
      return;
    }
    checkCentral(rc, true);
  });
  if (central) {
    const CentralConfigFile& cf = rc.ConfigFile;
    // The router registers with a ticker; this one never ticks for it.
    auto ticker = multichanticker::NewTicker(rc.Interval.count() > 0 ? rc.Interval : std::chrono::seconds(1));
    if (!cf.RouterConfigFile.empty())
      phase(cf.RouterConfigFile, [&] {
        // Every manager and the router write their own error entries.
        auto [router, err] = metricrouter::New(ticker, &rc.Sync, cf.RouterConfigFile);
        rc.MetricRouter = std::move(router);
      });
    if (!cf.SinkConfigFile.empty())
      phase(cf.SinkConfigFile, [&] {
        auto [sm, err] = sinks::NewSinkManager(&rc.Sync, cf.SinkConfigFile);
        rc.SinkManager = std::move(sm);
      });
    if (!cf.CollectorConfigFile.empty())
      phase(cf.CollectorConfigFile, [&] {
        auto [cm, err] = collectors::NewCollectorManager(ticker, rc.Duration, &rc.Sync, cf.CollectorConfigFile);
        rc.CollectManager = std::move(cm);
      });
    if (!cf.ReceiverConfigFile.empty())
      phase(cf.ReceiverConfigFile, [&] {
        auto [rm, err] = receivers::NewReceiveManager(&rc.Sync, cf.ReceiverConfigFile);
        rc.ReceiveManager = std::move(rm);
      });
    ticker->Close();
  }
  std::string report;
  for (const auto& p : problems) report += p + "\n";
  for (const auto& n : orv::TakeCheckNotes()) report += rc.ConfigFile.CollectorConfigFile + ": note: " + n + "\n";
  if (problems.empty())
    report += "Configuration " + path + " and the files it names are fine\n";
  else
    report += std::to_string(problems.size()) + (problems.size() == 1 ? " problem" : " problems") + " found\n";
  (void)!::write(STDOUT_FILENO, report.data(), report.size());
  // Built components were never started; some hold library handles or
  // threads of their own whose teardown is for a started daemon, so the
  // check ends here instead of unwinding them.
  ::_exit(problems.empty() ? 0 : 1);
}

}  // namespace

int mainFunc(int argc, char** argv) {
  // The wiring below is owned by this frame; the shutdown handler borrows it.
  auto rcfg = std::make_unique<RuntimeConfig>();
  RuntimeConfig& rc = *rcfg;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "orvmetricd";
  CliResult cli = ReadCli(args, program);
  if (cli.exitCode >= 0) return cli.exitCode;
  rc.CliArgs = cli.args;
  if (rc.CliArgs["version"] == "true") {
    std::printf("orvmetricd %s (commit %s)\n", orv::BuildVersion(), orv::BuildCommit());
    return 0;
  }

  if (rc.CliArgs["check"] == "true") return checkConfiguration(rc);

  const std::string& path = rc.CliArgs["configfile"];
  if (orv::Error err = LoadCentralConfiguration(path, rc.ConfigFile)) {
    orvlogger::Error("Error reading configuration file ", path, ": ", err.message());
    return 1;
  }
  const CentralConfigFile& cf = rc.ConfigFile;
  if (!checkCentral(rc, false)) return 1;
  if (rc.CliArgs["logfile"] != "stderr") orvlogger::SetOutput(rc.CliArgs["logfile"]);

  rc.MultiChanTicker = multichanticker::NewTicker(rc.Interval);
  // Components created before a failure are neither started nor closed;
  // the ticker alone runs and must be stopped before the process returns.
  auto fail = [&rc](const orv::Error& err) {
    orvlogger::Error(err.message());
    rc.MultiChanTicker->Close();
    return 1;
  };

  {
    auto [router, err] = metricrouter::New(rc.MultiChanTicker, &rc.Sync, cf.RouterConfigFile);
    if (err) return fail(err);
    rc.MetricRouter = std::move(router);
  }
  // Sinks with a "spool_path" open their spool when they open their
  // delivery queue (the check run opens neither, so it never takes the lock
  // of a spool that a running daemon holds).
  sinks::InstallDiskSpool();
  {
    auto [sm, err] = sinks::NewSinkManager(&rc.Sync, cf.SinkConfigFile);
    if (err) return fail(err);
    rc.SinkManager = std::move(sm);
  }
  auto routerToSinks = orvmetric::MakeMetricChan(kQueueCapacity);
  rc.SinkManager->AddInput(routerToSinks);
  rc.MetricRouter->AddOutput(routerToSinks);
  {
    auto [cm, err] = collectors::NewCollectorManager(rc.MultiChanTicker, rc.Duration, &rc.Sync,
                                                     cf.CollectorConfigFile);
    if (err) return fail(err);
    rc.CollectManager = std::move(cm);
  }
  auto collectorsToRouter = orvmetric::MakeMetricChan(kQueueCapacity);
  rc.CollectManager->AddOutput(collectorsToRouter);
  rc.MetricRouter->AddCollectorInput(collectorsToRouter);
  if (!cf.ReceiverConfigFile.empty()) {
    // Receivers build records on several threads, as fast as their senders
    // post, and the sink manager frees them: with the two arenas of start-up
    // those threads would queue for the arenas' locks, which costs far more
    // than arenas of their own cost in memory.
    mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 16u)));
    auto [rm, err] = receivers::NewReceiveManager(&rc.Sync, cf.ReceiverConfigFile);
    if (err) return fail(err);
    rc.ReceiveManager = std::move(rm);
    auto receiversToRouter = orvmetric::MakeMetricChan(kQueueCapacity);
    rc.ReceiveManager->AddOutput(receiversToRouter);
    rc.MetricRouter->AddReceiverInput(receiversToRouter);
  }

  SignalQueue signals;
  signals.Notify();
  rc.Sync.Add(1);
  std::thread handler([&rc, &signals] { shutdownHandler(rc, signals); });

  rc.MetricRouter->Start();
  rc.SinkManager->Start();
  rc.CollectManager->Start();
  if (rc.ReceiveManager) rc.ReceiveManager->Start();

  if (rc.CliArgs["once"] == "true") {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(rc.Interval * 12 / 10);
    // Wakes early when a real signal starts the shutdown meanwhile.
    auto deadline = std::chrono::steady_clock::now() + secs;
    while (std::chrono::steady_clock::now() < deadline && rc.Sync.Count() > 0 && !signals.C()->Closed()) {
      auto left = deadline - std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
      if (signals.C()->Len() > 0) break;
    }
    signals.C()->TrySend(SIGINT);
  }

  rc.Sync.Wait();
  handler.join();
  return 0;
}

}  // namespace orvmetricd
