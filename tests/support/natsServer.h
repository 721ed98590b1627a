#pragma once
// A real nats-server for tests, on 127.0.0.1 with a port of its own choice
// (or a given one, to restart it where clients expect it), optionally with
// user and password or a maximum payload. Stopped by PID.

#include <memory>
#include <string>

#include "support/testProcess.h"

namespace testsupport {

struct NatsServerOptions {
  std::string user;
  std::string password;
  int maxPayload = 0;  // bytes; 0 keeps the server's default (1 MB)
  int port = -1;       // -1: the server chooses
  // JetStream on, its store in a directory of the server object's own that
  // outlives Stop, so a restart finds the streams again.
  bool jetstream = false;
};

class NatsServer {
 public:
  explicit NatsServer(NatsServerOptions opts = {});
  ~NatsServer();

  // Starts the server and waits until it accepts connections.
  bool Start();
  // Stops it (SIGINT, exit 0) and waits for the process.
  void Stop();
  // Starts it again on the same port.
  bool Restart() { Stop(); return Start(); }

  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  const std::string& logPath() const { return log_; }

  static bool Available();

 private:
  NatsServerOptions opts_;
  TempDir dir_;
  std::unique_ptr<TestProcess> proc_;
  int port_ = -1;
  int generation_ = 0;
  std::string log_;
};

}  // namespace testsupport
