#include "sinks/sinkEncoding.h"

#include <algorithm>

namespace sinks {

orv::Error EncodeRecordLine(lineprotocol::Encoder& encoder, const orvmetric::OrvMetric& m,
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
    std::sort(scratch.begin(), scratch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  auto meta = scratch.cbegin();
  for (const auto& [k, v] : m.Tags()) {
    for (; meta != scratch.cend() && meta->first < std::string_view(k); ++meta) encoder.AddTag(meta->first, meta->second);
    encoder.AddTag(k, v);
  }
  for (; meta != scratch.cend(); ++meta) encoder.AddTag(meta->first, meta->second);
  for (const auto& [k, v] : m.Fields()) encoder.AddField(k, v);
  encoder.EndLine(m.Time());
  scratch.clear();
  if (encoder.Err()) {
    std::string msg = encoder.Err().message();
    encoder.ClearErr();
    return orv::Error("Encoding failed: " + msg);
  }
  return {};
}

}  // namespace sinks
