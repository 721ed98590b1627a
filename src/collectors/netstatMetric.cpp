#include "collectors/netstatMetric.h"

#include <algorithm>
#include <cerrno>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

constexpr std::string_view kNetDev = "/proc/net/dev";

struct ColumnDef {
  const char* name;
  size_t index;
  const char* unit;
  const char* rateUnit;
};
constexpr std::array<ColumnDef, 4> kColumns{{
    {"net_bytes_in", 1, "bytes", "bytes/sec"},
    {"net_pkts_in", 2, "packets", "packets/sec"},
    {"net_bytes_out", 9, "bytes", "bytes/sec"},
    {"net_pkts_out", 10, "packets", "packets/sec"},
}};

// Splits an interface line at its first ':'. The kernel prints the received
// bytes right after the colon without a blank once they need more than
// eight digits ("eth0:123456789 ..."), so the colon, not white space, ends
// the name. Returns false for lines without a colon (the headers).
bool splitInterfaceLine(std::string_view line, std::string_view& name, std::string_view& counters) {
  size_t c = line.find(':');
  if (c == std::string_view::npos) return false;
  name = orv::TrimSpace(line.substr(0, c));
  counters = line.substr(c + 1);
  return true;
}

}  // namespace

orv::Error NetstatCollector::Init(const orvconfig::json& entry) {
  name = "NetstatCollector";
  parallel = true;
  lastTimestamp = clock_();
  config = NetstatCollectorConfig{};
  matches.clear();

  orvconfig::Binder b;
  b.StringList("include_devices", config.include_devices).Bool("send_abs_values", config.send_abs_values);
  b.Bool("send_derived_values", config.send_derived_values);
  orv::Error err = b.Bind(entry, support::kConfigWhat);
  if (err) {
    orvlogger::ComponentError(name, "Error reading config:", err.message());
    return err;
  }

  if (!file_.Read(kNetDev, buf_)) {
    const int e = errno;  // before anything else can change it
    std::string msg = orv::OsError("open", hostfs::Path(kNetDev), e).message();
    orvlogger::ComponentError(name, msg);
    return orv::Error(msg);
  }

  orv::ForEachLine(buf_, [&](std::string_view line) {
    std::string_view dev, counters;
    if (!splitInterfaceLine(line, dev, counters)) return;
    if (std::find(config.include_devices.begin(), config.include_devices.end(), dev) ==
        config.include_devices.end())
      return;
    orvmetric::TagMap tags{{"type", "node"}, {"stype", "network"}, {"stype-id", std::string(dev)}};
    std::array<NetstatCollectorMetric, 4> ms;
    for (size_t i = 0; i < kColumns.size(); ++i) {
      const ColumnDef& c = kColumns[i];
      ms[i].name = c.name;
      ms[i].index = c.index;
      ms[i].tags = tags;
      ms[i].meta = SharedMeta({{"group", "Network"}, {"unit", c.unit}, {"source", name}});
      ms[i].meta_rates = SharedMeta({{"group", "Network"}, {"unit", c.rateUnit}, {"source", name}});
      ms[i].lastValue = -1;
      ms[i].rateName = ms[i].name + "_bw";
    }
    matches.insert_or_assign(std::string(dev), std::move(ms));
  });

  if (matches.empty()) return orv::Error::Unavailable("no devices to collector metrics found");
  init = true;
  return {};
}

void NetstatCollector::Read(orv::Duration, const MetricChan& out) {
  if (!init) return;
  // The time base moves on before the file is opened, also when that fails:
  // the next rate then covers the time since this attempt.
  const support::ReadTime now = clock_();
  const double dt = support::SecondsBetween(lastTimestamp, now);
  lastTimestamp = now;

  if (!file_.Read(kNetDev, buf_)) {
    const int e = errno;  // before anything else can change it
    orvlogger::ComponentError(name, orv::OsError("open", hostfs::Path(kNetDev), e).message());
    return;
  }

  orv::ForEachLine(buf_, [&](std::string_view line) {
    std::string_view dev, counters;
    if (!splitInterfaceLine(line, dev, counters)) return;
    auto it = matches.find(dev);
    if (it == matches.end()) return;
    support::SplitFields(counters, fields_);
    for (NetstatCollectorMetric& m : it->second) {
      // A short line lacks the column like an unreadable one: skipped.
      if (m.index == 0 || m.index > fields_.size()) continue;
      int64_t n = 0;
      if (orv::ParseInt64(fields_[m.index - 1], 10, n)) continue;
      if (config.send_abs_values) {
        fieldMap_.set("value", orvmetric::Value(n));
        Send(out, m.name, m.tags, m.meta, fieldMap_, now.wall);
      }
      if (config.send_derived_values) {
        if (m.lastValue >= 0) {
          double rate = static_cast<double>(n - m.lastValue) / dt;
          fieldMap_.set("value", orvmetric::Value(rate));
          Send(out, m.rateName, m.tags, m.meta_rates, fieldMap_, now.wall);
        }
        m.lastValue = n;
      }
    }
  });
}

}  // namespace collectors
