// Fuzz target for the parsers of Redfish documents.
//
// Every parser takes any text: it fails with a message or gives values; the
// one-pass check before the parse must refuse whatever would nest deeper or
// hold more values than the bounds (the parser would otherwise build it), so
// memory stays bounded for every input within kMaxBody. Readings are finite
// or NaN (a number beyond range), never infinite.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/redfishClient/redfishClient.h"

namespace {
void reading(float f) {
  if (std::isinf(f)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > redfishclient::kMaxBody) return 0;  // never parsed: the transfer ends first
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  redfishclient::Thermal th;
  if (!redfishclient::ParseThermal(body, th)) {
    for (const auto& t : th.Temperatures) reading(t.ReadingCelsius);
    for (const auto& f : th.Fans) reading(f.Reading);
  }
  redfishclient::Power pw;
  if (!redfishclient::ParsePower(body, pw))
    for (const auto& p : pw.PowerControls) {
      reading(p.PowerConsumedWatts);
      reading(p.AverageConsumedWatts);
      reading(p.IntervalInMin);
    }
  redfishclient::Chassis ch;
  (void)redfishclient::ParseChassis(body, ch);
  redfishclient::Processor pr;
  (void)redfishclient::ParseProcessor(body, pr);
  redfishclient::ProcessorMetrics pm;
  if (!redfishclient::ParseProcessorMetrics(body, pm)) {
    reading(pm.ConsumedPowerWatt);
    reading(pm.TemperatureCelsius);
  }
  std::vector<std::string> members;
  if (!redfishclient::ParseMembers(body, members) && members.size() > redfishclient::kMaxValues) std::abort();
  return 0;
}
