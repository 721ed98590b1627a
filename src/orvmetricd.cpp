#include "orvmetricd.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "centralConfig.h"
#include "configCheck.h"
#include "configReload.h"
#include "daemonShutdown.h"
#include "daemonSignals.h"
#include "statusCommand.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/buildInfo.h"
#include "pkg/orvCore/roster.h"
#include "pkg/orvCore/status.h"
#include "pkg/orvCore/statusServer.h"
#include "pkg/prometheus/seriesStore.h"
#include "pkg/orvCore/posix.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/metricChan.h"
#include "sinks/spool.h"

namespace orvmetricd {

namespace {

constexpr size_t kQueueCapacity = 200;
// The packaged configuration: a daemon started outside a directory holding
// config.json (from /, by a script) finds it without -config.
constexpr const char* kSystemConfigFile = "/etc/orvmetricd/config.json";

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
    {"status", true, "false", "Print the status of the running daemon of this configuration; exit 1 unless healthy",
     "status"},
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
  u += "Without -config the configuration is ./config.json, or " + std::string(kSystemConfigFile) +
       " where ./config.json does not exist.\n";
  return u;
}

void writeErr(const std::string& s) { (void)!::write(STDERR_FILENO, s.data(), s.size()); }

}  // namespace

CliResult ReadCli(const std::vector<std::string>& argv, const std::string& program) {
  CliResult r;
  for (const auto& o : kOptions) r.args[o.key] = o.defaultValue;
  bool configGiven = false;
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
    if (std::string_view(spec->key) == "configfile") configGiven = true;
  }
  if (!configGiven && ::access("./config.json", F_OK) != 0 && ::access(kSystemConfigFile, F_OK) == 0)
    r.args["configfile"] = kSystemConfigFile;
  if (r.args["debug"] == "true") orvlogger::SetDebug(true);
  return r;
}

namespace {

// One line when the daemon runs: what runs and what was left out.
std::string startupSummary(const RuntimeConfig& rc) {
  auto list = [](const orvcore::Roster& r) {
    std::string s;
    for (const auto& n : r.running) s += (s.empty() ? "" : ", ") + n;
    if (s.empty()) s = "none";
    if (!r.leftOut.empty()) {
      s += " (left out: ";
      for (size_t i = 0; i < r.leftOut.size(); ++i) s += (i ? ", " : "") + r.leftOut[i];
      s += ")";
    }
    return s;
  };
  std::string line = std::string("orvmetricd ") + orvcore::BuildVersion() + " running: interval " +
                     orvcore::FormatDuration(rc.Interval);
  if (rc.Duration.count() > 0) line += ", duration " + orvcore::FormatDuration(rc.Duration);
  line += "; collectors: " + list(rc.CollectManager->Members());
  line += "; sinks: " + list(rc.SinkManager->Members());
  line += "; receivers: " + (rc.ReceiveManager ? list(rc.ReceiveManager->Members()) : std::string("none"));
  return line;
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
    std::printf("orvmetricd %s (commit %s)\n", orvcore::BuildVersion(), orvcore::BuildCommit());
    return 0;
  }

  if (rc.CliArgs["check"] == "true") return checkConfiguration(rc);
  if (rc.CliArgs["status"] == "true") return statusCommand(rc);
  // A hang-up during start-up (logrotate's postrotate) must not end the
  // daemon before its reload handler is in place.
  ::signal(SIGHUP, SIG_IGN);

  const std::string& path = rc.CliArgs["configfile"];
  if (orvcore::Error err = LoadCentralConfiguration(path, rc.ConfigFile)) {
    orvlogger::Error("Error reading configuration file ", path, ": ", err.message());
    return 1;
  }
  const CentralConfigFile& cf = rc.ConfigFile;
  if (!checkCentral(rc, false)) return 1;
  if (rc.CliArgs["logfile"] != "stderr") orvlogger::SetOutput(rc.CliArgs["logfile"]);
  if (const auto fl = orvcore::RaiseFileLimit(); fl.after != fl.before)
    orvlogger::Debug("open file limit " + std::to_string(fl.after) + " (raised from " + std::to_string(fl.before) + ")");
  else
    orvlogger::Debug("open file limit " + std::to_string(fl.after));

  rc.MultiChanTicker = multichanticker::NewTicker(rc.Interval);
  // Components created before a failure are neither started nor closed;
  // the ticker alone runs and must be stopped before the process returns.
  auto fail = [&rc](const orvcore::Error& err) {
    orvlogger::Error(err.message());
    rc.MultiChanTicker->Close();
    return 1;
  };

