// Cost of reading a tool's output through orvExec: many ordinary lines
// handed over one by one, one endless line that is refused, and an endless
// error stream of which only the start and the end are kept. Each byte is
// looked at once, so all three cost about the same per byte; a line that is
// rescanned on every read would make the long line quadratic.

#include <benchmark/benchmark.h>

#include <string>

#include "pkg/orvExec/orvExec.h"

namespace {

void run(benchmark::State& state, const std::string& script, bool lines) {
  const auto bytes = static_cast<int64_t>(state.range(0));
  for (auto _ : state) {
    orvexec::Options o;
    o.maxOutputBytes = static_cast<size_t>(bytes) * 2;
    size_t n = 0;
    if (lines) o.onStdoutLine = [&](std::string_view l) { n += l.size() + 1; };
    orvexec::Result r;
    std::string cmd = script;
    cmd.replace(cmd.find("{}"), 2, std::to_string(bytes));
    (void)orvexec::Run("/bin/sh", {"-c", cmd}, r, o);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(r.longLines);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_ToolOutputShortLines(benchmark::State& state) {
  run(state, "yes 'node01-bmc: 1,CPU Temp,Temperature,40,degrees C,OK' | head -c {}", true);
}
void BM_ToolOutputOneEndlessLine(benchmark::State& state) { run(state, "head -c {} /dev/zero", true); }
void BM_ToolOutputEndlessStderr(benchmark::State& state) { run(state, "yes | head -c {} >&2", false); }

}  // namespace

BENCHMARK(BM_ToolOutputShortLines)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolOutputOneEndlessLine)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolOutputEndlessStderr)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
