// Records per second from posted line protocol through the HTTP receiver,
// the router and the sink manager into a stdout sink writing a file: the
// whole road of a record that another node posts. Clients are libcurl easy
// handles on loopback, one per thread, keeping their connection alive; each
// post carries 5000 lines. An iteration ends when the file holds every record.
// Besides: the receiver alone (a thread that only counts what it takes), and
// the record decoder alone, without HTTP.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/metricRouter/metricRouter.h"
#include "pkg/multiChanTicker/multiChanTicker.h"
#include "pkg/orvChan/waitGroup.h"
#include "pkg/orvMetric/metricChan.h"
#include "receivers/httpReceiver.h"
#include "receivers/recordDecoder.h"
#include "sinks/sinkManager.h"

namespace {

class idleTicker final : public multichanticker::MultiChanTicker {
 public:
  void AddChannel(multichanticker::TickChan) override {}
  void Close() override {}
  void Init(orvcore::Duration) override {}
};

// Binds to port 0 on loopback, which makes the kernel pick an unused port, reads the number back
// with getsockname and closes the socket so that the receiver can bind it.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A file that does not exist yet counts as empty, so the loops that wait for the output can poll
// before the sink has written anything.
off_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// libcurl takes any return value other than the full size as a write error, and without a callback
// it would print the answers to stdout.
size_t discard(char*, size_t sz, size_t n, void*) { return sz * n; }

constexpr int kLines = 5000;

// Lines of the kind collectors produce, all of one length so the output
// grows by a fixed amount per record.
std::string body(int client) {
  static const char* names[] = {"cpu_user", "cpu_syst", "cpu_idle", "cpu_iowt", "mem_used", "mem_free"};
  std::string b;
  char line[256];
  for (int i = 0; i < kLines; ++i) {
    // The names all have eight characters and the numbers are zero-padded, so each line is 88
    // bytes with its newline. For client 1 and i = 200 it reads
    // "cpu_idle,hostname=node0001,type=hwthread,type-id=072 value=001400.25 170000000000000200".
    std::snprintf(line, sizeof line,
                  "%s,hostname=node%04d,type=hwthread,type-id=%03d value=%06d.25 17000000%010d\n", names[i % 6],
                  client, i % 128, i * 7 % 1000000, i);
    b += line;
  }
  return b;
}

struct Pipeline {
  std::string dir, out;
  int port = 0;
  orvchan::WaitGroup wg;
  std::unique_ptr<metricrouter::MetricRouter> router;
  std::unique_ptr<sinks::SinkManager> sinks;
  std::unique_ptr<receivers::Receiver> receiver;
  std::string error;

