// Fuzz target for the parse of ipmi-sensors' output lines.
//
// Any line gives a record or nothing; a record always carries the tags
// "type", "hostname" and a non-empty "name", the meta "unit" and a finite
// "value", and names one of the receiver's metrics.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "receivers/ipmiSensorsParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const receivers::IPMIReceiverClientConfig config = [] {
    receivers::IPMIReceiverClientConfig c;
    c.IPMI2HostMapping = {{"node01-bmc", "node01"}, {"127.0.0.1:623", "sim"}, {"", "empty"}};
    c.isExcluded = {"current"};
    return c;
  }();
  static const std::set<std::string, std::less<>> metrics = {"power",     "voltage",  "temperature",
                                                            "fan_speed", "air_flow", "utilization"};
  receivers::IpmiSensorsParser parser("IPMIReceiver(fuzz)", config);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Several lines per input: the parser is fed line by line as the receiver does.
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    auto m = parser.Parse(line);
    if (!m) continue;
    if (!metrics.count(m->Name())) std::abort();
    auto [name, hasName] = m->GetTag("name");
    if (!hasName || name.empty()) std::abort();
    if (!m->GetTag("hostname").second || !m->GetTag("type").second || !m->GetMeta("unit").second) std::abort();
    auto [v, hasValue] = m->GetField("value");
    const double* d = std::get_if<double>(&v);
    if (!hasValue || !d || !std::isfinite(*d)) std::abort();
  }
  return 0;
}
