#pragma once
// Strict reading of one sink entry, shared by every sink constructor. Include
// only from sources: it brings in the JSON header.
//
// A sink refuses an entry holding a key it does not know. Typical use in a
// constructor:
//
//   defaultSinkConfig common;
//   orv::Error err = ReadSinkConfig(name_, raw, {"output_file"}, common,
//       [&](const orvjson::json& j) { return orvjson::GetString(j, "output_file", config.output_file); });
//   if (err) return {nullptr, err};

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/jsonConfig.h"
#include "sinks/metricSink.h"

namespace sinks {

// An empty raw block leaves everything at its defaults and succeeds.
// Otherwise raw must be one JSON object whose keys are "type",
// "meta_as_tags" and ownKeys only (matched exactly or without regard to
// case); the common keys are read into common and readOwn reads the sink's
// own ones. Any failure (syntax, unknown key, wrong kind) is written as the
// error entry "Error reading config:", message, under the component
// displayName, and returned.
orv::Error ReadSinkConfig(std::string_view displayName, const std::string& raw,
                          std::initializer_list<std::string_view> ownKeys, defaultSinkConfig& common,
                          const std::function<orv::Error(const orvjson::json&)>& readOwn);

}  // namespace sinks
