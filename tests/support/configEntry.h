#pragma once
// A component's entry of a configuration file, written as JSON text in a
// test and parsed as the daemon hands it to the component.

#include <string_view>

#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"

namespace support {

// Blank text is no entry (null). Text that is no JSON throws the parser's
// exception, which fails the test that wrote it.
inline orvconfig::json Entry(std::string_view text) {
  if (orvcore::TrimSpace(text).empty()) return nullptr;
  return orvconfig::json::parse(text);
}

}  // namespace support
