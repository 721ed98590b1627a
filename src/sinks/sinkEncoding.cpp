#include "sinks/sinkEncoding.h"

#include <algorithm>

namespace sinks {

namespace {

// Byte order; keys mostly differ in their first byte, which decides
// without a call.
bool keyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

}  // namespace

orvcore::Error EncodeRecordLine(lineprotocol::Encoder& encoder, const orvmetric::OrvMetric& m,
                            const std::vector<std::string>& metaKeys,
                            std::vector<std::pair<std::string_view, std::string_view>>& scratch) {
  encoder.StartLine(m.Name());
  // The tags are sorted already; only the few meta values that become tags
  // are sorted, then merged in. A meta key equal to a tag key is written
  // twice, which the encoder refuses as out of order, as before.
  scratch.clear();
  for (const auto& k : metaKeys) {
    if (const std::string* v = m.FindMeta(k)) scratch.emplace_back(k, *v);
  }
  if (scratch.size() > 1) {
    std::sort(scratch.begin(), scratch.end(), [](const auto& a, const auto& b) { return keyLess(a.first, b.first); });
  }
  if (scratch.empty()) {
    for (const auto& [k, v] : m.Tags()) encoder.AddTag(k, v);
  } else {
    auto meta = scratch.cbegin();
    for (const auto& [k, v] : m.Tags()) {
      for (; meta != scratch.cend() && keyLess(meta->first, k); ++meta) encoder.AddTag(meta->first, meta->second);
      encoder.AddTag(k, v);
    }
    for (; meta != scratch.cend(); ++meta) encoder.AddTag(meta->first, meta->second);
  }
  for (const auto& [k, v] : m.Fields()) encoder.AddField(k, v);
  encoder.EndLine(m.Time());
  scratch.clear();
  if (encoder.Err()) {
    std::string msg = encoder.Err().message();
    encoder.ClearErr();
    return orvcore::Error("Encoding failed: " + msg);
  }
  return {};
}

}  // namespace sinks
