#pragma once
// Helpers for tests that run real processes: peers (nats-server,
// victoria-metrics) and the daemon binary itself. Everything binds to
// 127.0.0.1, waits with bounded loops and stops processes by PID.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory below the test temp dir, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  const std::string& Dir() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory, creating its parents; returns its path.
  std::string Write(const std::string& rel, const std::string& content, int mode = 0644) const;
  void Remove(const std::string& rel) const;

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadFile(const std::string& path);

// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago.
int FreePort(bool udp = false);

// Polls pred every step until it holds or timeout passes; returns its last result.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step = std::chrono::milliseconds(20));

// Whether something accepts TCP connections on 127.0.0.1:port.
bool TcpOpen(int port);

// A child process with its standard output and error written to files.
class TestProcess {
 public:
  TestProcess() = default;
  ~TestProcess();  // kills (SIGKILL) and reaps a process still running
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  // argv[0] is searched on PATH when it has no slash. env entries are added
  // to (or replace in) the current environment. Standard input is /dev/null.
  bool Start(const std::vector<std::string>& argv, const std::string& stdoutPath, const std::string& stderrPath,
             const std::map<std::string, std::string>& env = {});
  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // Waits for the exit; the wait status (as waitpid gives it), or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after timeout; returns the wait status.
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000), int sig = 15);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Exit code of a wait status, or 128+signal when a signal ended the process.
int ExitCode(int status);

// Runs a command to completion (no shell), returning its exit code and output.
struct RunResult {
  int exitCode = -1;
  std::string out, err;
  bool timedOut = false;
};
RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::map<std::string, std::string>& env = {});

// Whether a process of the process group pgid still runs (zombies, which a
// container's init may never reap, do not count).
bool ProcessGroupLives(pid_t pgid);

}  // namespace testsupport
