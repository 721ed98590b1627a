#pragma once
// The parsed form of a configuration file and of each of its entries, as
// the daemon hands it to the router, the managers and every component.
// Declared without the JSON library's full header, so that an interface can
// name it cheaply; a source that reads the value includes configBinder.h.

#include <nlohmann/json_fwd.hpp>

namespace orvconfig {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

}  // namespace orvconfig
