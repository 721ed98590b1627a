#pragma once
// The older per-key readers, kept for the one reader that still uses them
// (the HTTP receiver, whose reader moves to orvconfig::Binder with its
// rewrite). Each is one binding of the binder, with its texts; new code uses
// pkg/orvCore/configBinder.h.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/orvCore/configBinder.h"

namespace orvjson {

using json = orvconfig::json;

// The value under key in an object, exact match first, then case-insensitive.
const json* Find(const json& obj, std::string_view key);

// Parses text into a JSON value; the error carries the parser's message.
inline orv::Error Parse(std::string_view text, json& out) { return orvconfig::Parse(text, out); }

// Leave out untouched and return success when the key is absent; return an
// error naming the key when the value has the wrong kind.
orv::Error GetString(const json& obj, std::string_view key, std::string& out);
orv::Error GetBool(const json& obj, std::string_view key, bool& out);
orv::Error GetInt(const json& obj, std::string_view key, int64_t& out);
orv::Error GetFloat(const json& obj, std::string_view key, double& out);
orv::Error GetStringList(const json& obj, std::string_view key, std::vector<std::string>& out);
orv::Error GetDuration(const json& obj, std::string_view key, orv::Duration& out);

}  // namespace orvjson
