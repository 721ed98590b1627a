#pragma once
// The central configuration's own checks, shared by start-up, the
// configuration check and a reload.

#include <string>
#include <vector>

#include "orvmetricd.h"
#include "pkg/orvConfig/configJson.h"

namespace orvmetricd {

// The central file's own checks, in start-up order, with an entry for each
// failure; parses the durations into rc. With all false the first failure
// ends them (start-up), with all true every one is reported (-check).
bool checkCentral(RuntimeConfig& rc, bool all);

// The central settings a running daemon cannot take over: the ticker, the
// status endpoint and the managers are built from them at start.
std::vector<std::string> changedCentralKeys(const CentralConfigFile& a, const CentralConfigFile& b);

// The four files the central configuration names. The daemon reads and
// parses each once and hands the router and the managers the parsed value.
enum class ConfigPart { kRouter, kSinks, kCollectors, kReceivers };

// Reads the file of part at path into out (receivers keep the file's order:
// they are made and started in it). A file that cannot be read or parsed
// gets the error entry its component writes for its configuration (unless
// report is false), and the error is returned.
orvcore::Error ReadConfigPart(ConfigPart part, const std::string& path, orvconfig::json& out, bool report = true);
orvcore::Error ReadConfigPart(ConfigPart part, const std::string& path, orvconfig::ordered_json& out,
                          bool report = true);

// The same for the file's text read already (a reload), without an entry.
orvcore::Error ParseConfigPart(ConfigPart part, const std::string& path, const std::string& text, orvconfig::json& out);
orvcore::Error ParseConfigPart(ConfigPart part, const std::string& path, const std::string& text,
                           orvconfig::ordered_json& out);

}  // namespace orvmetricd
