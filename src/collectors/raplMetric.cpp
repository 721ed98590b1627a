/*
 * Derives average power in watts from the energy counters that the Linux powercap tree keeps for
 * RAPL zones and their sub-zones. Init finds the zones, drops the excluded ones and stores a first
 * counter value with its time in zones_. Each Read takes the difference to the stored value,
 * divides it by the elapsed time and stores the new value as the next starting point, so a record
 * covers the span since the last successful reading.
 */
#include "collectors/raplMetric.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvCore/compilerWarnings.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

constexpr const char* kBase = "/sys/devices/virtual/powercap/intel-rapl";
constexpr const char* kZoneName = "intel-rapl";

// Result of reading one zone directory; the numbers count only if usable is set.
struct ZoneReading {
  std::string name;
  std::string energyFile;
  int64_t energy = 0;
  support::ReadTime ts;
  int64_t range = 0;
  bool usable = false;
};

ZoneReading readZone(const std::string& dir, const support::Clock& now, std::string& buf) {
  ZoneReading z;
  bool haveName = false, haveEnergy = false, haveRange = false;
  if (hostfs::ReadNode(dir + "/name", buf)) {
    z.name = std::string(orvcore::TrimSpace(buf));
    haveName = true;
  }
  z.energyFile = dir + "/energy_uj";
  if (hostfs::ReadNode(z.energyFile, buf)) {
    // Taken right after the counter is read, so that the time belongs to that value.
    z.ts = now();
    haveEnergy = !orvcore::ParseInt64(orvcore::TrimSpace(buf), 10, z.energy);
  }
  if (hostfs::ReadNode(dir + "/max_energy_range_uj", buf))
    haveRange = !orvcore::ParseInt64(orvcore::TrimSpace(buf), 10, z.range);
  // The range is required too, because Read needs it to correct a counter wrap.
  z.usable = haveName && haveEnergy && haveRange;
  return z;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

orvcore::Error RAPLCollector::Init(const std::string& rawConfig) {
  if (init) return {};
  name = "RAPLCollector";
  parallel = true;
  meta = {{"source", name}, {"group", "energy"}, {"unit", "Watt"}};
  config = Config{};
  zones_.clear();
  orvconfig::Binder b;
  b.StringList("exclude_device_by_id", config.excludeDeviceById);
  b.StringList("exclude_device_by_name", config.excludeDeviceByName);
  if (orvcore::Error err = b.BindText(rawConfig, "config")) {
    orvlogger::ComponentError(name, "Error reading config:", err.message());
    return err;
  }

  ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
  const std::string zonePrefix = std::string(kBase) + "/" + kZoneName + ":";
  ORV_GCC12_STRING_FALSE_POSITIVE_END
  std::vector<std::string> zonePaths;
  orvcore::Error gerr = hostfs::Glob(zonePrefix + "*", zonePaths);
  if (gerr || zonePaths.empty()) return orvcore::Error::Unavailable(fmt::format("unable to find any zones under {}", kBase));

  std::string buf;
  std::vector<std::string> subPaths;
  for (const std::string& zonePath : zonePaths) {
    // What follows the prefix is the id: "intel-rapl:0" gives "0". Its sub-zone "intel-rapl:0:1"
    // gets the id "0:1" below, the form exclude_device_by_id expects.
    const std::string zoneId = zonePath.substr(zonePrefix.size());
    ZoneReading z = readZone(zonePath, now_, buf);
    if (z.usable && !contains(config.excludeDeviceById, zoneId) && !contains(config.excludeDeviceByName, z.name)) {
      zones_.push_back({{{"id", zoneId}, {"zone_name", z.name}}, z.energyFile, z.energy, z.ts, z.range});
    }
    // Sub-zones count on their own: an excluded package may keep its dram.
    const std::string subPrefix = zonePath + "/" + kZoneName + ":" + zoneId + ":";
    // A failed search only means no sub-zones for this zone.
    if (hostfs::Glob(subPrefix + "*", subPaths)) continue;
    for (const std::string& subPath : subPaths) {
      const std::string subId = subPath.substr(subPrefix.size());
      ZoneReading s = readZone(subPath, now_, buf);
      const std::string id = zoneId + ":" + subId;
      // The parent's name must be known, since it becomes a tag; its energy and range need not be
      // readable.
      if (!zoneId.empty() && !z.name.empty() && s.usable && !contains(config.excludeDeviceById, id) &&
          !contains(config.excludeDeviceByName, s.name)) {
        zones_.push_back(
            {{{"id", id}, {"zone_name", z.name}, {"sub_zone_name", s.name}}, s.energyFile, s.energy, s.ts, s.range});
      }
    }
  }
  if (zones_.empty()) return orvcore::Error(fmt::format("no running average power limit (RAPL) device found in {}", kBase));
  orvlogger::ComponentDebug(name, "initialized", zones_.size(),
                            "zones with running average power limit (RAPL) monitoring attributes");
  init = true;
  return {};
}

void RAPLCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  orvmetric::FieldMap fields;
  for (RAPLZoneInfo& z : zones_) {
    // On a failed read or parse the old starting point stays, so the next record averages over the
    // longer span.
    if (!hostfs::ReadNode(z.energyFilepath, buf_)) continue;
    const support::ReadTime now = now_();
    int64_t e = 0;
    if (orvcore::ParseInt64(orvcore::TrimSpace(buf_), 10, e)) continue;
    int64_t dEnergy = e - z.energy;
    // The counter restarts after reaching its range. With range 1000, going from 900 to 50 gives
    // -850, corrected to 150.
    if (dEnergy < 0) dEnergy += z.maxEnergyRange;
    // The span comes from the monotonic clock, so that a step of the wall
    // clock (NTP at boot) does not turn into a wrong power.
    const int64_t dMicros =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.mono - z.energyTimestamp.mono).count() / 1000;
    // Two readings within one microsecond leave no span to average over: no
    // record rather than an infinite power, and the next reading starts here.
    if (dMicros > 0) {
      // Microjoules per microsecond are watts: 30000000 over 2000000 is 15.
      fields.set("value", orvmetric::FieldValue(static_cast<double>(dEnergy) / static_cast<double>(dMicros)));
      Send(out, "rapl_average_power", z.tags, meta, fields, now.wall);
    }
    // Value and time must be replaced together, or the next difference would not match its span.
    z.energy = e;
    z.energyTimestamp = now;
  }
}

}  // namespace collectors
