#include "orvmetricd.h"

#include <fcntl.h>
#include <poll.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "pkg/orvCore/buildInfo.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/roster.h"
#include "pkg/orvCore/status.h"
#include "pkg/orvCore/statusServer.h"
#include "pkg/prometheus/seriesStore.h"
#include "pkg/orvCore/posix.h"
#include "pkg/orvExec/orvExec.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/metricChan.h"
#include "receivers/ipmiReceiver.h"
#include "sinks/deliveryEngine.h"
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

orvcore::Error LoadCentralConfiguration(const std::string& path, CentralConfigFile& config) {
  orvconfig::json doc;
  bool openFailed = false;
  if (orvcore::Error err = orvconfig::ReadJson(path, doc, {.firstValueOnly = true}, &openFailed)) {
    // Only the open error gets an entry of its own; the caller reports both.
    if (openFailed) orvlogger::Error(err.message());
    return err;
  }
  orvcore::CheckKeyScope scope("central configuration");
  orvconfig::Binder b;
  b.String("interval", config.Interval).String("duration", config.Duration);
  b.String("collectors", config.CollectorConfigFile).String("router", config.RouterConfigFile);
  b.String("sinks", config.SinkConfigFile).String("receivers", config.ReceiverConfigFile);
  b.String("status_address", config.StatusAddress).String("status_failing_after", config.StatusFailingAfter);
  b.String("status_username", config.StatusUsername)
      .Secret("status_password", config.StatusPassword)
      .Secret("status_token", config.StatusToken);
  b.Bool("status_expose_series", config.StatusExposeSeries).Int("status_series_max", config.StatusSeriesMax);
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
    if (!orvcore::MakePipe(readEnd_, writeEnd_)) return;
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
  orvcore::Fd readEnd_, writeEnd_;
  std::thread forwarder_;
};

std::atomic<int> SignalQueue::writeFd_{-1};

// Ends a shutdown that does not finish: every Close is bounded by the
// deadline, so only a component that is itself stuck gets here. The summary
// of what was lost still comes first, since a service manager's log is
// where an administrator looks for it.
class ShutdownWatchdog {
 public:
  explicit ShutdownWatchdog(std::chrono::nanoseconds grace) : grace_(grace) {}
  ~ShutdownWatchdog() {
    Finished();
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    thread_ = std::thread([this] {
      orvcore::UniqueLock lk(mu_);
      const auto until = orvchan::ShutdownDeadline() + grace_;
      if (cv_.wait_until(lk.native(), until, [this]() ORV_REQUIRES(mu_) { return finished_; })) return;
      // Held for good: the handler cannot print a second summary meanwhile.
      orvlogger::Info(orvcore::DroppedSummary());
      orvlogger::Error("Shutdown did not finish within", orvchan::kDefaultShutdownBudget, "- exiting");
      orvexec::KillAllChildren();
      receivers::RemoveCredentialDirs();
      std::_Exit(1);
    });
  }

