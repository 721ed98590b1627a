// The disk spool's cost per batch: appending, reading back and popping
// (page cache, no sync), and opening a spool that a stopped run left full.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "sinks/spool.h"

namespace {

struct Dir {
  std::string path;
  Dir() {
    char t[] = "/tmp/orvspoolbench.XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

sinks::Spool::Options Opts(const std::string& dir) {
  sinks::Spool::Options o;
  o.dir = dir + "/s";
  o.component = "BenchSink(spool)";
  return o;
}

// Through the spool and back, batch by batch, with a backlog of 16 batches
// as while draining (range: batch bytes). Includes the fdatasync of each
// segment closed at 8 MiB.
void BM_SpoolAppendFrontPop(benchmark::State& state) {
  Dir d;
  auto [s, err] = sinks::Spool::Open(Opts(d.path));
  if (!s) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  std::string batch(static_cast<size_t>(state.range(0)), 'x');
  std::string body;
  uint64_t records = 0;
  for (int i = 0; i < 16; ++i) (void)s->Append(batch, 1000);
  for (auto _ : state) {
    (void)s->Append(batch, 1000);
    s->Front(body, records);
    s->PopFront();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SpoolAppendFrontPop)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

// Open of a spool holding 256 MiB in 64 KiB batches (files in the page cache).
void BM_SpoolOpenFull(benchmark::State& state) {
  Dir d;
  {
    auto [s, err] = sinks::Spool::Open(Opts(d.path));
    std::string batch(64 << 10, 'x');
    for (int i = 0; i < 4096; ++i) (void)s->Append(batch, 1000);
  }
  for (auto _ : state) {
    auto [s, err] = sinks::Spool::Open(Opts(d.path));
    benchmark::DoNotOptimize(s->Records());
  }
}
BENCHMARK(BM_SpoolOpenFull)->Unit(benchmark::kMillisecond);

}  // namespace
