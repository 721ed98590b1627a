#include "configCheck.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "centralConfig.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/initContext.h"
#include "pkg/orvLogger/orvLogger.h"

namespace orvmetricd {

namespace {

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

}  // namespace

// -check: builds everything as start-up does, starts nothing, and prints
// every problem as "FILE: entry" on standard output.
int checkConfiguration(RuntimeConfig& rc) {
  orvcore::CheckNotes checkNotes;
  const orvcore::InitContext ctx{.checkOnly = true, .notes = &checkNotes};
  std::vector<std::string> problems, warnings, notes;
  auto phase = [&problems, &warnings, &notes, &checkNotes](const std::string& file, const auto& build) {
    orvlogger::Capture capture;
    orvlogger::SetCapture(&capture);
    build();
    orvlogger::SetCapture(nullptr);
    for (auto& e : faultsOnce(std::move(capture.error))) problems.push_back(file + ": " + e);
    // Warnings (a secret file others may read) are shown, not counted.
    for (auto& e : capture.warn) warnings.push_back(file + ": warning: " + withoutSource(std::move(e)));
    for (auto& n : checkNotes.Take()) notes.push_back(file + ": note: " + n);
  };
  const std::string& path = rc.CliArgs["configfile"];
  bool central = true;
  phase(path, [&] {
    if (orvcore::Error err = LoadCentralConfiguration(path, rc.ConfigFile, ctx)) {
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
        orvconfig::json doc;
        if (ReadConfigPart(ConfigPart::kRouter, cf.RouterConfigFile, doc)) return;
        auto [router, err] = metricrouter::New(ticker, &rc.Sync, doc, cf.RouterConfigFile, ctx);
        rc.MetricRouter = std::move(router);
      });
    if (!cf.SinkConfigFile.empty())
      phase(cf.SinkConfigFile, [&] {
        orvconfig::json doc;
        if (ReadConfigPart(ConfigPart::kSinks, cf.SinkConfigFile, doc)) return;
        auto [sm, err] = sinks::NewSinkManager(&rc.Sync, doc, ctx);
        rc.SinkManager = std::move(sm);
      });
    if (!cf.CollectorConfigFile.empty())
      phase(cf.CollectorConfigFile, [&] {
        orvconfig::json doc;
        if (ReadConfigPart(ConfigPart::kCollectors, cf.CollectorConfigFile, doc)) return;
        auto [cm, err] = collectors::NewCollectorManager(ticker, rc.Duration, &rc.Sync, doc, ctx);
        rc.CollectManager = std::move(cm);
      });
    if (!cf.ReceiverConfigFile.empty())
      phase(cf.ReceiverConfigFile, [&] {
        orvconfig::ordered_json doc;
        if (ReadConfigPart(ConfigPart::kReceivers, cf.ReceiverConfigFile, doc)) return;
        auto [rm, err] = receivers::NewReceiveManager(&rc.Sync, doc, ctx);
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

}  // namespace orvmetricd
