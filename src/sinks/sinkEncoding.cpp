#include "sinks/sinkEncoding.h"

#include <algorithm>

namespace sinks {

orv::Error EncodeRecordLine(lineprotocol::Encoder& encoder, const orvmetric::OrvMetric& m,
                            const std::vector<std::string>& metaKeys,
                            std::vector<std::pair<std::string_view, std::string_view>>& scratch) {
  encoder.StartLine(m.Name());
  scratch.clear();
  for (const auto& [k, v] : m.Tags()) scratch.emplace_back(k, v);
  for (const auto& k : metaKeys) {
    if (const std::string* v = m.FindMeta(k)) scratch.emplace_back(k, *v);
  }
  std::sort(scratch.begin(), scratch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : scratch) encoder.AddTag(k, v);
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
