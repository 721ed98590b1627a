/*
 * Runs nats-server as a child process and learns from its ports file where it listens. Start
 * writes a configuration from the options, launches the server, reads the port and succeeds only
 * when a TCP connection to it opens. The port found stays in port_ and goes into the next
 * configuration, which is how a restart comes back at the same address.
 */
#include "support/natsServer.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string_view>

namespace testsupport {

namespace {
const char* kServer = "/usr/sbin/nats-server";

// The client port from the server's ports file, which lists its client URL
// as nats://127.0.0.1:<port>; 0 when there is none.
int ClientPort(std::string_view content) {
  constexpr std::string_view kUrl = "nats://127.0.0.1:";
  for (size_t at = content.find(kUrl); at != std::string_view::npos; at = content.find(kUrl, at + 1)) {
    int port = 0;
    auto r = std::from_chars(content.data() + at + kUrl.size(), content.data() + content.size(), port);
    if (r.ec == std::errc() && port > 0) return port;
  }
  return 0;
}
}  // namespace

bool NatsServer::Available() { return ::access(kServer, X_OK) == 0; }

NatsServer::NatsServer(NatsServerOptions opts) : opts_(std::move(opts)), port_(opts_.port) {}

NatsServer::~NatsServer() { Stop(); }

bool NatsServer::Start() {
  if (proc_) return true;
  // Each start gets its own ports directory and log file, so the wait below cannot take an earlier
  // run's ports file for the new one.
  ++generation_;
  std::string conf = dir_.file("nats.conf");
  std::string c = "listen: \"127.0.0.1:" + std::to_string(port_) + "\"\n";
  if (opts_.maxPayload > 0) c += "max_payload: " + std::to_string(opts_.maxPayload) + "\n";
  if (opts_.jetstream) c += "jetstream { store_dir: \"" + dir_.file("store") + "\" }\n";
  if (!opts_.user.empty())
    c += "authorization { user: \"" + opts_.user + "\", password: \"" + opts_.password + "\" }\n";
  WriteFile(conf, c);
  std::string portsDir = dir_.file("ports" + std::to_string(generation_));
  std::filesystem::create_directories(portsDir);
  log_ = dir_.file("nats" + std::to_string(generation_) + ".log");
  proc_ = std::make_unique<TestProcess>();
  if (!proc_->Start({kServer, "-c", conf, "--ports_file_dir", portsDir, "-l", log_}, dir_.file("out"),
                    dir_.file("err"))) {
    proc_.reset();
    return false;
  }
  // The server puts its process ID into the file name, so the path can be built only after the
  // launch.
  std::string portsFile = portsDir + "/nats-server_" + std::to_string(proc_->pid()) + ".ports";
  // The file can exist before its content is written, so an empty one counts as not ready.
  bool ok = WaitFor([&] { return std::filesystem::exists(portsFile) && !ReadFile(portsFile).empty(); },
                    std::chrono::seconds(10), std::chrono::milliseconds(10));
  if (!ok) return false;
  int port = ClientPort(ReadFile(portsFile));
  if (port == 0) return false;
  port_ = port;
  return WaitFor([&] { return TcpOpen(port_); }, std::chrono::seconds(10), std::chrono::milliseconds(10));
}

void NatsServer::Stop() {
  if (!proc_) return;
  proc_->Stop(std::chrono::seconds(5), SIGINT);
  proc_.reset();
}

}  // namespace testsupport
