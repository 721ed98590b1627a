// The receivers' record decoder on lines with many tags: the tags of a line
// in reverse order (the worst case for inserting them one by one into the
// sorted map) and in order, at the receivers' default limit of 1024, and
// one line far beyond it (a receiver run with the limits off).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "receivers/recordDecoder.h"

namespace {

std::string lines(int count, int tags, bool reverse) {
  std::string line = "m";
  for (int i = 0; i < tags; ++i) {
    const int k = reverse ? tags - 1 - i : i;
    line += ",t" + std::to_string(100000 + k) + "=v";
  }
  line += " f=1i 1\n";
  std::string out;
  out.reserve(line.size() * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out += line;
  return out;
}

void decode(benchmark::State& state, const std::string& body, size_t maxTags) {
  orvmetric::MetaMap meta;
  meta.set("source", "bench");
  receivers::RecordDecoderOptions o;
  o.maxTags = maxTags;
  o.maxLineBytes = 0;
  int64_t records = 0;
  for (auto _ : state) {
    receivers::RecordDecoder dec(meta, o, [](std::vector<orvmetric::OrvMetricPtr>& b) {
      b.clear();
      return true;
    });
    (void)dec.Push(body);  // a failure is looked at below
    (void)dec.Finish();
    if (dec.Failure()) state.SkipWithError("decoding failed");
    records += dec.Records();
  }
  state.SetItemsProcessed(records);
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
}

void BM_RecordDecoder_1024TagsReversed(benchmark::State& state) {
  static const std::string body = lines(200, 1024, true);
  decode(state, body, 1024);
}
BENCHMARK(BM_RecordDecoder_1024TagsReversed)->Unit(benchmark::kMillisecond);

void BM_RecordDecoder_1024TagsInOrder(benchmark::State& state) {
  static const std::string body = lines(200, 1024, false);
  decode(state, body, 1024);
}
BENCHMARK(BM_RecordDecoder_1024TagsInOrder)->Unit(benchmark::kMillisecond);

void BM_RecordDecoder_4Tags(benchmark::State& state) {
  static const std::string body = lines(10000, 4, true);
  decode(state, body, 1024);
}
BENCHMARK(BM_RecordDecoder_4Tags)->Unit(benchmark::kMillisecond);

void BM_RecordDecoder_OneLineOf20000TagsReversed(benchmark::State& state) {
  static const std::string body = lines(1, 20000, true);
  decode(state, body, 0);
}
BENCHMARK(BM_RecordDecoder_OneLineOf20000TagsReversed)->Unit(benchmark::kMillisecond);

}  // namespace
