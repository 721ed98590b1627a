/*
 * Turns one time limit into a shrinking allowance: BeginReading fixes a deadline, and Run hands
 * orvexec whatever is left until then. Setup supplies the limit and the name used in messages, so
 * it comes before BeginReading, which in turn comes before the Runs it covers. Two tables keyed by
 * the full command line carry state from one reading to the next: timedOut_ silences repeated
 * messages, and lingering_ holds a running flag for killed processes.
 */
#include "collectors/commandRunner.h"

#include <unistd.h>

#include <fmt/format.h>

#include "pkg/orvLogger/orvLogger.h"

namespace collectors::support {

orvcore::Error CheckCommandTimeout(orvcore::Duration limit) {
  if (limit.count() <= 0) return orvcore::Error("command_timeout must be greater than zero");
  return {};
}

void CommandRunner::Setup(std::string component, orvcore::Duration limit) {
  component_ = std::move(component);
  limit_ = limit;
  // lingering_ is left alone here: a process killed earlier may still be alive under the new
  // settings.
  timedOut_.clear();
}

void CommandRunner::BeginReading() { deadline_ = std::chrono::steady_clock::now() + limit_; }

void CommandRunner::reportTimeout(const std::string& commandLine, const std::string& what) {
  // insert reports false for a command line already in the set, so the message stays quiet until
  // Run erases the entry.
  if (!timedOut_.insert(commandLine).second) return;
  orvlogger::ComponentError(component_, what);
}

orvcore::Error CommandRunner::Run(const std::string& program, const std::vector<std::string>& args,
                              orvexec::Result& result, orvexec::Options options) {
  const std::string commandLine = orvexec::CommandLine(program, args);
  const std::string limitText = orvcore::FormatDuration(limit_);
  auto notStarted = [&](const std::string& why) {
    // The caller's result may hold output of an earlier run, so it is emptied before being marked
    // as timed out.
    result = orvexec::Result{};
    result.timedOut = true;
    reportTimeout(commandLine, fmt::format("command \"{}\" not run: {}; nothing sent for this reading", commandLine,
                                           why));
    return orvcore::Error(why);
  };

  if (auto it = lingering_.find(commandLine); it != lingering_.end()) {
    if (it->second->load()) return notStarted("its run killed at the limit of " + limitText + " has not ended yet");
    lingering_.erase(it);
  }
  // With a limit of 5 s and a first command that took 3 s, the second gets 2 s.
  const auto left = std::chrono::duration_cast<orvcore::Duration>(deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return notStarted("the time limit of " + limitText + " for one reading has passed");

  options.timeout = left;
  orvcore::Error err = orvexec::Run(program, args, result, options);
  if (result.killed) return err;  // the daemon is stopping: nothing to report
  if (result.outputTooLarge)
    orvlogger::ComponentError(component_, fmt::format("command \"{}\": {}; nothing sent for this reading", commandLine,
                                                      err.message()));
  if (result.timedOut) {
    if (result.stillRunning) lingering_[commandLine] = result.stillRunning;
    reportTimeout(commandLine, fmt::format("command \"{}\" did not end within {}: killed, nothing sent for this reading",
                                           commandLine, limitText));
  } else if (result.started) {
    // The exit status plays no part here: a command that started and failed within the limit also
    // ends the quiet period.
    if (auto it = timedOut_.find(commandLine); it != timedOut_.end()) {
      timedOut_.erase(it);
      orvlogger::ComponentInfo(component_, fmt::format("command \"{}\" ends in time again", commandLine));
    }
  }
  return err;
}

orvcore::Result<std::string> CurrentUser() { return {std::to_string(::geteuid()), {}}; }

}  // namespace collectors::support
