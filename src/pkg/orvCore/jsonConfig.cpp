#include "pkg/orvCore/jsonConfig.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace orvjson {

namespace {
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* typeName(const json& v) { return v.type_name(); }
}  // namespace

const json* Find(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (iequal(i.key(), key)) return &*i;
  return nullptr;
}

orv::Error Parse(std::string_view text, json& out) {
  try {
    out = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return orv::Error(e.what());
  }
  return {};
}

orv::Error CheckKnownKeys(const json& obj, const std::vector<std::string_view>& known) {
  if (!obj.is_object()) return {};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool found = false;
    for (std::string_view k : known) {
      if (iequal(it.key(), k)) {
        found = true;
        break;
      }
    }
    if (!found) return orv::Error("json: unknown field \"" + it.key() + "\"");
  }
  return {};
}

orv::Error ReadFirstValue(const std::string& path, json& out, bool* openFailed) {
  if (openFailed) *openFailed = false;
  std::ifstream f(path);
  if (!f) {
    if (openFailed) *openFailed = true;
    return orv::OsError("open", path, errno);
  }
  std::stringstream ss;
  ss << f.rdbuf();
  try {
    ss >> out;
  } catch (const json::exception& e) {
    return orv::Error(e.what());
  }
  return {};
}

orv::Error GetString(const json& obj, std::string_view key, std::string& out) {
  const json* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string())
    return orv::Error("json: cannot unmarshal " + std::string(typeName(*v)) + " into field \"" + std::string(key) +
                      "\" of type string");
  out = v->get<std::string>();
  return {};
}

orv::Error GetBool(const json& obj, std::string_view key, bool& out) {
  const json* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean())
    return orv::Error("json: cannot unmarshal " + std::string(typeName(*v)) + " into field \"" + std::string(key) +
                      "\" of type bool");
  out = v->get<bool>();
  return {};
}

orv::Error GetInt(const json& obj, std::string_view key, int64_t& out) {
  const json* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number_integer())
    return orv::Error("json: cannot unmarshal " + std::string(typeName(*v)) + " into field \"" + std::string(key) +
                      "\" of type int");
  out = v->get<int64_t>();
  return {};
}

orv::Error GetFloat(const json& obj, std::string_view key, double& out) {
  const json* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number())
    return orv::Error("json: cannot unmarshal " + std::string(typeName(*v)) + " into field \"" + std::string(key) +
                      "\" of type float64");
  out = v->get<double>();
  return {};
}

orv::Error GetStringList(const json& obj, std::string_view key, std::vector<std::string>& out) {
  const json* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array())
    return orv::Error("json: cannot unmarshal " + std::string(typeName(*v)) + " into field \"" + std::string(key) +
                      "\" of type []string");
  std::vector<std::string> r;
  for (const auto& e : *v) {
    if (!e.is_string())
      return orv::Error("json: cannot unmarshal " + std::string(typeName(e)) + " into field \"" + std::string(key) +
                        "\" of type string");
    r.push_back(e.get<std::string>());
  }
  out = std::move(r);
  return {};
}

orv::Error GetDuration(const json& obj, std::string_view key, orv::Duration& out) {
  std::string s;
  if (auto e = GetString(obj, key, s)) return e;
  if (s.empty()) return {};
  auto d = orv::ParseDuration(s);
  if (!d) return orv::Error("time: invalid duration " + orv::Quote(s));
  out = *d;
  return {};
}

}  // namespace orvjson
