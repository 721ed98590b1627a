#pragma once
// Runs external programs without a shell: the program path and an argument
// vector, standard input fed from memory, standard output and error captured,
// the child always waited for. Used by the collectors and sinks that call
// tools such as ipmitool, nfsstat, ps or gmetric.
//
// The child gets a fresh signal mask and default signal dispositions, its own
// process group, and only the three standard descriptors: everything else the
// daemon holds is closed in the child. Both output pipes are read with poll, so
// a child that fills one of them while the other is idle never deadlocks.
//
// Bounds. A tool is outside input: whatever it writes, a run costs bounded
// memory and each byte is looked at once. Standard error keeps its first and
// last kStderrKeep bytes (the rest is counted and left out of Result::err);
// a line handed to onStdoutLine is at most maxLineBytes long (longer ones are
// skipped to their end and counted in Result::longLines); more than
// maxOutputBytes on both streams together kills the child's process group and
// fails the run ("output exceeds <n> bytes").
//
// Children are registered while they run. A RunGroup names the runs of one
// component, so its Close can kill them with their process groups instead of
// waiting; SetStopDeadline bounds every run by the daemon's shutdown, and
// KillAllChildren, on the way out of the process, kills whatever is left.
//
// Thread safety: every function may be called from any thread at once.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/result.h"
#include "pkg/orvCore/timeutil.h"

namespace orvexec {

// Finds a program: a name that contains '/' is checked as it is; any other
// name is looked up in the directories of PATH (an empty entry is the current
// directory). Returns the path of the first regular, executable file, or an
// error "exec: \"<name>\": executable file not found in $PATH".
orvcore::Result<std::string> LookPath(std::string_view file);

// Defaults of Options' bounds.
inline constexpr size_t kDefaultMaxOutputBytes = 16u << 20;
inline constexpr size_t kDefaultMaxLineBytes = 64u << 10;
// Bytes of standard error kept from its start and from its end.
inline constexpr size_t kStderrKeep = 4u << 10;

class RunGroup;

struct Options {
  // Written to the child's standard input, which is then closed. When empty
  // the child reads /dev/null.
  std::string stdinData;
  // Zero: no limit. Otherwise, once it has passed (also when the child has
  // closed its output but not exited), the child's process group is killed
  // with SIGKILL and Run returns an error "signal: killed" with
  // Result::timedOut set. A killed child that still has not ended after
  // kKillGrace (a process blocked inside the kernel on a hung file system
  // cannot die before its call returns) is left to a background thread that
  // reaps it whenever it ends, so Run never waits much longer than the limit.
  orvcore::Duration timeout{0};
  // When set, each line of standard output (without its "\n"; a last line
  // without one too) is handed over as soon as it arrives, on the calling
  // thread, and Result::out stays empty.
  std::function<void(std::string_view line)> onStdoutLine;
  // Standard output and error together; more kills the run.
  size_t maxOutputBytes = kDefaultMaxOutputBytes;
  // The longest line handed to onStdoutLine.
  size_t maxLineBytes = kDefaultMaxLineBytes;
  // The component the run belongs to; its KillAll ends the run.
  RunGroup* group = nullptr;
};

struct Result {
  std::string out;        // standard output
  std::string err;        // standard error
  bool started = false;   // the program was executed
  int exitStatus = -1;    // exit code of a child that exited, else -1
  int termSignal = 0;     // signal that ended the child, else 0
  bool timedOut = false;  // the timeout killed it
  bool killed = false;    // ended by its group's KillAll, the stop deadline or KillAllChildren
  bool outputTooLarge = false;  // killed for passing maxOutputBytes
  size_t longLines = 0;   // lines longer than maxLineBytes, not handed over
  size_t errBytes = 0;    // bytes the child wrote to standard error, all of them
  // Set when a killed child did not end within kKillGrace: true until the
  // background thread has reaped it.
  std::shared_ptr<const std::atomic<bool>> stillRunning;
};

// How long Run waits for a child it killed before leaving it to the
// background reaper.
inline constexpr orvcore::Duration kKillGrace = std::chrono::seconds(1);

// Runs program (a path, or a name looked up with LookPath) with the given
// arguments (argv[0] is the program as given). The returned error is empty
// only when the program started and exited with status 0; otherwise it is
// the start failure ("fork/exec <path>: <reason>", or LookPath's error;
// Result::started false), "exit status <n>", or "signal: <name>".
orvcore::Error Run(std::string_view program, const std::vector<std::string>& args, Result& result,
               const Options& options = {});

// The runs of one component. KillAll kills the process group of each run under
// way and refuses later runs ("not run: the daemon is stopping"), so a Close
// is never held up by a hung tool. Thread safe; must outlive its runs.
class RunGroup {
 public:
  RunGroup() = default;
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;
  ~RunGroup();
  void KillAll();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
};

// Every run under way and every later one ends by this point at the latest:
// its process group is killed there. Shutdown sets it so that tools never
// hold up a stop beyond its budget.
void SetStopDeadline(std::chrono::steady_clock::time_point deadline);

// Kills every child that a Run started and that still runs, with its process
// group, and refuses new runs. Returns once the runs have noticed or after
// kKillGrace. For the process's exit path.
void KillAllChildren();

// The number of children started by Run that have not been reaped.
size_t LiveChildren();

// The program and its arguments as one text for messages: the words joined
// by blanks.
std::string CommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace orvexec
