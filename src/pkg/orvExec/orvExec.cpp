#include "pkg/orvExec/orvExec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <map>
#include <thread>
#include <sys/eventfd.h>

#include "pkg/orvCore/threadAnnotations.h"

#include "pkg/orvCore/posix.h"

extern char** environ;

namespace orvexec {

namespace {

using orvcore::Fd;

struct Pipe {
  Fd r, w;
};

bool makePipe(Pipe& p) { return orvcore::MakePipe(p.r, p.w); }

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


// Cuts standard output into lines as it arrives. Each byte is looked at
// once: a line that arrives whole in one read is handed over from the read
// buffer, only the start of one split over reads is kept, and a line that
// grows past the limit is dropped (and counted) up to its end.
class LineSplitter {
 public:
  LineSplitter(const std::function<void(std::string_view)>& cb, size_t maxLine, size_t& longLines)
      : cb_(cb), max_(maxLine), longLines_(longLines) {}

  void Feed(const char* p, size_t n) {
    while (n > 0) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      const size_t take = nl ? static_cast<size_t>(nl - p) : n;
      if (!overlong_ && pending_.size() + take > max_) {
        overlong_ = true;
        std::string().swap(pending_);
      }
      if (!overlong_) {
        if (nl && pending_.empty()) {
          cb_(std::string_view(p, take));
        } else {
          pending_.append(p, take);
          if (nl) {
            cb_(pending_);
            pending_.clear();
          }
        }
      } else if (nl) {
        ++longLines_;
        overlong_ = false;
      }
      if (!nl) return;
      p = nl + 1;
      n -= take + 1;
    }
  }

  void Finish() {
    if (overlong_) {
      ++longLines_;
    } else if (!pending_.empty()) {
      cb_(pending_);
    }
    pending_.clear();
    overlong_ = false;
  }

 private:
  const std::function<void(std::string_view)>& cb_;
  const size_t max_;
  size_t& longLines_;
  std::string pending_;
  bool overlong_ = false;
};

// Keeps the first and the last kStderrKeep bytes of a stream and counts the
// rest, so a tool that writes endlessly to its error stream costs a few KiB.
class ErrorTail {
 public:
  void Feed(const char* p, size_t n) {
    total_ += n;
    if (head_.size() < kStderrKeep) {
      size_t k = std::min(n, kStderrKeep - head_.size());
      head_.append(p, k);
      p += k;
      n -= k;
    }
    if (n == 0) return;
    if (n >= kStderrKeep) {
      tail_.assign(p + n - kStderrKeep, kStderrKeep);
      return;
    }
    tail_.append(p, n);
    // Trimmed at twice the size it keeps: each byte is moved at most once.
    if (tail_.size() > 2 * kStderrKeep) tail_.erase(0, tail_.size() - kStderrKeep);
  }

  std::string Text() const {
    std::string t = head_;
    if (tail_.empty()) return t;
    size_t keep = std::min(tail_.size(), kStderrKeep);
    size_t omitted = total_ - head_.size() - keep;
    if (omitted > 0) t += "\n[" + std::to_string(omitted) + " bytes left out]\n";
    t.append(tail_, tail_.size() - keep, keep);
    return t;
  }
  size_t Total() const { return total_; }

 private:
  std::string head_, tail_;
  size_t total_ = 0;
};

using Clock = std::chrono::steady_clock;

// Whether the child pid has ended (it is not reaped here) before the
// deadline. A pidfd lets poll wait for the exit; without one (old kernels)
// the exit is probed every few milliseconds.
bool endsBy(pid_t pid, Clock::time_point deadline) {
  siginfo_t info;
  auto ended = [&] {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return errno == ECHILD;  // already reaped elsewhere: nothing left to wait for
    return info.si_pid == pid;
  };
  if (ended()) return true;
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (pfd >= 0) {
      pollfd p{pfd, POLLIN, 0};
      int r = ::poll(&p, 1, left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left) + 1);
      if (r < 0 && errno != EINTR) break;
    } else {
      struct timespec ts = {0, 5 * 1000 * 1000};
      ::nanosleep(&ts, nullptr);
    }
    if (ended()) {
      if (pfd >= 0) ::close(pfd);
      return true;
    }
  }
  if (pfd >= 0) ::close(pfd);
  return ended();
}