  {
    orvconfig::json doc;
    if (orvcore::Error err = ReadConfigPart(ConfigPart::kRouter, cf.RouterConfigFile, doc)) return fail(err);
    auto [router, err] = metricrouter::New(rc.MultiChanTicker, &rc.Sync, doc, cf.RouterConfigFile);
    if (err) return fail(err);
    rc.MetricRouter = std::move(router);
  }
  // Sinks with a "spool_path" open their spool when they open their
  // delivery queue (the check run opens neither, so it never takes the lock
  // of a spool that a running daemon holds).
  sinks::InstallDiskSpool();
  {
    orvconfig::json doc;
    if (orvcore::Error err = ReadConfigPart(ConfigPart::kSinks, cf.SinkConfigFile, doc)) return fail(err);
    auto [sm, err] = sinks::NewSinkManager(&rc.Sync, doc);
    if (err) return fail(err);
    rc.SinkManager = std::move(sm);
  }
  auto routerToSinks = orvmetric::MakeMetricChan(kQueueCapacity);
  rc.SinkManager->AddInput(routerToSinks);
  rc.MetricRouter->AddOutput(routerToSinks);
  {
    orvconfig::json doc;
    if (orvcore::Error err = ReadConfigPart(ConfigPart::kCollectors, cf.CollectorConfigFile, doc)) return fail(err);
    auto [cm, err] = collectors::NewCollectorManager(rc.MultiChanTicker, rc.Duration, &rc.Sync, doc);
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
    orvconfig::ordered_json doc;
    if (orvcore::Error err = ReadConfigPart(ConfigPart::kReceivers, cf.ReceiverConfigFile, doc)) return fail(err);
    auto [rm, err] = receivers::NewReceiveManager(&rc.Sync, doc);
    if (err) return fail(err);
    rc.ReceiveManager = std::move(rm);
    auto receiversToRouter = orvmetric::MakeMetricChan(kQueueCapacity);
    rc.ReceiveManager->AddOutput(receiversToRouter);
    rc.MetricRouter->AddReceiverInput(receiversToRouter);
  }

  // Bound before anything starts: a taken or wrong address is a start-up
  // failure the administrator sees at once, not a page that never answers.
  orvcore::StatusServer statusServer;
  if (!cf.StatusAddress.empty()) {
    // A serial read (no tick verdict of its own) that runs two intervals
    // holds every collector after it.
    orvcore::SetStatusOptions({.failingAfter = rc.StatusFailingAfter, .readStuckAfter = 2 * std::max(rc.Interval, rc.Duration)});
    orvcore::SetStatusQueueSource(queueFigures);
    if (cf.StatusExposeSeries) {
      // Series whose records stopped arriving go after this many intervals:
      // long enough for a collector with its own, longer period and for a
      // missed tick, short enough that a vanished device leaves the page.
      constexpr int kExpireIntervals = prometheus::SeriesStore::kDefaultExpireIntervals;
      prometheus::SeriesStore::Options so;
      so.maxSeries = static_cast<size_t>(cf.StatusSeriesMax);
      so.expireAfter = kExpireIntervals * std::max(rc.Interval, rc.Duration);
      so.sweepEvery = std::max(rc.Interval, rc.Duration);
      // A node nobody scrapes keeps nothing; Prometheus' longest usual
      // scrape interval (5 min) stays well inside.
      so.idleAfter = std::max<orvcore::Duration>(std::chrono::minutes(15), 2 * so.expireAfter);
      auto store = std::make_shared<prometheus::SeriesStore>(so);
      rc.SinkManager->SetSeriesTap(store);
      orvcore::SetStatusSeriesSource({.page =
                                      [store](std::string& out) {
                                        store->ExposeStats(out);
                                        store->Expose(out);
                                      },
                                  .figures = [store] {
                                    const auto st = store->GetStats();
                                    return orvcore::SeriesFigures{st.series,  st.maxSeries, st.droppedSamples,
                                                              st.clashes, st.refused,   st.expired};
                                  }});
    }
    const orvcore::Credentials creds{cf.StatusUsername, cf.StatusPassword, cf.StatusToken};
    if (orvcore::Error err = statusServer.Start(cf.StatusAddress, creds)) return fail(err);
    std::string host, port;
    // The address was checked with the central file and is bound now.
    (void)orvcore::SplitHostPort(cf.StatusAddress, host, port);
    if (!orvcore::IsLoopbackHost(host) && !creds.Required())
      orvlogger::Warn("status endpoint on " + cf.StatusAddress +
                      ", not loopback: anyone who reaches it reads the daemon's status (it asks no credentials)");
    orvlogger::Info("status endpoint on http://" + cf.StatusAddress + " (/health, /status, /metrics)");
  }

  SignalQueue signals;
  signals.Notify();
  rc.Sync.Add(1);
  std::thread handler([&rc, &signals] { shutdownHandler(rc, signals); });

  rc.MetricRouter->Start();
  rc.SinkManager->Start();
  rc.CollectManager->Start();
  if (rc.ReceiveManager) {
    // A receiver binds or subscribes only now. One that cannot would leave
    // the node silently deaf to what is sent to it: the start fails, after
    // an orderly stop of what already runs (what it read is delivered).
    if (orvcore::Error err = rc.ReceiveManager->Start()) {
      orvlogger::Error(err.message());
      // A signal already waiting in the one slot starts the same shutdown.
      (void)signals.C()->TrySend(SIGTERM);
      rc.Sync.Wait();
      handler.join();
      statusServer.Close();
      return 1;
    }
  }
  orvlogger::Info(startupSummary(rc));
  HangupSignal hangups;
  hangups.Notify([&rc, snapshot = takeSnapshot(rc)]() mutable { reloadConfiguration(rc, snapshot); });

  if (rc.CliArgs["once"] == "true") {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(rc.Interval * 12 / 10);
    // Wakes early when a real signal starts the shutdown meanwhile.
    auto deadline = std::chrono::steady_clock::now() + secs;
    while (std::chrono::steady_clock::now() < deadline && rc.Sync.Count() > 0 && !signals.C()->Closed()) {
      auto left = deadline - std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
      if (signals.C()->Len() > 0) break;
    }
    (void)signals.C()->TrySend(SIGINT);  // as above: one waiting signal is enough
  }

  rc.Sync.Wait();
  handler.join();
  hangups.Stop();
  statusServer.Close();
  return 0;
}

}  // namespace orvmetricd
