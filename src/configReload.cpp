#include "configReload.h"

#include "centralConfig.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/posix.h"
#include "pkg/orvCore/reloadOutcome.h"
#include "pkg/orvExec/orvExec.h"
#include "pkg/orvLogger/orvLogger.h"

namespace orvmetricd {

namespace {

// An unreadable file reads as a text no file holds, so it counts as changed.
const std::string kUnreadable("\0unreadable", 11);

std::string fileContent(const std::string& path) {
  std::string out;
  if (orvcore::ReadFile(path, out, orvconfig::kMaxFileBytes)) return kUnreadable;
  return out;
}

// The file's content as the reload compared it, parsed; a file that could
// not be read is tried once more, for the reader's own error.
template <class J>
orvcore::Error parseNow(ConfigPart part, const std::string& path, const std::string& now, J& doc) {
  if (now == kUnreadable) return ReadConfigPart(part, path, doc, false);
  return ParseConfigPart(part, path, now, doc);
}

}  // namespace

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
      orvconfig::json doc;
      orvcore::Error rerr = parseNow(ConfigPart::kRouter, f->path, now, doc);
      if (!rerr) rerr = rc.MetricRouter->Reload(doc);
      if (rerr) {
        orvlogger::Info("reload: " + f->path + ": " + rerr.message());
        continue;
      }
      orvlogger::Info("reload: rules of " + f->path + " rebuilt, in force from the router's next record");
      f->content = std::move(now);
      continue;
    }
    orvcore::ReloadOutcome o;
    if (path == &cf.ReceiverConfigFile) {
      orvconfig::ordered_json doc;
      o.err = parseNow(ConfigPart::kReceivers, f->path, now, doc);
      if (!o.err) o = rc.ReceiveManager->Reload(doc);
    } else {
      const bool sinks = path == &cf.SinkConfigFile;
      orvconfig::json doc;
      o.err = parseNow(sinks ? ConfigPart::kSinks : ConfigPart::kCollectors, f->path, now, doc);
      if (!o.err) o = sinks ? rc.SinkManager->Reload(doc) : rc.CollectManager->Reload(doc);
    }
    if (o.err) {
      orvlogger::Error("reload: " + f->path + " not applied: " + o.err.message() + "; its running part goes on");
      continue;
    }
    f->content = std::move(now);
    orvlogger::Info("reload: " + f->path + ": " + o.Summary());
  }
  if (!changed) orvlogger::Info("reload: configuration unchanged");
}

}  // namespace orvmetricd
