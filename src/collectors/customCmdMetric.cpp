#include "collectors/customCmdMetric.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/lineprotocol/decoder.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvCore/posix.h"
#include "pkg/orvExec/orvExec.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

const orvcore::Time kDefaultTime = orvcore::FromUnix(42);

}  // namespace

orvcore::Error CustomCmdCollector::Init(const std::string& rawConfig) {
  name = "CustomCmdCollector";
  parallel = true;
  // Kept for the record; the records sent carry the meta of their lines (none).
  meta = {{"source", name}, {"group", "Custom"}};
  config_ = Config{};
  commands_.clear();
  files_.clear();
  orvconfig::Binder b;
  b.StringList("commands", config_.commands).StringList("files", config_.files);
  b.StringList("exclude_metrics", config_.excludeMetrics);
  b.Duration(support::kCommandTimeoutKey, config_.commandTimeout);
  orvcore::Error err = b.BindText(rawConfig, "config");
  if (!err) err = support::CheckCommandTimeout(config_.commandTimeout);
  if (err) {
    orvlogger::PlainStderr(err.message());
    return err;
  }

  runner_.Setup(name, config_.commandTimeout);
  for (const std::string& line : config_.commands) {
    // Every word is an argument of its own: "cat /tmp/a /tmp/b" reads two
    // files. There is no shell, so no quoting, globbing or redirection.
    Command c{line, {}, {}};
    orvcore::ForEachField(line, [&](std::string_view w) {
      if (c.program.empty())
        c.program.assign(w);
      else
        c.args.emplace_back(w);
    });
    if (c.program.empty()) {
      orvlogger::PlainStderr(name + ": dropping command \"" + line + "\": no program");
      continue;
    }
    orvexec::Result res;
    runner_.BeginReading();
    if (orvcore::Error err = runner_.Run(c.program, c.args, res)) {
      // Dropped for good: say so, or a typo in the configuration would only
      // show as missing data.
      orvlogger::PlainStderr(name + ": dropping command \"" + line + "\": " + err.message());
      continue;
    }
    commands_.push_back(std::move(c));
  }
  // A site file is read as it is, not below the host file system root: it
  // is the administrator's own file, not a node statistic.
  std::string buf;
  for (const std::string& f : config_.files) {
    if (orvcore::Error err = orvcore::ReadFile(f, buf)) {
      orvlogger::PlainStderr(err.message());
      continue;
    }
    files_.push_back(f);
  }
  if (commands_.empty() && files_.empty()) return orvcore::Error("no metrics to collect");
  init = true;
  return {};
}

void CustomCmdCollector::sendLines(std::string_view text, const MetricChan& out) {
  auto [metrics, err] = lineprotocol::ParseMetrics(text, lineprotocol::Precision::Nanosecond, kDefaultTime);
  if (err) {
    orvlogger::PlainStderr(err.message());
    return;
  }
  for (const lineprotocol::Metric& m : metrics) {
    if (std::find(config_.excludeMetrics.begin(), config_.excludeMetrics.end(), m.name) != config_.excludeMetrics.end())
      continue;
    out->Send(lineprotocol::FromInfluxMetric(m));
  }
}

void CustomCmdCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  runner_.BeginReading();
  for (const Command& c : commands_) {
    orvexec::Result res;
    if (orvcore::Error err = runner_.Run(c.program, c.args, res)) {
      if (!res.timedOut && !res.killed && !res.outputTooLarge) orvlogger::PlainStderr(err.message());
      continue;
    }
    sendLines(res.out, out);
  }
  std::string buf;
  for (const std::string& f : files_) {
    if (orvcore::Error err = orvcore::ReadFile(f, buf)) {
      orvlogger::PlainStderr(err.message());
      return;
    }
    sendLines(buf, out);
  }
}

}  // namespace collectors