// Children started and not reaped yet, the background reaper's included.
std::atomic<size_t> gLiveChildren{0};

// Reaps a killed child that has not ended yet on a thread of its own, so
// that no zombie is left and the caller need not wait for the kernel to let
// it go.
std::shared_ptr<const std::atomic<bool>> reapLater(pid_t pid) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::thread([pid, running] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    running->store(false);
    gLiveChildren.fetch_sub(1);
  }).detach();
  return running;
}

// ---- the children under way --------------------------------------------

struct LiveRun {
  pid_t pid;
  int wakeFd;  // an eventfd: written when the run must end now
  const RunGroup* group;
};

orvcore::Mutex gRunsMu;
std::map<uint64_t, LiveRun> gRuns ORV_GUARDED_BY(gRunsMu);
uint64_t gNextRun ORV_GUARDED_BY(gRunsMu) = 0;
bool gRefuseRuns ORV_GUARDED_BY(gRunsMu) = false;
std::atomic<Clock::rep> gStopAt{Clock::time_point::max().time_since_epoch().count()};

Clock::time_point stopDeadline() { return Clock::time_point(Clock::duration(gStopAt.load())); }

void wake(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// The registry entry lives from the spawn until just before the child is
// reaped, so a pid that a killer finds there cannot have been reused.
void killRun(const LiveRun& r) {
  ::kill(-r.pid, SIGKILL);
  ::kill(r.pid, SIGKILL);
  wake(r.wakeFd);
}

// Unregisters the run on every way out of Run.
class Registration {
 public:
  Registration() = default;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Drop(); }

  // False when the run may not start (its group or the process is closing).
  bool Admit(const RunGroup* group) {
    orvcore::MutexLock lk(gRunsMu);
    return !gRefuseRuns && !(group && group->Closed());
  }
  // Registers a started child; kills it at once when a kill came meanwhile.
  void Add(pid_t pid, int wakeFd, const RunGroup* group) {
    orvcore::MutexLock lk(gRunsMu);
    id_ = gNextRun++;
    live_ = true;
    LiveRun r{pid, wakeFd, group};
    gRuns.emplace(id_, r);
    if (gRefuseRuns || (group && group->Closed())) killRun(r);
  }
  void Drop() {
    if (!live_) return;
    orvcore::MutexLock lk(gRunsMu);
    gRuns.erase(id_);
    live_ = false;
  }

 private:
  uint64_t id_ = 0;
  bool live_ = false;
};

}  // namespace

RunGroup::~RunGroup() { KillAll(); }

void RunGroup::KillAll() {
  orvcore::MutexLock lk(gRunsMu);
  closed_.store(true, std::memory_order_release);
  for (const auto& [id, r] : gRuns)
    if (r.group == this) killRun(r);
}

void SetStopDeadline(Clock::time_point deadline) {
  orvcore::MutexLock lk(gRunsMu);
  if (deadline < stopDeadline()) gStopAt.store(deadline.time_since_epoch().count());
  for (const auto& [id, r] : gRuns) wake(r.wakeFd);
}

