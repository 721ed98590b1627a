// Throughput of the InfluxDB async sink against victoria-metrics on
// loopback: records queued per second on the calling thread (the client
// sends on its own thread meanwhile), and records delivered per second from
// the first Write until Close has sent the last, beside the blocking
// InfluxDB sink doing the same. Skipped when victoria-metrics is missing.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pkg/influxClient/influxClient.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/influxAsyncSink.h"
#include "sinks/influxSink.h"

// POSIX leaves this declaration to the program; posix_spawnp needs it to hand the child this
// process's environment.
extern char** environ;

namespace {

// The zeroed address asks for port 0, so the kernel picks a port and getsockname reads it back.
// The socket is closed before returning, so that the server can bind the port itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One victoria-metrics for all benchmarks of this file, in a temp dir.
struct Victoria {
  // Above 0 only while there is a child to stop; ok() and stop() both rely on this.
  pid_t pid = -1;
  int port = 0;
  std::string dir;
  Victoria() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/orvbench.XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    port = freePort();
    std::vector<std::string> args = {"victoria-metrics", "-httpListenAddr=127.0.0.1:" + std::to_string(port),
                                     "-storageDataPath=" + dir + "/vm", "-retentionPeriod=100y",
                                     "-loggerLevel=ERROR"};
    // These pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn; the list has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Order matters: stdout goes to the log first, then stderr is made a copy of it. The other way
    // round, stderr would land on the benchmark's own stdout.
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/vm.log").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid, "victoria-metrics", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid < 0) return;
    influxclient::Client c("http://127.0.0.1:" + std::to_string(port), "", {});
    // Waits for the server to answer, sleeping at most 200 times 25 ms, 5 seconds in all, before
    // the child is stopped and ok() turns false.
    for (int i = 0; i < 200; ++i) {
      if (c.Ping().value) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    stop();
  }
  ~Victoria() { stop(); }
  // Can run twice, after a failed start and again from the destructor, because pid and dir are
  // reset. The child is reaped before its directory is removed, so it no longer writes there.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    dir.clear();
  }
  bool ok() const { return pid > 0; }
};

// The server starts at the first call, not at program load, and is stopped when the static is
// destroyed at normal exit.
Victoria& vm() {
  static Victoria v;
  return v;
}

// extra is raw JSON members without a leading comma, or empty for none.
std::string cfg(const std::string& type, const std::string& extra) {
  return R"({"type": ")" + type + R"(", "host": "127.0.0.1", "port": ")" + std::to_string(vm().port) +
         R"(", "database": "b", "organization": "o", "password": "p")" + (extra.empty() ? "" : ", " + extra) + "}";
}

// Each record has its own pair of type-id and second, so none overwrites another: record 300 gets
// type-id 44 (300 % 128) and a time 2 seconds back (300 / 128).
std::vector<orvmetric::OrvMetricPtr> records(size_t n) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<orvmetric::OrvMetricPtr> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i)
    v.push_back(orvmetric::New("cpu_load",
                               orvmetric::TagMap{{"hostname", "node0042"}, {"type", "hwthread"},
                                                 {"type-id", std::to_string(i % 128)}},
                               orvmetric::MetaMap{{"unit", "percent"}},
                               orvmetric::FieldMap{{"value", orvmetric::Value(12.625 + double(i))}},
                               orvcore::FromUnixNano((now - int64_t(i / 128)) * 1000000000))
                    .value);
  return v;
}

// Records queued per second by Write on the calling thread, in bursts of
// 40000 records, which the queue takes without waiting; the client sends
// them while the timing is paused.
void BM_InfluxAsyncSinkQueue(benchmark::State& state) {
  if (!vm().ok()) return state.SkipWithError("victoria-metrics not available");
  auto [s, err] = sinks::InfluxAsyncSink::New("bench", cfg("influxasync", R"("meta_as_tags": ["unit"])"));
  if (err) return state.SkipWithError(err.message().c_str());
  constexpr size_t kBurst = 40000;
  auto recs = records(kBurst);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->Write(recs[i]));
    // The flush runs with the clock stopped, then the same records are written again from the
    // first.
    if (++i == kBurst) {
      state.PauseTiming();
      benchmark::DoNotOptimize(s->Flush());
      i = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  orvlogger::Capture quiet;
  // Installed only around Close, so error_entries counts what is logged from here on. It must be
  // unset before quiet goes out of scope.
  orvlogger::SetCapture(&quiet);
  s->Close();
  orvlogger::SetCapture(nullptr);
  state.counters["error_entries"] = static_cast<double>(quiet.error.size());
}
BENCHMARK(BM_InfluxAsyncSinkQueue)->UseRealTime();

// Records delivered per second: n records written, then Close, which
// returns once the last batch has been answered.
void delivered(benchmark::State& state, const std::string& type, const std::string& extra) {
  if (!vm().ok()) return state.SkipWithError("victoria-metrics not available");
  const size_t n = static_cast<size_t>(state.range(0));
  auto recs = records(n);
  size_t lost = 0;
  for (auto _ : state) {
    // Each iteration needs a new sink, since Close ends the previous one.
    auto [s, err] = type == "influxasync" ? sinks::InfluxAsyncSink::New("bench", cfg(type, extra))
                                          : sinks::InfluxSink::New("bench", cfg(type, extra));
    if (err) return state.SkipWithError(err.message().c_str());
    orvlogger::Capture quiet;
    orvlogger::SetCapture(&quiet);
    // The clock starts after the sink is built and stops after Close, so setup is left out and the
    // final sending is counted.
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& m : recs) benchmark::DoNotOptimize(s->Write(m));
    s->Close();
    auto t1 = std::chrono::steady_clock::now();
    orvlogger::SetCapture(nullptr);
    lost += quiet.error.size();
    // Replaces the library's own timing, which would include building the sink; it takes effect
    // through UseManualTime at registration.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  state.counters["error_entries"] = static_cast<double>(lost);
}

void BM_InfluxAsyncSinkDelivered(benchmark::State& state) { delivered(state, "influxasync", ""); }
void BM_InfluxSinkDelivered(benchmark::State& state) { delivered(state, "influxdb", R"("batch_size": 5000)"); }
BENCHMARK(BM_InfluxAsyncSinkDelivered)->Arg(200000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InfluxSinkDelivered)->Arg(200000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
