/*
 * Reads JSON under limits of size and depth and copies the fields of an object into variables the
 * caller registered by key. The registration calls append bindings that point at those variables;
 * Bind then checks for unknown keys, stores the values in the order of registration, reads the
 * secret files and last tests the required keys. The first error ends the run, so variables stored
 * before it keep their new values. The state of the secrets is shared between the readers of their
 * two keys, readSecrets and missing, and is reset at the start of a run.
 */
#include "pkg/orvConfig/configBinder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "pkg/orvCore/checkMode.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvCore/posix.h"
#include "pkg/orvCore/textform.h"

namespace orvconfig {

namespace {

// Folds only the letters A to Z, whatever the locale; other bytes, those of UTF-8 sequences
// included, must be equal.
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

// what is the JSON type name or, for a refused unsigned number, the value itself.
orvcore::Error wrongKindText(std::string_view what, std::string_view key, std::string_view type) {
  std::string m = "json: cannot unmarshal ";
  m += what;
  m += " into field \"";
  m += key;
  m += "\" of type ";
  m += type;
  return orvcore::Error(std::move(m));
}

orvcore::Error wrongKind(const json& v, std::string_view key, std::string_view type) {
  return wrongKindText(v.type_name(), key, type);
}

orvcore::Error depthError(std::string_view where) {
  std::string m(where);
  if (!m.empty()) m += ": ";
  m += "nested deeper than ";
  m += std::to_string(kMaxDepth);
  m += " levels";
  return orvcore::Error(std::move(m));
}

template <class J>
orvcore::Error parseText(const std::string& text, J& out, bool firstValueOnly) {
  try {
    // The stream operator stops after one value and leaves the text behind it unread, while parse
    // refuses anything but white space there.
    if (firstValueOnly) {
      std::istringstream in(text);
      in >> out;
    } else {
      out = J::parse(text);
    }
  } catch (const nlohmann::json::exception& e) {
    // Both json types throw this same exception class, so one handler turns the failures of either
    // into an Error.
    return orvcore::Error(e.what());
  }
  return {};
}

// One body for both json types; ordered_json keeps the keys in the order of the file, json sorts
// them.
template <class J>
orvcore::Error readJson(const std::string& path, J& out, ReadOptions opts, bool* openFailed) {
  // Set only for a failed open, so a caller can tell a file it could not open from one with bad
  // content.
  if (openFailed) *openFailed = false;
  std::string text;
  orvcore::Fd fd = orvcore::OpenRead(path);
  if (!fd) {
    if (openFailed) *openFailed = true;
    return orvcore::OsError("open", path, errno);
  }
  const int e = orvcore::ReadAll(fd.get(), text, kMaxFileBytes);
  // EFBIG is reported as the size limit only when text really holds more than the limit; otherwise
  // it goes out as a plain read error.
  if (e == EFBIG && text.size() > kMaxFileBytes)
    return orvcore::Error("read " + path + ": larger than " + orvcore::SizeText(kMaxFileBytes));
  if (e != 0) return orvcore::OsError("read", path, e);
  // Checked on the raw text, before a value exists: copying or dumping a nested json value
  // recurses once per level.
  if (NestingDepth(text) > kMaxDepth) return depthError(path);
  return parseText(text, out, opts.firstValueOnly);
}

}  // namespace

orvcore::Error Parse(std::string_view text, json& out) {
  try {
    // parse throws before the assignment, so out keeps its old value on failure.
    out = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return orvcore::Error(e.what());
  }
  return {};
}

// Counts open brackets in one pass without recursion and without checking the syntax, which is
// left to the parser. The text {"a":[1,"]"]} gives 2, since the bracket inside the string does not
// count. Once the limit is passed it returns at once, so a result above the limit means "too
// deep", not the full depth.
int NestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket must not take the depth below zero, or later opening brackets
        // would be counted too low.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

orvcore::Error ReadJson(const std::string& path, json& out, ReadOptions opts, bool* openFailed) {
  return readJson(path, out, opts, openFailed);
}

orvcore::Error ReadJson(const std::string& path, ordered_json& out, ReadOptions opts, bool* openFailed) {
  return readJson(path, out, opts, openFailed);
}

// Keeps out as an untyped pointer that bindOne casts back according to kind, so each caller must
// pair the kind with the matching type. The variable has to live as long as Bind may be called.
Binder& Binder::add(std::string_view key, Kind kind, void* out) {
  Binding b;
  b.key = std::string(key);
  b.kind = kind;
  b.out = out;
  bindings_.push_back(std::move(b));
  return *this;
}

Binder& Binder::String(std::string_view key, std::string& out) { return add(key, Kind::String, &out); }
Binder& Binder::Bool(std::string_view key, bool& out) { return add(key, Kind::Bool, &out); }
Binder& Binder::Int(std::string_view key, int64_t& out) { return add(key, Kind::Int, &out); }
Binder& Binder::Uint(std::string_view key, uint64_t& out) { return add(key, Kind::Uint, &out); }
Binder& Binder::Float(std::string_view key, double& out) { return add(key, Kind::Float, &out); }
Binder& Binder::StringList(std::string_view key, std::vector<std::string>& out) {
  return add(key, Kind::StringList, &out);
}
Binder& Binder::StringMap(std::string_view key, std::vector<std::pair<std::string, std::string>>& out) {
  return add(key, Kind::StringMapVec, &out);
}
Binder& Binder::StringMap(std::string_view key, std::map<std::string, std::string>& out) {
  return add(key, Kind::StringMapMap, &out);
}
Binder& Binder::Duration(std::string_view key, orvcore::Duration& out) { return add(key, Kind::Duration, &out); }
Binder& Binder::Raw(std::string_view key, json& out) { return add(key, Kind::Raw, &out); }
Binder& Binder::Ignore(std::string_view key) { return add(key, Kind::Ignore, nullptr); }

Binder& Binder::Object(std::string_view key, std::string_view typeName, std::function<orvcore::Error(const json&)> read) {
  // add appends the binding, so back() is the one just made.
  add(key, Kind::Object, nullptr);
  bindings_.back().typeName = std::string(typeName);
  bindings_.back().read = std::move(read);
  return *this;
}

Binder& Binder::ObjectList(std::string_view key, std::string_view listTypeName, std::string_view elementTypeName,
                           std::function<orvcore::Error(const json&)> read) {
  add(key, Kind::ObjectList, nullptr);
  bindings_.back().typeName = std::string(listTypeName);
  bindings_.back().elementTypeName = std::string(elementTypeName);
  bindings_.back().read = std::move(read);
  return *this;
}

Binder& Binder::Custom(std::string_view key, std::function<orvcore::Error(const json&)> read) {
  add(key, Kind::Custom, nullptr);
  bindings_.back().read = std::move(read);
  return *this;
}

Binder& Binder::OptionalString(std::string_view key, std::optional<std::string>& out) {
  // The key is copied because the view may be gone when Bind runs; out is held by reference. Bind
  // skips null, so a null or absent key leaves out as it was.
  return Custom(key, [k = std::string(key), &out](const json& v) {
    if (!v.is_string()) return wrongKind(v, k, "string");
    out = v.get<std::string>();
    return orvcore::Error();
  });
}

// Registers two keys for one secret: for "token" also "token_file", which names a file holding the
// value. Exactly one of out and optOut is set, and it receives the result from either key.
Binder& Binder::addSecret(std::string_view key, std::string* out, std::optional<std::string>* optOut) {
  auto st = std::make_unique<SecretState>();
  // The state is allocated on its own, so sp stays valid in the lambdas and the binding when
  // secrets_ grows.
  SecretState* sp = st.get();
  sp->key = std::string(key);
  sp->fileKey = sp->key + "_file";
  sp->out = out;
  sp->optOut = optOut;
  secrets_.push_back(std::move(st));
  Custom(sp->fileKey, [sp](const json& v) {
    if (!v.is_string()) return wrongKind(v, sp->fileKey, "string");
    // An empty path counts as no file, so sp->file stays unset.
    if (!v.get_ref<const std::string&>().empty()) sp->file = v.get<std::string>();
    return orvcore::Error();
  });
  // The text key last, so that Required after Secret applies to it.
  Custom(sp->key, [sp](const json& v) {
    if (!v.is_string()) return wrongKind(v, sp->key, "string");
    if (sp->out) *sp->out = v.get<std::string>();
    else *sp->optOut = v.get<std::string>();
    // An empty text is stored but does not count as set, so it may stand beside a file key without
    // a conflict.
    sp->valueSet = !v.get_ref<const std::string&>().empty();
    return orvcore::Error();
  });
  // Lets missing see that the secret came from a file although its text key is absent.
  bindings_.back().secret = sp;
  return *this;
}

Binder& Binder::Secret(std::string_view key, std::string& out) { return addSecret(key, &out, nullptr); }
Binder& Binder::Secret(std::string_view key, std::optional<std::string>& out) {
  return addSecret(key, nullptr, &out);
}

// Runs after all fields are bound, because only then is it known which of the two keys were given.
orvcore::Error Binder::readSecrets() const {
  for (const auto& sp : secrets_) {
    if (!sp->file) continue;
    if (sp->valueSet)
      return orvcore::Error("\"" + sp->key + "\" and \"" + sp->fileKey + "\" are both set: use one of them");
    const std::string& path = *sp->file;
    orvcore::Fd fd = orvcore::OpenRead(path);
    if (!fd) return orvcore::Error(sp->fileKey + ": " + orvcore::OsError("open", path, errno).message());
    struct stat st {};
    // Tested on the open descriptor, so the mode belongs to the very file that is read. It only
    // warns; reading goes on.
    if (::fstat(fd.get(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      orvlogger::Warn("secret file " + path + " (\"" + sp->fileKey + "\") is readable by group or others (mode " +
                      mode + "): make it readable by the daemon's user only (chmod 0600)");
    }
    std::string text;
    const int e = orvcore::ReadAll(fd.get(), text, kMaxSecretBytes);
    if (e == EFBIG && text.size() > kMaxSecretBytes)
      return orvcore::Error(sp->fileKey + ": read " + path + ": larger than " + orvcore::SizeText(kMaxSecretBytes));
    if (e != 0) return orvcore::Error(sp->fileKey + ": " + orvcore::OsError("read", path, e).message());
    // Editors and "echo >file" end the file with a line feed that is no
    // part of the secret.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // At most one line ending is cut: "abc\r\n" becomes "abc", while "abc\n\n" keeps its first
    // line feed.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (sp->out) *sp->out = std::move(text);
    else *sp->optOut = std::move(text);
  }
  return {};
}

// Applies to the binding added last, so it must directly follow that call; on a binder without
// bindings it does nothing.
Binder& Binder::Required(std::string message) {
  if (!bindings_.empty()) {
    bindings_.back().required = true;
    bindings_.back().requiredMessage = std::move(message);
  }
  return *this;
}

// An exact match wins over one that differs in case; among several of the latter the first in the
// object's order is taken. The pointer leads into obj and is valid only as long as obj is
// unchanged.
const json* Binder::Find(const json& obj, std::string_view key) const {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  if (keyCase_ == KeyCase::Exact) return nullptr;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (iequal(i.key(), key)) return &*i;
  return nullptr;
}

// Checks the type of v before storing, so a value of the wrong type leaves its variable as it was.
// Bind never passes a null here.
orvcore::Error Binder::bindOne(const Binding& b, const json& v) const {
  const std::string& key = b.key;
  switch (b.kind) {
    case Kind::String:
      if (!v.is_string()) return wrongKind(v, key, "string");
      *static_cast<std::string*>(b.out) = v.get<std::string>();
      return {};
    case Kind::Bool:
      if (!v.is_boolean()) return wrongKind(v, key, "bool");
      *static_cast<bool*>(b.out) = v.get<bool>();
      return {};
    case Kind::Int:
      // Holds for signed and unsigned integers, but 1.0 is parsed as a floating-point number and
      // is refused.
      if (!v.is_number_integer()) return wrongKind(v, key, "int");
      *static_cast<int64_t*>(b.out) = v.get<int64_t>();
      return {};
    case Kind::Uint:
      // The parser stores integers without a minus sign as unsigned, so -3 fails here, and the
      // message shows -3 rather than the type name.
      if (!v.is_number_unsigned()) return wrongKindText(v.dump(), key, "uint");
      *static_cast<uint64_t*>(b.out) = v.get<uint64_t>();
      return {};
    case Kind::Float:
      if (!v.is_number()) return wrongKind(v, key, "float64");
      *static_cast<double*>(b.out) = v.get<double>();
      return {};
    case Kind::StringList: {
      if (!v.is_array()) return wrongKind(v, key, "[]string");
      // Collected on the side, so a wrong element in the middle leaves the old list whole.
      std::vector<std::string> r;
      r.reserve(v.size());
      for (const auto& e : v) {
        if (!e.is_string()) return wrongKind(e, key, "string");
        r.push_back(e.get<std::string>());
      }
      *static_cast<std::vector<std::string>*>(b.out) = std::move(r);
      return {};
    }
    case Kind::StringMapVec:
    case Kind::StringMapMap: {
      if (!v.is_object()) return wrongKind(v, key, "map[string]string");
      std::vector<std::pair<std::string, std::string>> r;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it.value().is_string()) return wrongKind(it.value(), key, "string");
        r.emplace_back(it.key(), it.value().get<std::string>());
      }
      if (b.kind == Kind::StringMapVec) {
        *static_cast<std::vector<std::pair<std::string, std::string>>*>(b.out) = std::move(r);
      } else {
        auto& m = *static_cast<std::map<std::string, std::string>*>(b.out);
        // The new object replaces earlier entries, defaults included; it is not merged with them.
        m.clear();
        for (auto& [k, val] : r) m[k] = std::move(val);
      }
      return {};
    }
    case Kind::Duration: {
      if (!v.is_string()) return wrongKind(v, key, "string");
      const std::string s = v.get<std::string>();
      // An empty text keeps the value the variable already has, for example its default.
      if (s.empty()) return {};
      auto d = orvcore::ParseDuration(s);
      if (!d) return orvcore::Error("time: invalid duration " + orvcore::Quote(s));
      *static_cast<orvcore::Duration*>(b.out) = *d;
      return {};
    }
    case Kind::Raw:
      *static_cast<json*>(b.out) = v;
      return {};
    case Kind::Object:
      if (!v.is_object()) return wrongKind(v, key, b.typeName);
      return b.read(v);
    case Kind::ObjectList:
      if (!v.is_array()) return wrongKind(v, key, b.typeName);
      for (const auto& e : v) {
        // A null element passes and goes to read, which has to cope with it. Elements before a
        // faulty one have already been read by then.
        if (!e.is_null() && !e.is_object()) return wrongKind(e, key, b.elementTypeName);
        if (auto err = b.read(e)) return err;
      }
      return {};
    case Kind::Custom:
      // No type check here: read gets a value of any type but null and must check it.
      return b.read(v);
    case Kind::Ignore:
      return {};
  }
  return {};
}

// Absent, null and the empty string count as missing; false, 0 and an empty list do not.
bool Binder::missing(const Binding& b, const json& obj) const {
  // readSecrets has already read the file by now, so an absent text key is no fault.
  if (b.secret && b.secret->file) return false;
  const json* v = Find(obj, b.key);
  if (!v || v->is_null()) return true;
  return v->is_string() && v->get_ref<const std::string&>().empty();
}

namespace {

// Edit distance without regard to case, for "did you mean".
size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the edit table is enough: before round i, row[j] is the distance from the first i -
  // 1 characters of a to the first j of b. Two swapped letters cost two edits, so "prot" and
  // "port" are 2 apart.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diag keeps the value of the previous row one column to the left, which row[j] overwrites
    // before the next column needs it.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      // The cast matters because tolower is undefined for negative char values other than EOF.
      bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

const std::string* Binder::nearestKey(std::string_view key) const {
  // A suggestion only where a slip of the keyboard explains the key: at most
  // two edits, or a third of a long key.
  const size_t limit = std::max<size_t>(2, key.size() / 3);
  const std::string* best = nullptr;
  // One above the limit, so the strict comparison below admits distances up to the limit: 2 for a
  // key of 5 characters, 4 for one of 12. On a tie the key registered first stays.
  size_t bestDistance = limit + 1;
  for (const Binding& b : bindings_) {
    if (b.kind == Kind::Ignore) continue;
    size_t d = editDistance(key, b.key);
    if (d < bestDistance) {
      bestDistance = d;
      best = &b.key;
    }
  }
  return best;
}

orvcore::Error Binder::Bind(const json& obj, std::string_view what) const {
  // With an empty what, a value that is no object is not refused but handled below like an object
  // without keys.
  if (!obj.is_null() && !obj.is_object() && !what.empty())
    return orvcore::Error(std::string("json: cannot unmarshal ") + obj.type_name() + " into " + std::string(what));
  // Clears what an earlier Bind left, or a file named there would be read again.
  for (const auto& sp : secrets_) {
    sp->valueSet = false;
    sp->file.reset();
  }
  if (!obj.is_object()) {
    for (const Binding& b : bindings_)
      if (b.required) return orvcore::Error(b.requiredMessage);
    return {};
  }
  // Unknown keys that are ignored are noted only in check mode and while a scope is current;
  // otherwise the pass over the keys is skipped.
  const std::string* noteScope = unknown_ == UnknownKeys::Ignore && orvcore::CheckOnly() ? orvcore::CheckKeyScope::Current()
                                                                                     : nullptr;
  if (unknown_ == UnknownKeys::Refuse || noteScope) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      bool known = false;
      for (const Binding& b : bindings_) {
        // Must follow the same rule of case as Find, or a key could be bound and still be reported
        // as unknown.
        if (keyCase_ == KeyCase::Exact ? it.key() == b.key : iequal(it.key(), b.key)) {
          known = true;
          break;
        }
      }
      if (known) continue;
      // Without a scope this point is reached only under Refuse.
      if (!noteScope) return orvcore::Error("json: unknown field \"" + it.key() + "\"");
      std::string note = *noteScope + ": unknown key " + orvcore::Quote(it.key()) + " ignored";
      if (const std::string* near = nearestKey(it.key())) note += " (did you mean " + orvcore::Quote(*near) + "?)";
      orvcore::CheckNote(std::move(note));
    }
  }
  for (const Binding& b : bindings_) {
    const json* v = Find(obj, b.key);
    // null acts like an absent key: the variable keeps its value.
    if (!v || v->is_null()) continue;
    if (auto err = bindOne(b, *v)) return err;
  }
  if (auto err = readSecrets()) return err;
  // Tested last, so a value of the wrong type or an unreadable secret file is reported before a
  // missing key.
  for (const Binding& b : bindings_)
    if (b.required && missing(b, obj)) return orvcore::Error(b.requiredMessage);
  return {};
}

orvcore::Error Binder::BindText(std::string_view text, std::string_view what) const {
  json j;
  // Blank text is bound as null: variables keep their values, and only a required key makes it
  // fail.
  if (orvcore::TrimSpace(text).empty()) return Bind(j);
  // There is no path to name here, so the message goes without a prefix.
  if (NestingDepth(text) > kMaxDepth) return depthError("");
  if (auto err = Parse(text, j)) return err;
  return Bind(j, what);
}

}  // namespace orvconfig
