/*
 * Starts child processes for tests, watches them and ends them, and supplies the scratch
 * directories, files and loopback ports they need. TestProcess forks a program into a process
 * group of its own and sends its output to files. Its waiting goes through Running, the one
 * polling step that reaps the child and stores its wait status; Wait repeats it through WaitFor,
 * and Stop adds signals. Run ties these together for a single command inside a TempDir.
 */
#include "support/testProcess.h"

#include <iterator>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pkg/orvCore/posix.h"

extern char** environ;

namespace testsupport {

// mkdtemp replaces the X's in place, so it needs a writable buffer with a closing null. An empty
// TMPDIR counts as unset.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvtest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

// The error_code overload reports a failed removal through ec rather than throwing out of the
// destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content, int mode) const {
  std::string p = file(rel);
  WriteFile(p, content, mode);
  return p;
}

void TempDir::Remove(const std::string& rel) const {
  std::error_code ec;
  std::filesystem::remove(file(rel), ec);
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner scope closes the file, and so flushes it, before the mode is changed. Setting the
    // mode last also makes it independent of the umask.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int FreePort(bool udp) {
  orvcore::Fd fd(::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  a.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    // One more check at the deadline catches a condition that came true since the last one. The
    // sleep is not shortened to fit: with a timeout of 50 ms and a step of 20 ms the checks fall
    // at about 0, 20, 40 and 60 ms.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(step);
  }
}

bool TcpOpen(int port) {
  orvcore::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

namespace {

std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Drops inherited entries that extra replaces, so that no name appears twice.
    if (eq != std::string::npos && extra.count(kv.substr(0, eq))) continue;
    out.push_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// The pointers refer into v, which must outlive them unchanged; execve needs the closing null.
std::vector<char*> cptrs(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

TestProcess::~TestProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

bool TestProcess::Start(const std::vector<std::string>& argv, const std::string& stdoutPath,
                        const std::string& stderrPath, const std::map<std::string, std::string>& env) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = mergedEnv(env);
  // Built before the fork, since allocating in the child of a multithreaded process can deadlock.
  auto argp = cptrs(args);
  auto envp = cptrs(envs);
  // Resolve the program with the child's PATH.
  std::string path;
  for (const auto& [k, v] : env)
    if (k == "PATH") path = v;
  if (path.empty() && std::getenv("PATH")) path = std::getenv("PATH");
  std::string prog = argv.at(0);
  if (prog.find('/') == std::string::npos) {
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      // An empty PATH entry means the current directory.
      std::string cand = (dir.empty() ? "." : dir) + "/" + prog;
      if (::access(cand.c_str(), X_OK) == 0) {
        prog = cand;
        break;
      }
    }
  }
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The child leads its own group, so its pid is also the pgid for ProcessGroupLives. A failed
    // execve shows up as exit code 127, not as false from Start.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setpgid(0, 0);
    ::execve(prog.c_str(), argp.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  status_.reset();
  return true;
}

bool TestProcess::Running() {
  if (pid_ <= 0 || status_) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // waitpid hands out the status only once, so it is kept here for later calls.
    status_ = st;
    return false;
  }
  return true;
}

void TestProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> TestProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  WaitFor([this] { return !Running(); }, timeout, std::chrono::milliseconds(10));
  return status_;
}

std::optional<int> TestProcess::Stop(std::chrono::milliseconds timeout, int sig) {
  // Returns the stored status of a child that has ended, or nullopt if none was started.
  if (!Running()) return status_;
  Signal(sig);
  if (auto st = Wait(timeout)) return st;
  Signal(SIGKILL);
  return Wait(std::chrono::milliseconds(5000));
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A process killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::map<std::string, std::string>& env) {
  TempDir d;
  // Declared after d and so destroyed first: the child is gone before its directory is removed.
  TestProcess p;
  RunResult r;
  if (!p.Start(argv, d.file("out"), d.file("err"), env)) return r;
  auto st = p.Wait(timeout);
  if (!st) {
    r.timedOut = true;
    st = p.Stop(std::chrono::milliseconds(1000), SIGKILL);
  }
  r.exitCode = st ? ExitCode(*st) : -1;
  r.out = ReadFile(d.file("out"));
  r.err = ReadFile(d.file("err"));
  return r;
}

bool ProcessGroupLives(pid_t pgid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces and parentheses, so parsing starts after the last
    // one: "42 (a) b) S 1 42" gives state S, ppid 1, pgrp 42. A process that vanished during the
    // scan leaves stat empty and is skipped.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the command: state, ppid, pgrp.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != "Z" && state != "X") return true;
  }
  return false;
}

}  // namespace testsupport