  Pipeline() {
    char tmpl[] = "/tmp/orv_httprecv_bench_XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    out = dir + "/records.lp";
    std::ofstream(dir + "/router.json") << "{}";
    std::ofstream(dir + "/sinks.json") << R"({"file": {"type": "stdout", "output_file": ")" + out + R"("}})";
    auto [r, rerr] = metricrouter::New(std::make_shared<idleTicker>(), &wg, dir + "/router.json");
    if (rerr) { error = rerr.message(); return; }
    router = std::move(r);
    auto [s, serr] = sinks::NewSinkManager(&wg, dir + "/sinks.json");
    if (serr) { error = serr.message(); return; }
    sinks = std::move(s);
    port = freePort();
    auto [rc, cerr] = receivers::NewHttpReceiver(
        "bench", R"({"type":"http","address":"127.0.0.1","port":")" + std::to_string(port) + "\"}");
    if (cerr) { error = cerr.message(); return; }
    receiver = std::move(rc);
    auto toSinks = orvmetric::MakeMetricChan(200);
    auto fromReceivers = orvmetric::MakeMetricChan(200);
    sinks->AddInput(toSinks);
    router->AddOutput(toSinks);
    router->AddReceiverInput(fromReceivers);
    receiver->SetSink(fromReceivers);
    router->Start();
    sinks->Start();
    (void)receiver->Start();
  }
  ~Pipeline() {
    if (receiver) receiver->Close();
    if (router) router->Close();
    if (sinks) sinks->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_HttpReceiverToFile(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kPostsPerClient = 20;
  Pipeline p;
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(p.port) + "/";
  std::vector<std::string> bodies;
  std::vector<CURL*> handles;
  for (int c = 0; c < clients; ++c) {
    bodies.push_back(body(c));
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps a proxy set in the environment from being used for the loopback address.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    // libcurl stores this pointer without copying the data, so bodies must outlive the posts. When
    // the vector grows the strings are moved, but text of this size lives on the heap and its
    // address stays the same.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodies.back().data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodies.back().size()));
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    handles.push_back(h);
  }
  // The server listens shortly after Start; the first post also tells the
  // size of one output line.
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    // CURLE_OK means that some answer came, whatever its status. With up to 200 tries and a pause
    // of 10 ms after a failed one, the pauses add up to 2 seconds at most.
    up = curl_easy_perform(handles[0]) == CURLE_OK;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) {
    state.SkipWithError("receiver did not come up");
    return;
  }
  auto lines = [&] {
    std::ifstream f(p.out, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return std::count(all.begin(), all.end(), '\n');
  };
  while (lines() < kLines) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The file now holds the output of exactly one post. Bodies of other clients differ only in the
  // four digits of the host name, so this size holds for them too.
  const off_t perPost = fileSize(p.out);
  std::atomic<int> failed{0};

  for (auto _ : state) {
    // Read before the clients start. With 4 clients the file has to grow by 80 posts, which is
    // 400000 records.
    const off_t target = fileSize(p.out) + perPost * clients * kPostsPerClient;
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c) {
      // Each thread uses only the handle of its own index, as a libcurl easy handle must not be
      // used by two threads at once.
      ts.emplace_back([&, c] {
        for (int i = 0; i < kPostsPerClient; ++i) {
          long status = 0;
          // A broken post can be counted here and again by the status test; only zero or not zero
          // matters in the end.
          if (curl_easy_perform(handles[c]) != CURLE_OK) ++failed;
          curl_easy_getinfo(handles[c], CURLINFO_RESPONSE_CODE, &status);
          if (status != 200) ++failed;
        }
      });
    }
    for (auto& t : ts) t.join();
    while (fileSize(p.out) < target) std::this_thread::yield();
  }
  for (CURL* h : handles) curl_easy_cleanup(h);
  if (failed.load()) state.SkipWithError("posts failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * clients * kPostsPerClient * kLines);
}

// The receiver alone: records taken from its queue by a thread that only
// counts them, so the figure is what decoding and the queue allow.
void BM_HttpReceiverOnly(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kPostsPerClient = 20;
  const int port = freePort();
  auto q = orvmetric::MakeMetricChan(200);
  auto [r, err] = receivers::NewHttpReceiver(
      "bench", R"({"type":"http","address":"127.0.0.1","port":")" + std::to_string(port) + "\"}");
  if (err) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  r->SetSink(q);
  (void)r->Start();
  std::atomic<int64_t> taken{0};
  std::thread consumer([&] {
    orvmetric::OrvMetricPtr m;
    while (q->Recv(m)) taken.fetch_add(1, std::memory_order_relaxed);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::vector<std::string> bodies;
  std::vector<CURL*> handles;
  for (int c = 0; c < clients; ++c) {
    bodies.push_back(body(c));
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodies.back().data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodies.back().size()));
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    handles.push_back(h);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = curl_easy_perform(handles[0]) == CURLE_OK;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto _ : state) {
    const int64_t target = taken.load() + int64_t(clients) * kPostsPerClient * kLines;
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c)
      ts.emplace_back([&, c] {
        for (int i = 0; i < kPostsPerClient; ++i) curl_easy_perform(handles[c]);
      });
    for (auto& t : ts) t.join();
    while (taken.load() < target) std::this_thread::yield();
  }
  for (CURL* h : handles) curl_easy_cleanup(h);
  r->Close();
  q->Close();
  consumer.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * clients * kPostsPerClient * kLines);
}

// Decoding alone: one post's body pushed in 64 KiB pieces (as the server
// hands them over) into records, batches dropped.
void BM_RecordDecoderPush(benchmark::State& state) {
  const std::string b = body(1);
  orvmetric::MetaMap meta{{"source", "HttpReceiver(bench)"}};
  for (auto _ : state) {
    // A new decoder for each pass, since Finish ends the body it was fed.
    receivers::RecordDecoder dec(meta, receivers::RecordDecoderOptions{},
                                 [](std::vector<orvmetric::OrvMetricPtr>& batch) {
                                   benchmark::DoNotOptimize(batch.data());
                                   return true;
                                 });
    for (size_t off = 0; off < b.size(); off += 64 * 1024) dec.Push(std::string_view(b).substr(off, 64 * 1024));
    dec.Finish();
    if (dec.Records() != kLines) state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLines);
}

// The argument is the number of clients. Wall-clock time is used because the work happens in other
// threads, which the main thread's CPU time would not show.
BENCHMARK(BM_HttpReceiverOnly)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpReceiverToFile)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordDecoderPush)->Unit(benchmark::kMicrosecond);

}  // namespace
