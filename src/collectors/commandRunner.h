#pragma once
// Runs the external commands of one collector reading under a time limit.
// Storage clients (lctl, mmpmon, beegfs-ctl), nfsstat, ps and site commands
// block for minutes when a server stops answering; a reading must still end
// in time so that the collector can be read again on the next tick and the
// daemon can shut down.
//
// All commands of one reading share one budget: BeginReading starts it, and
// every Run gets what is left of it, so a reading that runs several commands
// (one per file system, say) ends within the limit plus kKillGrace too. A
// command that passes it is killed and reaped (orvexec); one that finds the
// budget spent is not started. Either way it counts as timed out: the caller
// sends nothing from it. The first time out of a command line is logged as an
// error with the command and the limit, later ones of the same command stay
// quiet until it ends in time again, which is logged once as info.
//
// A killed command that the kernel does not let go (blocked in a hung file
// system) is not started again while it lingers: piling up one stuck process
// per interval would exhaust the node.
//
// Thread safety: one runner belongs to one collector, whose Reads never
// overlap; it is not safe for concurrent use.

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/result.h"
#include "pkg/orvCore/timeutil.h"
#include "pkg/orvExec/orvExec.h"

namespace collectors::support {

// The limit when the collector's "command_timeout" is not set: below the
// shipped interval of 10 s, long enough for a loaded client to answer.
inline constexpr orvcore::Duration kDefaultCommandTimeout = std::chrono::seconds(5);

// Every collector that runs commands takes "command_timeout", a duration
// text: bind it with the collector's other keys, then check the value.
inline constexpr std::string_view kCommandTimeoutKey = "command_timeout";
orvcore::Error CheckCommandTimeout(orvcore::Duration limit);

class CommandRunner {
 public:
  // component names the collector in log entries.
  void Setup(std::string component, orvcore::Duration limit);
  orvcore::Duration Limit() const { return limit_; }

  // Starts the budget of one reading (Init's probe runs count as one too).
  void BeginReading();

  // Runs the command within what is left of the reading's budget. The
  // error and result are orvexec's; result.timedOut is set when the command
  // was killed at the limit or not started for lack of time.
  orvcore::Error Run(const std::string& program, const std::vector<std::string>& args, orvexec::Result& result,
                 orvexec::Options options = {});

 private:
  void reportTimeout(const std::string& commandLine, const std::string& what);

  std::string component_;
  orvcore::Duration limit_ = kDefaultCommandTimeout;
  std::chrono::steady_clock::time_point deadline_{};
  std::set<std::string, std::less<>> timedOut_;  // command lines whose last run timed out
  // Killed runs that have not ended yet, by command line.
  std::map<std::string, std::shared_ptr<const std::atomic<bool>>, std::less<>> lingering_;
};

// The effective user id of the process as text ("0" for root). Collectors
// that need root hold it as a replaceable function, so tests can play an
// ordinary user.
using UserLookup = orvcore::Result<std::string> (*)();
orvcore::Result<std::string> CurrentUser();

}  // namespace collectors::support