  // The shutdown finished: the watchdog will not fire. Waits while it is
  // firing (and then never returns, as the process ends).
  void Finished() {
    {
      orvcore::MutexLock lk(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::nanoseconds grace_;
  orvcore::Mutex mu_;
  std::condition_variable cv_;
  bool finished_ ORV_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

void shutdownHandler(RuntimeConfig& config, SignalQueue& signals) {
  signals.C()->Recv();
  signals.Stop();
  // From here on retries and pauses are cut short and every wait for a peer
  // ends at the deadline, so the components below return within the budget
  // whatever their peers do; what they could not deliver by then is counted.
  orvchan::BeginShutdown(orvchan::kDefaultShutdownBudget);
  // Tools still running by half the budget are killed with their process
  // groups, so that the components waiting for them still close in time.
  orvexec::SetStopDeadline(orvchan::SteadyClock::now() + orvchan::kDefaultShutdownBudget / 2);
  ShutdownWatchdog watchdog(std::chrono::seconds(2));
  watchdog.Start();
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
  watchdog.Finished();
  // One line of everything lost since start: an administrator tells loss
  // from silence without searching the log.
  orvlogger::Info(orvcore::DroppedSummary());
  // No child of ours outlives the daemon (a read left behind on a hung
  // mount, say): killed with its process group, not re-parented to init.
  orvexec::KillAllChildren();
  config.Sync.Done();
}

// SIGHUP, the signal of logrotate's postrotate and of systemctl reload: a
// thread of its own reopens the log file and checks the configuration on
// each one (see reloadConfiguration). Never ends the process.
class HangupSignal {
 public:
  ~HangupSignal() { Stop(); }

  void Notify(std::function<void()> onHangup) {
    if (!orvcore::MakePipe(readEnd_, writeEnd_)) return;
    writeFd_.store(writeEnd_.get());
    worker_ = std::thread([this, onHangup = std::move(onHangup)] {
      unsigned char b;
      while (true) {
        ssize_t n = ::read(readEnd_.get(), &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;
        // Hang-ups that came while the last one was handled are one more.
        while (drainOne()) {
        }
        onHangup();
      }
    });
    struct sigaction sa {};
    sa.sa_handler = &HangupSignal::handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &sa, nullptr);
  }

  // A hang-up from now on is ignored; returns after a reload in progress.
  void Stop() {
    if (!worker_.joinable()) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGHUP, &sa, nullptr);
    writeFd_.store(-1);
    unsigned char stop = 0;
    (void)!::write(writeEnd_.get(), &stop, 1);
    worker_.join();
    readEnd_.reset();
    writeEnd_.reset();
  }

 private:
  bool drainOne() {
    struct pollfd p {readEnd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    unsigned char b;
    if (::read(readEnd_.get(), &b, 1) != 1) return false;
    if (b == 0) {
      // The stop request: put it back for the loop.
      (void)!::write(writeEnd_.get(), &b, 1);
      return false;
    }
    return true;
  }

  static void handler(int) {
    int saved = errno;
    int fd = writeFd_.load();
    if (fd >= 0) {
      unsigned char b = 1;
      (void)!::write(fd, &b, 1);
    }
    errno = saved;
  }

  static std::atomic<int> writeFd_;
  orvcore::Fd readEnd_, writeEnd_;
  std::thread worker_;
};

std::atomic<int> HangupSignal::writeFd_{-1};

// The configuration files as they were read at start, to tell which of them
// a reload finds changed.
struct ConfigSnapshot {
  struct File {
    std::string path, content;
  };
  std::vector<File> files;  // the central file first

  File* find(const std::string& path) {
    for (auto& f : files)
      if (!path.empty() && f.path == path) return &f;
    return nullptr;
  }
};

// The central settings a running daemon cannot take over: the ticker, the
// status endpoint and the managers are built from them at start.
std::vector<std::string> changedCentralKeys(const CentralConfigFile& a, const CentralConfigFile& b) {
  std::vector<std::string> keys;
  const std::pair<const char*, std::pair<const std::string*, const std::string*>> fields[] = {
      {"interval", {&a.Interval, &b.Interval}},
      {"duration", {&a.Duration, &b.Duration}},
      {"collectors", {&a.CollectorConfigFile, &b.CollectorConfigFile}},
      {"router", {&a.RouterConfigFile, &b.RouterConfigFile}},
      {"sinks", {&a.SinkConfigFile, &b.SinkConfigFile}},
      {"receivers", {&a.ReceiverConfigFile, &b.ReceiverConfigFile}},
      {"status_address", {&a.StatusAddress, &b.StatusAddress}},
      {"status_failing_after", {&a.StatusFailingAfter, &b.StatusFailingAfter}},
  };
  for (const auto& [key, v] : fields)
    if (*v.first != *v.second) keys.push_back(key);
  return keys;
}

std::string fileContent(const std::string& path) {
  std::string out;
  // An unreadable file reads as a text no file holds, so it counts as changed.
  if (orvcore::ReadFile(path, out, orvconfig::kMaxFileBytes)) return std::string("\0unreadable", 11);
  return out;
}

ConfigSnapshot takeSnapshot(const RuntimeConfig& rc) {
  ConfigSnapshot s;
  const CentralConfigFile& cf = rc.ConfigFile;
  for (const std::string* p : {&rc.CliArgs.at("configfile"), &cf.CollectorConfigFile, &cf.RouterConfigFile,
                               &cf.SinkConfigFile, &cf.ReceiverConfigFile})
    if (!p->empty()) s.files.push_back({*p, fileContent(*p)});
  return s;
}

// SIGHUP: the log file is reopened (after logrotate moved it away), then the
// configuration on disk is checked as -check does, by this same program in a
// child process, so that nothing of the running daemon is touched. A
// configuration with problems is refused with them; one that passes is
// compared with what runs, file by file: a changed router file has its rules
// rebuilt and put in force by the router; a changed sinks, collectors or
// receivers file goes to its manager, which replaces only the entries that
// changed; a changed central setting needs a restart, which the log says.
// Whatever is not applied goes on as it runs.
void reloadConfiguration(const RuntimeConfig& rc, ConfigSnapshot& snapshot) {
  // A stop has begun: the check would only hold the shutdown up.
  if (orvchan::ShuttingDown()) return;
  const std::string& logfile = rc.CliArgs.at("logfile");
  const bool toFile = logfile != "stderr" && logfile != "stdout";
  if (toFile) orvlogger::SetOutput(logfile);
  // The stdout sink's file too, whatever the check finds.
  rc.SinkManager->Reopen();
  orvlogger::Info(toFile ? "reload: SIGHUP received, log file reopened, checking the configuration"
                         : "reload: SIGHUP received, checking the configuration");
  orvexec::Result res;
  orvexec::Options opts;
  // Bounded, since a stop waits for a reload in progress.
  opts.timeout = std::chrono::seconds(10);
  orvcore::Error err =
      orvexec::Run("/proc/self/exe", {"-check", "-config", rc.CliArgs.at("configfile")}, res, opts);
  if (err) {
    std::string count = "the configuration check did not run: " + err.message();
    if (res.exitStatus == 1) {
      for (std::string_view rest(res.out); !rest.empty();) {
        size_t nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with(" found")) count = line;
        else if (!line.empty() && line.find(": note: ") == std::string::npos) orvlogger::Error("reload:", line);
      }
    }
    orvlogger::Error("reload refused, " + count + "; the running configuration goes on");
    return;
  }
  // A stop came while the check ran: the components are closing.
  if (orvchan::ShuttingDown()) {
    orvlogger::Info("reload: a stop has begun, nothing of the configuration applied");
    return;
  }
  // A changed central setting needs a restart; with one, nothing else is
  // applied, as the other files may be named differently now.
  ConfigSnapshot::File& central = snapshot.files[0];
  if (std::string now = fileContent(central.path); now != central.content) {
    CentralConfigFile next;
    // Unreadable now, after the check passed: changed again meanwhile.
    const bool unreadable = static_cast<bool>(LoadCentralConfiguration(central.path, next));
    const std::vector<std::string> keys =
        unreadable ? std::vector<std::string>{} : changedCentralKeys(rc.ConfigFile, next);
    if (unreadable || !keys.empty()) {
      std::string list;
      for (const auto& k : keys) list += (list.empty() ? " (" : ", ") + k;
      if (!list.empty()) list += ")";
      orvlogger::Info("reload: changes to " + central.path + " need a restart" + list);
      for (size_t i = 1; i < snapshot.files.size(); ++i)
        if (fileContent(snapshot.files[i].path) != snapshot.files[i].content)
          orvlogger::Info("reload: changes to " + snapshot.files[i].path + " need a restart");
      return;
    }
    central.content = std::move(now);
  }
  bool changed = false;
  const CentralConfigFile& cf = rc.ConfigFile;
  // Sinks first, so that records the other changes bring find their sinks.
  for (const std::string* path : {&cf.SinkConfigFile, &cf.RouterConfigFile, &cf.CollectorConfigFile,
                                  &cf.ReceiverConfigFile}) {
    ConfigSnapshot::File* f = snapshot.find(*path);
    if (!f) continue;
    std::string now = fileContent(f->path);
    if (now == f->content) continue;
    changed = true;
    if (path == &cf.RouterConfigFile) {
      if (orvcore::Error rerr = rc.MetricRouter->Reload(f->path)) {
        orvlogger::Info("reload: " + f->path + ": " + rerr.message());
        continue;
      }
      orvlogger::Info("reload: rules of " + f->path + " rebuilt, in force from the router's next record");
      f->content = std::move(now);
      continue;
    }
    orvcore::ReloadOutcome o;
    if (path == &cf.SinkConfigFile) o = rc.SinkManager->Reload(f->path);
    else if (path == &cf.CollectorConfigFile) o = rc.CollectManager->Reload(f->path);
    else o = rc.ReceiveManager->Reload(f->path);
    if (o.err) {
      orvlogger::Error("reload: " + f->path + " not applied: " + o.err.message() + "; its running part goes on");
      continue;
    }
    f->content = std::move(now);
    orvlogger::Info("reload: " + f->path + ": " + o.Summary());
  }
  if (!changed) orvlogger::Info("reload: configuration unchanged");
}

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

// Parses a duration setting; false (with the entries written) when it is
// not a positive duration.
bool parsePositive(const std::string& text, const char* key, orvcore::Duration& out) {
  out = orvcore::Duration(0);
  if (!text.empty()) {
    if (auto d = orvcore::ParseDuration(text)) {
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
  std::string host, port;
  if (!cf.StatusAddress.empty() && !orvcore::SplitHostPort(cf.StatusAddress, host, port)) {
    orvlogger::Error("Configuration value 'status_address' must be host:port, not \"" + cf.StatusAddress + "\"");
    if (!all) return false;
    ok = false;
  }
  if (!cf.StatusFailingAfter.empty() && !parsePositive(cf.StatusFailingAfter, "status_failing_after", rc.StatusFailingAfter)) {
    if (!all) return false;
    ok = false;
  }
  if (cf.StatusSeriesMax < 1) {
    orvlogger::Error("Configuration value 'status_series_max' must be at least 1, not " +
                     std::to_string(cf.StatusSeriesMax));
    if (!all) return false;
    ok = false;
  }
  if (cf.StatusUsername.empty() != cf.StatusPassword.empty()) {
    orvlogger::Error(cf.StatusUsername.empty() ? "Configuration value 'status_password' requires 'status_username'"
                                               : "Configuration value 'status_username' requires 'status_password'");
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

// The entries of one file's build, one per fault. A component that refuses
// its entry logs why, its manager then logs that it left the entry out,
// ending with the same message (and the sink manager logs that message once
// more): of these only the manager's line, which names the entry, is kept.
// "Found no usable sinks" follows from the faults named before it and
// counts only when it is the file's one finding.
std::vector<std::string> faultsOnce(std::vector<std::string> entries) {
  std::vector<std::string> lines;
  for (auto& e : entries) lines.push_back(withoutSource(std::move(e)));
  // The message of an entry: its last bracketed list, or the whole line.
  auto message = [](const std::string& line) -> std::string_view {
    std::string_view v(line);
    if (v.size() > 2 && v.back() == ']') {
      size_t open = v.rfind("] [");
      if (open != std::string_view::npos) return v.substr(open + 3, v.size() - open - 4);
    }
    return v;
  };
  auto endsWith = [](std::string_view s, std::string_view tail) {
    return !tail.empty() && s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
  };
  constexpr std::string_view kLeftOut = "initialization failed: ";
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view msg = message(lines[i]);
    bool dup = std::find(out.begin(), out.end(), lines[i]) != out.end();
    for (size_t j = 0; j < lines.size() && !dup; ++j)
      dup = j != i && message(lines[j]).size() > msg.size() && endsWith(message(lines[j]), msg);
    if (!dup && i + 1 < lines.size()) {
      std::string_view next = message(lines[i + 1]);
      size_t at = next.find(kLeftOut);
      dup = at != std::string_view::npos && endsWith(msg, next.substr(at + kLeftOut.size()));
    }
    if (!dup) out.push_back(lines[i]);
  }
  if (out.size() > 1)
    std::erase_if(out, [&](const std::string& l) { return message(l) == "Found no usable sinks"; });
  return out;
}

// -check: builds everything as start-up does, starts nothing, and prints
// every problem as "FILE: entry" on standard output.
int checkConfiguration(RuntimeConfig& rc) {
  orvcore::SetCheckOnly(true);
  std::vector<std::string> problems, warnings, notes;
  auto phase = [&problems, &warnings, &notes](const std::string& file, const auto& build) {
    orvlogger::Capture capture;
    orvlogger::SetCapture(&capture);
    build();
    orvlogger::SetCapture(nullptr);
    for (auto& e : faultsOnce(std::move(capture.error))) problems.push_back(file + ": " + e);
    // Warnings (a secret file others may read) are shown, not counted.
    for (auto& e : capture.warn) warnings.push_back(file + ": warning: " + withoutSource(std::move(e)));
    for (auto& n : orvcore::TakeCheckNotes()) notes.push_back(file + ": note: " + n);
  };
  const std::string& path = rc.CliArgs["configfile"];
  bool central = true;
  phase(path, [&] {
    if (orvcore::Error err = LoadCentralConfiguration(path, rc.ConfigFile)) {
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
  for (const auto& w : warnings) report += w + "\n";
  for (const auto& n : notes) report += n + "\n";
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

// The delivery queues as the status pages show them.
std::vector<orvcore::QueueFigures> queueFigures() {
  const auto now = std::chrono::steady_clock::now();
  auto secondsSince = [now](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(now - t).count();
  };
  std::vector<orvcore::QueueFigures> out;
  for (auto& [name, st] : sinks::DeliveryQueue::AllStats()) {
    orvcore::QueueFigures q;
    q.sink = name;
    q.batchesWaiting = st.batchesWaiting;
    q.recordsWaiting = st.recordsWaiting;
    q.bytesInMemory = st.bytesInMemory;
    q.bufferMaxBytes = st.bufferMaxBytes;
    q.spoolBytes = st.spoolBytes;
    q.recordsDelivered = st.recordsDelivered;
    q.recordsDropped = st.recordsDropped;
    q.failedAttempts = st.failedAttempts;
    q.failing = st.failing;
    q.failingSeconds = st.failing ? secondsSince(st.failingSince) : 0;
    q.stalledSeconds = st.recordsWaiting > 0 && st.lastProgress != std::chrono::steady_clock::time_point{}
                           ? secondsSince(st.lastProgress)
                           : 0;
    q.lastDeliveryAgeSeconds =
        st.lastDelivery != std::chrono::steady_clock::time_point{} ? secondsSince(st.lastDelivery) : -1;
    if (st.lastSendEnd != std::chrono::steady_clock::time_point{}) {
      q.lastSendAgeSeconds = secondsSince(st.lastSendEnd);
      q.lastSendDurationSeconds = std::chrono::duration<double>(st.lastSendDuration).count();
      q.lastSendResult = st.lastSendResult == sinks::SendResult::kDelivered ? "delivered"
                         : st.lastSendResult == sinks::SendResult::kRefused ? "refused"
                                                                             : "failed";
    }
    q.lastError = std::move(st.lastError);
    out.push_back(std::move(q));
  }
  return out;
}

std::string ageText(const orvconfig::json& j) {
  if (!j.is_object() || !j.contains("age_seconds") || !j["age_seconds"].is_number()) return "-";
  const double a = j["age_seconds"].get<double>();
  if (a < 120) return fmt::format("{:.0f}s ago", a);
  if (a < 7200) return fmt::format("{:.0f}m ago", a / 60);
  return fmt::format("{:.0f}h ago", a / 3600);
}

// -status: asks the running daemon of this configuration and prints what
// it answers as a table; 0 when it is healthy, 1 otherwise or unreachable.
int statusCommand(RuntimeConfig& rc) {
  const std::string& path = rc.CliArgs["configfile"];
  auto fail = [](const std::string& msg) {
    writeErr("orvmetricd -status: " + msg + "\n");
    return 1;
  };
  if (orvcore::Error err = LoadCentralConfiguration(path, rc.ConfigFile))
    return fail("cannot read " + path + ": " + err.message());
  const std::string& addr = rc.ConfigFile.StatusAddress;
  if (addr.empty()) return fail(path + " sets no \"status_address\": the daemon serves no status");
  orvcore::StatusFetch page;
  const orvcore::Credentials creds{rc.ConfigFile.StatusUsername, rc.ConfigFile.StatusPassword, rc.ConfigFile.StatusToken};
  if (orvcore::Error err = orvcore::FetchStatusPage(addr, "/status", page, std::chrono::milliseconds(5000), creds.Header()))
    return fail("the daemon is not reachable at " + addr + " (" + err.message() + "); is it running?");
  if (page.code == 401)
    return fail("the daemon at " + addr + " refused the credentials" +
                (creds.Required() ? std::string(" of ") + path : std::string(": ") + path + " sets none"));
  orvconfig::json doc;
  try {
    doc = orvconfig::json::parse(page.body);
  } catch (const std::exception& e) {
    return fail("the answer of " + addr + " is no status (HTTP " + std::to_string(page.code) + "): " + e.what());
  }
  if (page.code != 200 || !doc.is_object()) return fail("the answer of " + addr + " is no status (HTTP " + std::to_string(page.code) + ")");
  const bool healthy = doc.value("healthy", false);
  std::string out = fmt::format("orvmetricd at {}: {}\n", addr, healthy ? "healthy" : "UNHEALTHY");
  if (doc.contains("reasons"))
    for (const auto& r : doc["reasons"]) out += "  " + r.get<std::string>() + "\n";
  out += fmt::format("\n{:<10} {:<32} {:<9} {:>9} {:>10} {:>10} {:>6} {:>8} {:>8}\n", "KIND", "NAME", "STATE", "LAST",
                     "IN", "OUT", "ERRORS", "WAITING", "DROPPED");
  std::vector<std::string> errors;
  for (const char* group : {"collectors", "sinks", "receivers"}) {
    if (!doc.contains(group)) continue;
    for (const auto& c : doc[group]) {
      const std::string name = c.value("name", "");
      const char* lastKey = std::string_view(group) == "collectors" ? "last_read" : "last_send";
      uint64_t dropped = 0;
      if (c.contains("drops"))
        for (const auto& [reason, n] : c["drops"].items()) dropped += n.get<uint64_t>();
      std::string waiting = "-";
      if (c.contains("queue")) waiting = std::to_string(c["queue"].value("records_waiting", uint64_t{0}));
      std::string kind(group, std::string_view(group).size() - 1);
      auto count = [&c](const char* key) {
        return c.contains(key) && c[key].is_number() ? std::to_string(c[key].get<uint64_t>()) : std::string("-");
      };
      out += fmt::format("{:<10} {:<32} {:<9} {:>9} {:>10} {:>10} {:>6} {:>8} {:>8}\n", kind, name,
                         c.value("state", ""), ageText(c.contains(lastKey) ? c[lastKey] : orvconfig::json()),
                         count("records_in"), count("records_out"),
                         c.value("errors", uint64_t{0}), waiting, dropped);
      if (c.contains("last_error") && c["last_error"].is_object())
        errors.push_back(name + ": " + c["last_error"].value("text", ""));
    }
  }
  if (!errors.empty()) {
    out += "\nLast errors:\n";
    for (const auto& e : errors) out += "  " + e + "\n";
  }
  uint64_t dropped = 0;
  if (doc.contains("drops"))
    for (const auto& d : doc["drops"]) dropped += d.value("records", uint64_t{0});
  out += fmt::format("\nDropped records since start: {}\n", dropped);  if (doc.contains("series") && doc["series"].is_object()) {
    const auto& sr = doc["series"];
    out += fmt::format("Series on /metrics: {} of at most {} ({} samples dropped at the bound, {} clashes, {} refused)\n",
                       sr.value("exposed", uint64_t{0}), sr.value("max", uint64_t{0}),
                       sr.value("dropped_samples", uint64_t{0}), sr.value("clashes", uint64_t{0}),
                       sr.value("refused", uint64_t{0}));
  }
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
  return healthy ? 0 : 1;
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
    orvcore::SplitHostPort(cf.StatusAddress, host, port);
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
  if (rc.ReceiveManager) rc.ReceiveManager->Start();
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
    signals.C()->TrySend(SIGINT);
  }

  rc.Sync.Wait();
  handler.join();
  hangups.Stop();
  statusServer.Close();
  return 0;
}

}  // namespace orvmetricd
