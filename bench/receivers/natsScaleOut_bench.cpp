// Records per second from the NATS sink to the NATS receiver through a real
// nats-server on loopback: core NATS against JetStream (stored and
// acknowledged both ways). Skipped when nats-server is not installed.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "pkg/orvMetric/metricChan.h"
#include "pkg/orvMetric/orvMetric.h"
#include "receivers/natsReceiver.h"
#include "sinks/natsSink.h"

namespace {

// Starts a private nats-server process, connects a sink and a receiver to it, and times rounds of
// 20000 records from the sink's Write to the receiver's queue. The server is probed until it
// accepts connections, and the receiver is started before the first write. A consumer thread
// empties the queue while the benchmark thread writes.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port was left at 0, so bind let the kernel choose one; getsockname reads it back.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool tcpOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The initial pid of -1 and the empty dir mean nothing to undo, so the destructor also fits a
// start() that failed early.
struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
  bool start() {
    if (::access("/usr/sbin/nats-server", X_OK) != 0) return false;
    char tmpl[] = "/tmp/orv-nats-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir = tmpl;
    port = freePort();
    pid = ::fork();
    // If execl fails, the child leaves through _exit, which skips the destructors and exit
    // handlers copied from the benchmark process.
    if (pid == 0) {
      std::string p = std::to_string(port), sd = dir + "/store", log = dir + "/log";
      ::execl("/usr/sbin/nats-server", "nats-server", "-a", "127.0.0.1", "-p", p.c_str(), "-js", "-sd", sd.c_str(),
              "-l", log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 200 probes 20 ms apart, so about 4 seconds at most for the server to listen.
    for (int i = 0; i < 200 && !tcpOpen(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return tcpOpen(port);
  }
  // Waits for the server to end before deleting its directory, so it no longer writes there.
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGINT);
      ::waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

void BM_NatsSinkToReceiver(benchmark::State& state) {
  const bool js = state.range(0) != 0;
  // Declared before the sink and the receiver, hence destroyed after them.
  Server server;
  if (!server.start()) {
    state.SkipWithError("nats-server not available");
    return;
  }
  std::string port = std::to_string(server.port);
  // Spliced in before the closing brace, hence the leading comma: the sink's text ends in
  // "20ms","jetstream":true} or just "20ms"}.
  std::string mode = js ? R"(,"jetstream":true)" : "";
  auto [sink, serr] = sinks::NewNatsSink(
      "bench", R"({"type":"nats","host":"127.0.0.1","port":")" + port + R"(","subject":"m","flush_delay":"20ms")" + mode + "}");
  auto [rcv, rerr] = receivers::NewNatsReceiver(
      "bench", R"({"type":"nats","address":"127.0.0.1","port":")" + port + R"(","subject":"m","precision":"s")" + mode + "}");
  if (!sink || !rcv) {
    state.SkipWithError((serr.message() + rerr.message()).c_str());
    return;
  }
  auto q = orvmetric::MakeMetricChan(200);
  rcv->SetSink(q);
  (void)rcv->Start();
  // Core NATS keeps nothing for late subscribers, and the consumer below counts on receiving every
  // record.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  orvmetric::TagMap tags;
  tags.set("hostname", "node001");
  tags.set("type", "hwthread");
  tags.set("type-id", "7");
  orvmetric::FieldMap fields;
  fields.set("value", orvmetric::FieldValue(42.5));
  auto [rec, err] = orvmetric::New("cpu_load", tags, orvmetric::MetaMap(), fields, orvcore::Now());
  constexpr int kBatch = 20000;
  int64_t total = 0;
  for (auto _ : state) {
    // Must run alongside the writes, as the queue holds 200 records and a round has 20000.
    std::thread consumer([&] {
      orvmetric::OrvMetricPtr m;
      for (int i = 0; i < kBatch; ++i) q->Recv(m);
    });
    for (int i = 0; i < kBatch; ++i) (void)sink->Write(rec);
    (void)sink->Flush();
    consumer.join();
    total += kBatch;
  }
  state.SetItemsProcessed(total);
  sink->Close();
  rcv->Close();
}
// Wall-clock time, since much of the work happens in other threads and in the server process.
BENCHMARK(BM_NatsSinkToReceiver)->Arg(0)->Arg(1)->ArgName("jetstream")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
