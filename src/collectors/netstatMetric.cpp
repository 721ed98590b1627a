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
  name = orvcore::TrimSpace(line.substr(0, c));
  counters = line.substr(c + 1);
  return true;
}

}  // namespace

orvcore::Error NetstatCollector::Init(const std::string& rawConfig) {
  name = "NetstatCollector";
  parallel = true;
  lastTimestamp_ = clock_();
  config_ = NetstatCollectorConfig{};
  matches_.clear();

  orvconfig::Binder b;
  b.StringList("include_devices", config_.include_devices).Bool("send_abs_values", config_.send_abs_values);
  b.Bool("send_derived_values", config_.send_derived_values);
  orvcore::Error err = b.BindText(rawConfig, support::kConfigWhat);
  if (err) {
    orvlogger::ComponentError(name, "Error reading config:", err.message());
    return err;
  }

  if (!file_.Read(kNetDev, buf_)) {
    const int e = errno;  // before anything else can change it
    std::string msg = orvcore::OsError("open", hostfs::Path(kNetDev), e).message();
    orvlogger::ComponentError(name, msg);
    return orvcore::Error(msg);
  }

  orvcore::ForEachLine(buf_, [&](std::string_view line) {
    std::string_view dev, counters;
    if (!splitInterfaceLine(line, dev, counters)) return;
    if (std::find(config_.include_devices.begin(), config_.include_devices.end(), dev) ==
        config_.include_devices.end())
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
    matches_.insert_or_assign(std::string(dev), std::move(ms));
  });

  if (matches_.empty()) return orvcore::Error::Unavailable("no devices to collector metrics found");
  init = true;
  return {};
}

void NetstatCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  // The time base moves on before the file is opened, also when that fails:
  // the next rate then covers the time since this attempt.
  const support::ReadTime now = clock_();
  const double dt = support::SecondsBetween(lastTimestamp_, now);
  lastTimestamp_ = now;

  if (!file_.Read(kNetDev, buf_)) {
    const int e = errno;  // before anything else can change it
    orvlogger::ComponentError(name, orvcore::OsError("open", hostfs::Path(kNetDev), e).message());
    return;
  }

  orvcore::ForEachLine(buf_, [&](std::string_view line) {
    std::string_view dev, counters;
    if (!splitInterfaceLine(line, dev, counters)) return;
    auto it = matches_.find(dev);
    if (it == matches_.end()) return;
    support::SplitFields(counters, fields_);
    for (NetstatCollectorMetric& m : it->second) {
      // A short line lacks the column like an unreadable one: skipped.
      if (m.index == 0 || m.index > fields_.size()) continue;
      int64_t n = 0;
      if (orvcore::ParseInt64(fields_[m.index - 1], 10, n)) continue;
      if (config_.send_abs_values) {
        fieldMap_.set("value", orvmetric::Value(n));
        Send(out, m.name, m.tags, m.meta, fieldMap_, now.wall);
      }
      if (config_.send_derived_values) {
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
