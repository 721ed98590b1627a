// Fuzz target for the line protocol decoder.
//
// Besides not crashing, two properties are checked on every input:
// - the decoder over a stream (in chunks sized by the first input byte)
//   yields exactly what the decoder over the whole buffer yields;
// - every decoded line that the streaming encoder accepts reads back to the
//   same metric, so escaping and number forms agree between both sides.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/lineprotocol/decoder.h"
#include "pkg/lineprotocol/encoder.h"

namespace {

struct Decoded {
  std::vector<lineprotocol::Metric> metrics;
  std::string err;
};

Decoded walk(lineprotocol::Decoder& d) {
  Decoded out;
  while (d.Next()) {
    lineprotocol::Metric m;
    std::string_view name;
    if (auto e = d.Measurement(name)) {
      out.err = e.message();
      return out;
    }
    m.name.assign(name);
    for (;;) {
      std::string_view k, v;
      if (auto e = d.NextTag(k, v)) {
        out.err = e.message();
        return out;
      }
      if (k.empty()) break;
      m.tags.emplace_back(std::string(k), std::string(v));
    }
    for (;;) {
      std::string_view k;
      lineprotocol::Value v;
      if (auto e = d.NextField(k, v)) {
        out.err = e.message();
        return out;
      }
      if (k.empty()) break;
      m.fields.emplace_back(std::string(k), v.ToFieldValue());
    }
    if (auto e = d.Time(lineprotocol::Precision::Nanosecond, orvcore::Time{}, m.time)) {
      out.err = e.message();
      return out;
    }
    out.metrics.push_back(std::move(m));
  }
  if (d.Err()) out.err = d.Err().message();
  return out;
}

bool sameValue(const orvmetric::FieldValue& a, const orvmetric::FieldValue& b) {
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    double y = std::get<double>(b);
    return std::memcmp(x, &y, sizeof y) == 0;
  }
  return a == b;
}

bool sameMetric(const lineprotocol::Metric& a, const lineprotocol::Metric& b) {
  if (a.name != b.name || a.tags != b.tags || a.time != b.time || a.fields.size() != b.fields.size()) return false;
  for (size_t i = 0; i < a.fields.size(); ++i) {
    if (a.fields[i].first != b.fields[i].first || !sameValue(a.fields[i].second, b.fields[i].second)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 17;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  lineprotocol::Decoder whole(input);
  Decoded a = walk(whole);

  size_t off = 0;
  lineprotocol::Decoder stream([&](char* buf, size_t n) -> size_t {
    size_t k = std::min({n, step, input.size() - off});
    std::memcpy(buf, input.data() + off, k);
    off += k;
    return k;
  });
  Decoded b = walk(stream);
  if (a.err != b.err || a.metrics.size() != b.metrics.size()) std::abort();
  for (size_t i = 0; i < a.metrics.size(); ++i) {
    if (!sameMetric(a.metrics[i], b.metrics[i])) std::abort();
  }

  // Pushed in pieces of the same size, each piece freed once its lines are
  // taken: the same metrics and the same error.
  lineprotocol::Decoder pushed;
  Decoded p;
  for (size_t at = 0; p.err.empty();) {
    const bool last = at + step >= input.size();
    {
      std::string piece = at < input.size() ? input.substr(at, step) : "";
      pushed.Push(piece);
      if (last) pushed.Finish();
      Decoded part = walk(pushed);
      for (auto& m : part.metrics) p.metrics.push_back(std::move(m));
      p.err = part.err;
    }
    if (last) break;
    at += step;
  }
  if (a.err != p.err || a.metrics.size() != p.metrics.size()) std::abort();
  for (size_t i = 0; i < a.metrics.size(); ++i) {
    if (!sameMetric(a.metrics[i], p.metrics[i])) std::abort();
  }

  for (const auto& m : a.metrics) {
    lineprotocol::Encoder e;
    e.StartLine(m.name);
    for (const auto& [k, v] : m.tags) e.AddTag(k, v);
    for (const auto& [k, v] : m.fields) e.AddField(k, v);
    e.EndLine(m.time);
    if (e.Err()) continue;  // not every decodable line is encodable (order, controls)
    const std::string text(e.Bytes());
    lineprotocol::Decoder again(text);
    Decoded c = walk(again);
    if (!c.err.empty() || c.metrics.size() != 1 || !sameMetric(c.metrics[0], m)) std::abort();
  }
  return 0;
}
