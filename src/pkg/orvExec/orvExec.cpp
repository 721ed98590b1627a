/*
 * Runs a program and collects its output while the calling thread waits. Run resolves the path,
 * creates the pipes, spawns the child and drops its own copies of the child's pipe ends. It then
 * polls, draining both outputs and feeding the input, until both outputs have ended or the
 * deadline has passed. Only after that does it reap the child and turn the wait status into an
 * error text. Each Fd doubles as loop state: once reset, its stream is finished and no longer
 * polled.
 */
#include "pkg/orvExec/orvExec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pkg/orvCore/posix.h"

extern char** environ;

namespace orvexec {

namespace {

using orvposix::Fd;

struct Pipe {
  Fd r, w;
};

bool makePipe(Pipe& p) { return orvposix::MakePipe(p.r, p.w); }

// The file type is tested separately because directories usually carry execute permission too, and
// access alone would accept them.
bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string quoteForMessage(std::string_view s) {
  std::string q = "\"";
  q += s;
  q += '"';
  return q;
}

// The listed signals get fixed words; strsignal's wording depends on the C library and the locale.
std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    case SIGHUP: return "hangup";
    default: {
      const char* d = ::strsignal(sig);
      return d ? std::string(d) : "signal " + std::to_string(sig);
    }
  }
}


// Hands complete lines of buf to the callback and keeps the rest.
void deliverLines(std::string& buf, const std::function<void(std::string_view)>& cb, bool final) {
  // With "a\nb" in buf, "a" is handed over and "b" stays for the next call. The views point into
  // buf, so the callback must not keep them; erasing once after the loop keeps them valid and
  // avoids shifting the text for each line.
  size_t start = 0;
  while (true) {
    size_t nl = buf.find('\n', start);
    if (nl == std::string::npos) break;
    cb(std::string_view(buf).substr(start, nl - start));
    start = nl + 1;
  }
  buf.erase(0, start);
  if (final && !buf.empty()) {
    cb(buf);
    buf.clear();
  }
}

}  // namespace

std::pair<std::string, orv::Error> LookPath(std::string_view file) {
  std::string name(file);
  if (name.empty()) return {"", orv::Error("exec: \"\": executable file not found in $PATH")};
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return {name, {}};
    int e = errno;
    return {"", orv::Error("exec: " + quoteForMessage(name) + ": " +
                           (e ? orv::ErrnoText(e) : std::string("not an executable file")))};
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t pos = 0;
  // The "<=" gives an empty last entry its turn: for "/bin:" the second pass starts at the end of
  // the text and tries ".". An empty or unset PATH likewise tries only the current directory.
  while (pos <= path.size()) {
    size_t colon = path.find(':', pos);
    if (colon == std::string_view::npos) colon = path.size();
    std::string dir(path.substr(pos, colon - pos));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (isExecutable(cand)) return {cand, {}};
    pos = colon + 1;
  }
  return {"", orv::Error("exec: " + quoteForMessage(name) + ": executable file not found in $PATH")};
}

