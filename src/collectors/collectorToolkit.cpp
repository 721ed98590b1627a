#include "collectors/collectorToolkit.h"

#include "pkg/orvCore/jsonConfig.h"
#include "pkg/orvCore/numparse.h"

namespace collectors::support {

ReadTime SystemNow() { return ReadTime{orv::Now(), std::chrono::steady_clock::now()}; }

void SplitFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  orv::ForEachField(line, [&](std::string_view f) { out.push_back(f); });
}

orv::Error ParseConfigObject(std::string_view raw, nlohmann::json& out) {
  if (orv::TrimSpace(raw).empty()) {
    out = nlohmann::json::object();
    return {};
  }
  if (auto e = orvjson::Parse(raw, out)) return e;
  if (out.is_null()) {
    out = nlohmann::json::object();
    return {};
  }
  if (!out.is_object())
    return orv::Error(std::string("json: cannot unmarshal ") + out.type_name() + " into collector configuration");
  return {};
}

}  // namespace collectors::support
