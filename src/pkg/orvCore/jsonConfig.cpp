/*
 * Each getter builds a temporary binder with a single binding, a key tied to the caller's
 * variable, runs it at once against the object and returns the binder's error unchanged.
 */
#include "pkg/orvCore/jsonConfig.h"

namespace orvjson {

// A binder without bindings is enough here: the lookup takes both the object and the key as
// arguments.
const json* Find(const json& obj, std::string_view key) { return orvconfig::Binder().Find(obj, key); }

orv::Error GetString(const json& obj, std::string_view key, std::string& out) {
  return orvconfig::Binder().String(key, out).Bind(obj);
}
orv::Error GetBool(const json& obj, std::string_view key, bool& out) {
  return orvconfig::Binder().Bool(key, out).Bind(obj);
}
orv::Error GetInt(const json& obj, std::string_view key, int64_t& out) {
  return orvconfig::Binder().Int(key, out).Bind(obj);
}
orv::Error GetFloat(const json& obj, std::string_view key, double& out) {
  return orvconfig::Binder().Float(key, out).Bind(obj);
}
orv::Error GetStringList(const json& obj, std::string_view key, std::vector<std::string>& out) {
  return orvconfig::Binder().StringList(key, out).Bind(obj);
}
orv::Error GetDuration(const json& obj, std::string_view key, orv::Duration& out) {
  return orvconfig::Binder().Duration(key, out).Bind(obj);
}

}  // namespace orvjson
