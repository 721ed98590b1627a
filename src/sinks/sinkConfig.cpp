#include "sinks/sinkConfig.h"

#include <vector>

#include "pkg/orvLogger/orvLogger.h"

namespace sinks {

namespace {

orv::Error parseStrict(const std::string& raw, std::initializer_list<std::string_view> ownKeys,
                       defaultSinkConfig& common, const std::function<orv::Error(const orvjson::json&)>& readOwn) {
  orvjson::json j;
  if (auto err = orvjson::Parse(raw, j)) return err;
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return orv::Error(std::string("json: cannot unmarshal ") + j.type_name() + " into a sink configuration object");
  }
  std::vector<std::string_view> known = {"type", "meta_as_tags"};
  known.insert(known.end(), ownKeys.begin(), ownKeys.end());
  if (auto err = orvjson::CheckKnownKeys(j, known)) return err;
  if (auto err = orvjson::GetString(j, "type", common.type)) return err;
  if (auto err = orvjson::GetStringList(j, "meta_as_tags", common.meta_as_tags)) return err;
  if (readOwn) return readOwn(j);
  return {};
}

}  // namespace

orv::Error ReadSinkConfig(std::string_view displayName, const std::string& raw,
                          std::initializer_list<std::string_view> ownKeys, defaultSinkConfig& common,
                          const std::function<orv::Error(const orvjson::json&)>& readOwn) {
  if (raw.empty()) return {};
  orv::Error err = parseStrict(raw, ownKeys, common, readOwn);
  if (err) orvlogger::ComponentError(displayName, "Error reading config:", err.message());
  return err;
}

}  // namespace sinks
