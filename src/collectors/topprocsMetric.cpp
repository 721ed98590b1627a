/*
 * Publishes the command names of the processes with the highest processor share, one metric per
 * place. Init reads the options and runs ps once as a trial, so a node where it fails is refused
 * at start; Read runs the same command again and sends its lines as topproc1, topproc2 and so on.
 * Read does nothing until Init has succeeded.
 */
#include "collectors/topprocsMetric.h"

#include <fmt/format.h>

#include <vector>

#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvExec/orvExec.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

constexpr int64_t kMaxNumProcs = 10;

orvcore::Error runPs(support::CommandRunner& runner, orvexec::Result& res) {
  static const std::vector<std::string> args{"-Ao", "comm", "--sort=-pcpu"};
  runner.BeginReading();
  return runner.Run("ps", args, res);
}

}  // namespace

orvcore::Error TopProcsCollector::Init(const std::string& rawConfig) {
  name = "TopProcsCollector";
  parallel = true;
  tags_ = {{"type", "node"}};
  meta = {{"source", name}, {"group", "TopProcs"}};
  config = Config{};
  // Only a missing entry selects the default; an entry without the key
  // leaves 0, which the range test refuses (the key is meant to be given).
  if (!rawConfig.empty()) {
    orvconfig::Binder b;
    b.Int("num_procs", config.num_procs);
    b.Duration(support::kCommandTimeoutKey, config.command_timeout);
    if (auto err = b.BindText(rawConfig, "config")) return err;
    if (auto err = support::CheckCommandTimeout(config.command_timeout)) return err;
  } else {
    config.num_procs = 2;
  }
  if (config.num_procs < 1 || config.num_procs > kMaxNumProcs)
    return orvcore::Error(fmt::format("num_procs option must be set in 'topprocs' config (range: 1-{})", kMaxNumProcs));
  // Must come before the trial run, which already goes through this runner and its timeout.
  runner_.Setup(name, config.command_timeout);
  orvexec::Result res;
  if (runPs(runner_, res)) return orvcore::Error::Unavailable("failed to execute command");
  init = true;
  return {};
}

void TopProcsCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  orvexec::Result res;
  if (orvcore::Error err = runPs(runner_, res)) {
    if (!res.timedOut) orvlogger::PlainStderr(name + err.message());
    return;
  }
  // Line 0 is the heading; a node with fewer processes than places leaves
  // the remaining places out.
  std::vector<std::string_view> lines;
  std::string_view text = res.out;
  // Takes at most num_procs + 1 lines, heading included: with 2 places it stops after 3 lines and
  // leaves the rest unsplit.
  while (!text.empty() && static_cast<int64_t>(lines.size()) <= config.num_procs) {
    size_t nl = text.find('\n');
    // The views point into res.out, so res must outlive them; without a final newline substr takes
    // the whole rest.
    lines.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  orvmetric::FieldMap fields;
  for (int64_t i = 1; i <= config.num_procs && i < static_cast<int64_t>(lines.size()); ++i) {
    fields.set("value", orvmetric::FieldValue(std::string(lines[static_cast<size_t>(i)])));
    Send(out, fmt::format("topproc{}", i), tags_, meta, fields, orvcore::Now());
  }
}

}  // namespace collectors
