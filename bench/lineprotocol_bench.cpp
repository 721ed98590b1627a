// Throughput of the line protocol codec on lines shaped like the daemon's
// own records: a handful of tags, one or a few fields, a time stamp.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/lineprotocol/decoder.h"
#include "pkg/lineprotocol/encoder.h"
#include "sinks/sinkEncoding.h"

namespace {

// A fixed time keeps every encoded line the same length from run to run and leaves reading the
// clock out of the figures.
const orvcore::Time kT = orvcore::FromUnixNano(1700000000123456789LL);

// The calls follow the order of a line: measurement, tags, fields, time stamp. The value goes
// through the generic AddField, whereas the mixed benchmark below calls the typed variants.
void BM_EncoderLine(benchmark::State& state) {
  lineprotocol::Encoder e;
  const orvmetric::FieldValue value = 0.4375;
  int64_t lines = 0;
  for (auto _ : state) {
    e.StartLine("cpu_user");
    e.AddTag("hostname", "node0815");
    e.AddTag("type", "hwthread");
    e.AddTag("type-id", "17");
    e.AddField("value", value);
    e.EndLine(kT);
    if (++lines % 1000 == 0) e.Reset();  // a batch, as the sinks flush
  }
  state.SetItemsProcessed(state.iterations());
  // A nominal size, not one taken from the encoder: 64 bytes is the line from "cpu_user" up to
  // "value=0.4375", without the time stamp and the line end.
  state.SetBytesProcessed(state.iterations() * 64);
}
BENCHMARK(BM_EncoderLine);

void BM_EncoderLineMixedFields(benchmark::State& state) {
  lineprotocol::Encoder e;
  int64_t lines = 0;
  for (auto _ : state) {
    e.StartLine("nfs_stats");
    e.AddTag("hostname", "node0815");
    e.AddTag("type", "node");
    // One field of each type, since each is written differently: 123456789i, 987654321u, a plain
    // decimal number and a quoted string.
    e.AddFieldInt("read", 123456789);
    e.AddFieldUint("write", 987654321);
    e.AddFieldFloat("ratio", 1234.5678);
    e.AddFieldString("state", "ok");
    e.EndLine(kT);
    if (++lines % 1000 == 0) e.Reset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncoderLineMixedFields);

// The InfluxDB and HTTP sinks' line for one record, with one meta value
// ("unit") written as a tag among the record's own.
void BM_EncodeRecordLine(benchmark::State& state) {
  auto m = orvmetric::New("cpu_user",
                          orvmetric::TagMap{{"hostname", "node0815"}, {"type", "hwthread"}, {"type-id", "17"}},
                          orvmetric::MetaMap{{"unit", "percent"}, {"source", "cpustat"}},
                          orvmetric::FieldMap{{"value", orvmetric::FieldValue(0.4375)}}, kT)
               .value;
  // Only the keys listed here are taken from the meta data, so "unit" ends up in the line and
  // "source" does not.
  const std::vector<std::string> metaKeys = {"unit"};
  // Kept outside the loop so that its storage can be reused from one record to the next.
  std::vector<std::pair<std::string_view, std::string_view>> scratch;
  lineprotocol::Encoder e;
  int64_t lines = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sinks::EncodeRecordLine(e, *m, metaKeys, scratch));
    if (++lines % 1000 == 0) e.Reset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRecordLine);

std::string sampleBody(size_t lines) {
  lineprotocol::Encoder e;
  for (size_t i = 0; i < lines; ++i) {
    e.StartLine(i % 3 == 0 ? "cpu_user" : i % 3 == 1 ? "mem_used" : "net_bytes_in");
    e.AddTag("hostname", "node0815");
    e.AddTag("type", i % 3 == 0 ? "hwthread" : "node");
    if (i % 3 == 0) e.AddTag("type-id", std::to_string(i % 64));
    e.AddFieldFloat("value", static_cast<double>(i) * 0.37);
    if (i % 3 == 2) e.AddFieldInt("packets", static_cast<int64_t>(i) * 11);
    e.EndLine(orvcore::FromUnixNano(1700000000000000000LL + static_cast<int64_t>(i)));
  }
  // Builds a string of its own, because the encoder and its buffer end with this function.
  return std::string(e.Bytes());
}

// The receivers' walk over a body: every part of every line.
void BM_Decoder(benchmark::State& state) {
  const std::string body = sampleBody(10000);
  for (auto _ : state) {
    lineprotocol::Decoder d(body);
    size_t n = 0;
    while (d.Next()) {
      std::string_view m, k, v;
      lineprotocol::Value val;
      orvcore::Time t;
      (void)d.Measurement(m);
      // An empty key marks the end of the tags. The fields are walked the same way next, and the
      // time stamp is asked for last, in the order in which the parts stand in the line. Adding up
      // sizes in n gives the results a use, so the compiler cannot drop the work.
      for ((void)d.NextTag(k, v); !k.empty(); (void)d.NextTag(k, v)) n += v.size();
      for ((void)d.NextField(k, val); !k.empty(); (void)d.NextField(k, val)) ++n;
      (void)d.Time(lineprotocol::Precision::Nanosecond, orvcore::Time{}, t);
      n += m.size();
    }
    benchmark::DoNotOptimize(n);
  }
  // The factor must match the line count passed to sampleBody above.
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_Decoder);

void BM_DecoderStream(benchmark::State& state) {
  const std::string body = sampleBody(10000);
  for (auto _ : state) {
    // Reset for each iteration, so every decoder streams the body from its start. The callback
    // holds it by reference, which is why it is declared before the decoder.
    size_t off = 0;
    // Hands out at most cap bytes per call and returns 0 once the body is used up, which signals
    // the end. With 100 bytes left and a cap of 4096 it returns 100, then 0.
    lineprotocol::Decoder d([&](char* buf, size_t cap) {
      size_t k = std::min(cap, body.size() - off);
      std::memcpy(buf, body.data() + off, k);
      off += k;
      return k;
    });
    size_t n = 0;
    while (d.Next()) {
      std::string_view m, k, v;
      lineprotocol::Value val;
      orvcore::Time t;
      (void)d.Measurement(m);
      for ((void)d.NextTag(k, v); !k.empty(); (void)d.NextTag(k, v)) n += v.size();
      for ((void)d.NextField(k, val); !k.empty(); (void)d.NextField(k, val)) ++n;
      (void)d.Time(lineprotocol::Precision::Nanosecond, orvcore::Time{}, t);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecoderStream);

void BM_RecordEncoder(benchmark::State& state) {
  std::string out;
  // The encoder writes into a string owned by the caller, so the string is declared first and
  // outlives it. Emptying it every 1000 lines stands in for a flush.
  lineprotocol::RecordEncoder e(&out);
  e.SetPrecision(lineprotocol::Precision::Second);
  // The sample line is under 100 bytes, so this limit is configured but not reached.
  e.SetMaxLineBytes(1024);
  orvmetric::Point p;
  p.measurement = "cpu_user";
  p.tags = {{"hostname", "node0815"}, {"type", "hwthread"}, {"type-id", "17"}};
  p.fields = {{"value", 0.4375}};
  p.time = kT;
  int64_t lines = 0;
  for (auto _ : state) {
    (void)e.Encode(p);
    if (++lines % 1000 == 0) out.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordEncoder);

// The NATS sink's step per record: a record as the router hands it over,
// with one meta value written as a tag.
void BM_RecordEncoderFromRecord(benchmark::State& state) {
  std::string out;
  lineprotocol::RecordEncoder e(&out);
  e.SetPrecision(lineprotocol::Precision::Second);
  e.SetMaxLineBytes(1024);
  auto [m, err] = orvmetric::New("cpu_user", {{"hostname", "node0815"}, {"type", "hwthread"}, {"type-id", "17"}},
                                 {{"unit", "Percent"}, {"source", "CpustatCollector"}},
                                 {{"value", orvmetric::FieldValue(0.4375)}}, kT);
  // Names the meta keys to write as tags; "source" is not among them and stays out of the line.
  const orvmetric::MetaAsTags unitAsTag{{"unit", true}};
  int64_t lines = 0;
  for (auto _ : state) {
    (void)e.Encode(*m, unitAsTag);
    if (++lines % 1000 == 0) out.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordEncoderFromRecord);

}  // namespace