std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string s(program);
  for (const auto& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

orv::Error Run(std::string_view program, const std::vector<std::string>& args, Result& result, const Options& options) {
  // Cleared before the lookup, so a reused Result carries nothing over even when the program is
  // not found.
  result = Result{};
  auto [path, lookErr] = LookPath(program);
  if (lookErr) return lookErr;

  Pipe in, out, err;
  bool feed = !options.stdinData.empty();
  if ((feed && !makePipe(in)) || !makePipe(out) || !makePipe(err)) {
    return orv::Error("fork/exec " + path + ": " + orv::ErrnoText(errno));
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (feed)
    posix_spawn_file_actions_adddup2(&fa, in.r.get(), 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The child performs these actions in the order they were added, so the pipe ends must be
  // duplicated onto 0 to 2 before the close-from action removes the originals.
  posix_spawn_file_actions_adddup2(&fa, out.w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err.w.get(), 2);
  // Descriptors the rest of the daemon opened without O_CLOEXEC (sockets of
  // libraries, log files) must not leak into the tool.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The daemon blocks its termination signals to receive them in a queue and
  // may ignore SIGPIPE; the child must start with the defaults. Its own
  // process group lets a timeout kill whatever it started as well.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's pid, which is what lets the kill below
  // address -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  std::string arg0(program);
  argv.reserve(args.size() + 2);
  argv.push_back(arg0.data());
  // argv holds pointers into these strings, so the copy must be complete before the pointers are
  // taken and must live until the spawn call returns.
  std::vector<std::string> argCopy(args);
  for (auto& a : argCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return orv::Error("fork/exec " + path + ": " + orv::ErrnoText(rc));
  result.started = true;

  // Our copies of the child's ends must go, or we never see end of file.
  in.r.reset();
  out.w.reset();
  err.w.reset();

  size_t fed = 0;
  // A blocking write of a large input could stall while the child is itself stuck on a full output
  // pipe; neither side would then move.
  if (feed) ::fcntl(in.w.get(), F_SETFL, ::fcntl(in.w.get(), F_GETFL) | O_NONBLOCK);

  using clock = std::chrono::steady_clock;
  const bool limited = options.timeout.count() > 0;
  const auto deadline = clock::now() + options.timeout;
  std::string lineBuf;
  char buf[65536];

  // Ends on the outputs, not on the child's exit: a process the child started that inherited an
  // output keeps the loop going.
  while (out.r || err.r) {
    pollfd pfd[3];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (out.r) {
      pfd[n] = {out.r.get(), POLLIN, 0};
      iOut = n++;
    }
    if (err.r) {
      pfd[n] = {err.r.get(), POLLIN, 0};
      iErr = n++;
    }
    if (in.w) {
      pfd[n] = {in.w.get(), POLLOUT, 0};
      iIn = n++;
    }
    int waitMs = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        result.timedOut = true;
        break;
      }
      // The cast above rounds down, so one is added: with 2.7 ms left, poll waits 3 ms and does
      // not wake just before the deadline. The cap keeps the value within int.
      waitMs = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left) + 1;
    }
    int pr = ::poll(pfd, static_cast<nfds_t>(n), waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; stop reading, still wait below
    }
    if (pr == 0) continue;  // the deadline test above decides

    auto drain = [&](Fd& fd, short revents, std::string& sink, bool lines) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read as well; only a
      // read of zero bytes or a real error closes the stream.
      if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (r <= 0) {
        fd.reset();
        return;
      }
      sink.append(buf, static_cast<size_t>(r));
      if (lines) deliverLines(sink, options.onStdoutLine, false);
    };
    const bool lines = static_cast<bool>(options.onStdoutLine);
    if (iOut >= 0) drain(out.r, pfd[iOut].revents, lines ? lineBuf : result.out, lines);
    if (iErr >= 0) drain(err.r, pfd[iErr].revents, result.err, false);
    if (iIn >= 0 && pfd[iIn].revents) {
      if (pfd[iIn].revents & (POLLERR | POLLHUP)) {
        in.w.reset();  // the child closed its input; the rest is not wanted
      } else {
        ssize_t w = orvposix::WriteNoSigpipe(in.w.get(), options.stdinData.data() + fed, options.stdinData.size() - fed);
        if (w > 0)
          fed += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR)
          in.w.reset();
        // Closing after the last byte gives the child end of file; a tool that reads its input to
        // the end would otherwise never finish.
        if (fed >= options.stdinData.size()) in.w.reset();
      }
    }
  }
  // Input may still be unsent when the outputs end. Closing it before the wait keeps a child that
  // is still reading from blocking forever.
  in.w.reset();

  if (result.timedOut) {
    // The pid cannot have been reused: the child is not reaped yet.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // Still open only if the loop stopped early. Closing them before the wait means a surviving
  // writer gets a broken pipe instead of blocking on a full one.
  out.r.reset();
  err.r.reset();
  // Delivers a last line that had no newline; after a timeout that fragment is dropped, since it
  // may be cut short.
  if (options.onStdoutLine && !result.timedOut) deliverLines(lineBuf, options.onStdoutLine, true);

  int status = 0;
  // An interrupted wait is repeated, as giving up would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return orv::Error("wait " + path + ": " + orv::ErrnoText(errno));
  }
  // Tested before the normal exit, so even a child that ended with status 0 is reported as killed
  // once the deadline has passed.
  if (result.timedOut) {
    if (WIFSIGNALED(status))
      result.termSignal = WTERMSIG(status);
    else if (WIFEXITED(status))
      result.exitStatus = WEXITSTATUS(status);
    // Killed by us, or ended just before while something it started still
    // held its output open: either way the output is incomplete.
    return orv::Error("signal: killed");
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
    if (result.exitStatus != 0) return orv::Error("exit status " + std::to_string(result.exitStatus));
    return {};
  }
  if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
    return orv::Error("signal: " + signalName(result.termSignal));
  }
  return orv::Error("wait " + path + ": unexpected status");
}

}  // namespace orvexec