void KillAllChildren() {
  {
    orvcore::MutexLock lk(gRunsMu);
    gRefuseRuns = true;
    for (const auto& [id, r] : gRuns) killRun(r);
  }
  const auto until = Clock::now() + kKillGrace;
  while (Clock::now() < until) {
    {
      orvcore::MutexLock lk(gRunsMu);
      if (gRuns.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

size_t LiveChildren() { return gLiveChildren.load(); }

orvcore::Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  if (name.empty()) return {"", orvcore::Error("exec: \"\": executable file not found in $PATH")};
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return {name, {}};
    int e = errno;
    return {"", orvcore::Error("exec: " + quoteForMessage(name) + ": " +
                           (e ? orvcore::ErrnoText(e) : std::string("not an executable file")))};
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t colon = path.find(':', pos);
    if (colon == std::string_view::npos) colon = path.size();
    std::string_view dir = path.substr(pos, colon - pos);
    if (dir.empty()) dir = ".";
    std::string cand;
    cand.reserve(dir.size() + 1 + name.size());
    cand.append(dir).append(1, '/').append(name);
    if (isExecutable(cand)) return {cand, {}};
    pos = colon + 1;
  }
  return {"", orvcore::Error("exec: " + quoteForMessage(name) + ": executable file not found in $PATH")};
}

std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string s(program);
  for (const auto& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

orvcore::Error Run(std::string_view program, const std::vector<std::string>& args, Result& result, const Options& options) {
  result = Result{};
  auto [path, lookErr] = LookPath(program);
  if (lookErr) return lookErr;

  Registration reg;
  if (!reg.Admit(options.group)) return orvcore::Error("not run: the daemon is stopping");

  Pipe in, out, err;
  bool feed = !options.stdinData.empty();
  if ((feed && !makePipe(in)) || !makePipe(out) || !makePipe(err)) {
    return orvcore::Error("fork/exec " + path + ": " + orvcore::ErrnoText(errno));
  }
  Fd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd) return orvcore::Error("fork/exec " + path + ": " + orvcore::ErrnoText(errno));

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (feed)
    posix_spawn_file_actions_adddup2(&fa, in.r.get(), 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err.w.get(), 2);
  // Descriptors the rest of the daemon opened without O_CLOEXEC (sockets of
  // libraries, log files) must not leak into the tool.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The daemon blocks its termination signals to receive them in a queue and
  // may ignore SIGPIPE; the child must start with the defaults. Its own
  // process group lets a timeout or a stop kill whatever it started as well.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  std::string arg0(program);
  argv.reserve(args.size() + 2);
  argv.push_back(arg0.data());
  std::vector<std::string> argCopy(args);
  for (auto& a : argCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return orvcore::Error("fork/exec " + path + ": " + orvcore::ErrnoText(rc));
  result.started = true;
  gLiveChildren.fetch_add(1);
  reg.Add(pid, wakeFd.get(), options.group);

  // Our copies of the child's ends must go, or we never see end of file.
  in.r.reset();
  out.w.reset();
  err.w.reset();

  size_t fed = 0;
  if (feed) ::fcntl(in.w.get(), F_SETFL, ::fcntl(in.w.get(), F_GETFL) | O_NONBLOCK);

  using clock = Clock;
  const bool limited = options.timeout.count() > 0;
  const auto ownDeadline = limited ? clock::now() + options.timeout : clock::time_point::max();
  // The earlier of the run's own limit and the daemon's stop; the stop may
  // be set while the run is under way, which the wake descriptor tells.
  auto deadline = [&] { return std::min(ownDeadline, stopDeadline()); };
  const bool lines = static_cast<bool>(options.onStdoutLine);
  LineSplitter splitter(options.onStdoutLine, options.maxLineBytes, result.longLines);
  ErrorTail errTail;
  size_t total = 0;
  bool killed = false;  // by a stop or the group: the wake descriptor
  char buf[65536];

  while (out.r || err.r) {
    pollfd pfd[4];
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
    const int iWake = n;
    pfd[n++] = {wakeFd.get(), POLLIN, 0};
    int waitMs = -1;
    const auto until = deadline();
    if (until != clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
      if (left <= 0) {
        if (clock::now() >= ownDeadline)
          result.timedOut = true;
        else
          killed = true;
        break;
      }
      waitMs = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left) + 1;
    }
    int pr = ::poll(pfd, static_cast<nfds_t>(n), waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; stop reading, still wait below
    }
    if (pr == 0) continue;  // the deadline test above decides
    if (pfd[iWake].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wakeFd.get(), &v, sizeof v);
      // A new stop deadline wakes every run; only a kill ends this one.
      if (options.group && options.group->Closed()) {
        killed = true;
        break;
      }
      {
        orvcore::MutexLock lk(gRunsMu);
        if (gRefuseRuns) killed = true;
      }
      if (killed) break;
    }

    auto drain = [&](Fd& fd, short revents, bool isOut) {
      if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (r <= 0) {
        fd.reset();
        return;
      }
      size_t got = static_cast<size_t>(r);
      if (got > options.maxOutputBytes - total) {
        // Only what fits counts; the run ends as a failure below.
        got = options.maxOutputBytes - total;
        result.outputTooLarge = true;
      }
      total += got;
      if (!isOut)
        errTail.Feed(buf, got);
      else if (lines)
        splitter.Feed(buf, got);
      else
        result.out.append(buf, got);
    };
    if (iOut >= 0) drain(out.r, pfd[iOut].revents, true);
    if (iErr >= 0 && !result.outputTooLarge) drain(err.r, pfd[iErr].revents, false);
    if (result.outputTooLarge) break;
    if (iIn >= 0 && pfd[iIn].revents) {
      if (pfd[iIn].revents & (POLLERR | POLLHUP)) {
        in.w.reset();  // the child closed its input; the rest is not wanted
      } else {
        ssize_t w = orvcore::WriteNoSigpipe(in.w.get(), options.stdinData.data() + fed, options.stdinData.size() - fed);
        if (w > 0)
          fed += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR)
          in.w.reset();
        if (fed >= options.stdinData.size()) in.w.reset();
      }
    }
  }
  in.w.reset();

  // A child that closed its output may still run; the limit holds for its
  // exit as well.
  bool kill = result.timedOut || killed || result.outputTooLarge;
  if (!kill && deadline() != clock::time_point::max() && !endsBy(pid, deadline())) {
    if (clock::now() >= ownDeadline)
      result.timedOut = true;
    else
      killed = true;
    kill = true;
  }
  result.killed = killed;
  result.err = errTail.Text();
  result.errBytes = errTail.Total();
  if (kill) {
    // The pid cannot have been reused: the child is not reaped yet.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  out.r.reset();
  err.r.reset();
  if (lines && !kill) splitter.Finish();
  auto killedError = [&] {
    if (result.outputTooLarge)
      return orvcore::Error("output exceeds " + std::to_string(options.maxOutputBytes) + " bytes: killed");
    return orvcore::Error("signal: killed");
  };
  if (kill && !endsBy(pid, clock::now() + kKillGrace)) {
    reg.Drop();
    result.stillRunning = reapLater(pid);
    return killedError();
  }

  // Blocking: a child that is neither limited nor stopped is waited for as
  // long as it runs; a kill of its group (KillAll, KillAllChildren) ends it.
  int status = 0;
  orvcore::Error waitErr;
  {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
      if (errno != EINTR) {
        waitErr = orvcore::Error("wait " + path + ": " + orvcore::ErrnoText(errno));
        break;
      }
    }
  }
  reg.Drop();
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      gLiveChildren.fetch_sub(1);
      return waitErr ? waitErr : orvcore::Error("wait " + path + ": " + orvcore::ErrnoText(errno));
    }
  }
  gLiveChildren.fetch_sub(1);
  if (kill) {
    if (WIFSIGNALED(status))
      result.termSignal = WTERMSIG(status);
    else if (WIFEXITED(status))
      result.exitStatus = WEXITSTATUS(status);
    // Killed by us, or ended just before while something it started still
    // held its output open: either way the output is incomplete.
    return killedError();
  }
  // A group killed after the output ended: the child may still have exited
  // on its own, which the status tells.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    orvcore::MutexLock lk(gRunsMu);
    if (gRefuseRuns || (options.group && options.group->Closed())) result.killed = true;
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
    if (result.exitStatus != 0) return orvcore::Error("exit status " + std::to_string(result.exitStatus));
    return {};
  }
  if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
    return orvcore::Error("signal: " + signalName(result.termSignal));
  }
  return orvcore::Error("wait " + path + ": unexpected status");
}

}  // namespace orvexec
