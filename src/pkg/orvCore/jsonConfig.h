#pragma once
// Helpers for reading configuration JSON. Include only from sources: the JSON
// header is heavy.
//
// Keys are matched exactly or, failing that, without regard to case.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/textform.h"
#include "pkg/orvCore/timeutil.h"

namespace orvjson {

using json = nlohmann::json;

// The value under key in an object, exact match first, then case-insensitive.
const json* Find(const json& obj, std::string_view key);

// Parses text into a JSON value; the error carries the parser's message.
orv::Error Parse(std::string_view text, json& out);

// Reads the first JSON value of a configuration file (what follows it is
// ignored). The error is the open error ("open PATH: no such file or
// directory", then *openFailed is set) or the parser's message.
orv::Error ReadFirstValue(const std::string& path, json& out, bool* openFailed = nullptr);

// For readers that refuse what they do not know: fails on the first key of
// obj that is none of known (matched exactly or without regard to case, like
// Find), with the message "json: unknown field \"<key>\"".
orv::Error CheckKnownKeys(const json& obj, const std::vector<std::string_view>& known);

// Typed getters: leave out untouched and return success when the key is
// absent; return an error naming the key when the value has the wrong type.
orv::Error GetString(const json& obj, std::string_view key, std::string& out);
orv::Error GetBool(const json& obj, std::string_view key, bool& out);
orv::Error GetInt(const json& obj, std::string_view key, int64_t& out);
orv::Error GetFloat(const json& obj, std::string_view key, double& out);
orv::Error GetStringList(const json& obj, std::string_view key, std::vector<std::string>& out);
// A duration text under key ("10s"); absent leaves out untouched.
orv::Error GetDuration(const json& obj, std::string_view key, orv::Duration& out);

}  // namespace orvjson
