/*
 * Reports the data and packet counters of each InfiniBand port that has an address. Init finds the
 * ports, checks that their counter files are readable and prepares names, units and tags, so that
 * Read only has to read, scale and send. Between readings the state is lastTimestamp_ and, when
 * rates are on, the lastState of each counter. Init fails if no port remains, and Read does
 * nothing until it has succeeded.
 */
#include "collectors/infinibandMetric.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

constexpr std::string_view kPortPattern = "/sys/class/infiniband/*/ports/*";

// The unit holds after scaling. The two flags choose the per-port sum a counter joins in Read,
// bytes or packets; no entry sets both.
struct CounterDef {
  const char* name;
  const char* file;
  int64_t scale;
  const char* unit;
  bool addToIBTotal;
  bool addToIBTotalPkgs;
};
// The data counters count units of four octets; the scale turns them into bytes.
constexpr std::array<CounterDef, 4> kCounters{{
    {"ib_recv", "port_rcv_data", 4, "bytes", true, false},
    {"ib_xmit", "port_xmit_data", 4, "bytes", true, false},
    {"ib_recv_pkts", "port_rcv_packets", 1, "packets", false, true},
    {"ib_xmit_pkts", "port_xmit_packets", 1, "packets", false, true},
}};

// Keeps empty parts, so a leading slash yields an empty first part that counts in the indexes. The
// parts are views into p, which must outlive them.
std::vector<std::string_view> splitSlash(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t s = p.find('/', start);
    parts.push_back(p.substr(start, s == std::string_view::npos ? std::string_view::npos : s - start));
    if (s == std::string_view::npos) break;
    start = s + 1;
  }
  return parts;
}

// Wrapping arithmetic: counters near the 64-bit limit must not overflow
// into undefined behaviour.
inline int64_t wrapMul(int64_t a, int64_t b) {
  // Unsigned arithmetic is modulo 2^64: a counter of 2^62 times 4 comes out as 0.
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
inline int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

orvcore::Error InfinibandCollector::Init(const std::string& rawConfig) {
  if (init) return {};
  name = "InfinibandCollector";
  parallel = true;
  meta = {{"group", "Network"}, {"source", name}};
  config_ = InfinibandCollectorConfig{};
  info_.clear();
  lastTimestamp_ = clock_();

  orvconfig::Binder b;
  b.StringList("exclude_devices", config_.exclude_devices).Bool("send_abs_values", config_.send_abs_values);
  b.Bool("send_total_values", config_.send_total_values).Bool("send_derived_values", config_.send_derived_values);
  orvcore::Error err = b.BindText(rawConfig, support::kConfigWhat);
  if (err) return err;

  const std::string shownPattern = hostfs::Path(kPortPattern);
  std::vector<std::string> portDirs;
  if (orvcore::Error gerr = hostfs::Glob(kPortPattern, portDirs))
    return orvcore::Error::Unavailable(fmt::format("unable to glob files with pattern {}: {}", shownPattern, gerr.message()));
  if (portDirs.empty()) return orvcore::Error::Unavailable(fmt::format("unable to find any directories with pattern {}", shownPattern));

  std::string lid;
  for (const std::string& dir : portDirs) {
    // A port whose lid cannot be read is passed over silently, unlike an unreadable counter file
    // below, which fails the whole Init.
    if (!hostfs::ReadNode(dir + "/lid", lid)) continue;
    std::string_view id = orvcore::TrimSpace(lid);
    // A port without an assigned address carries no traffic worth reporting.
    if (id == "0x0") continue;
    // "/sys/class/infiniband/mlx5_0/ports/1" splits into seven parts, the first one empty, which
    // puts the device at index 4 and the port at index 6.
    std::vector<std::string_view> parts = splitSlash(dir);
    if (parts.size() < 7) continue;
    std::string device(parts[4]);
    std::string port(parts[6]);
    // Compares the whole device name, so an exclusion covers all ports of that device.
    if (std::find(config_.exclude_devices.begin(), config_.exclude_devices.end(), device) !=
        config_.exclude_devices.end())
      continue;

    InfinibandCollectorInfo p;
    p.LID = std::string(id);
    p.device = device;
    p.port = port;
    for (size_t i = 0; i < kCounters.size(); ++i) {
      const CounterDef& c = kCounters[i];
      // Entry i here belongs to entry i of kCounters. The array holds four, so a longer table
      // needs a longer array as well.
      InfinibandCollectorMetric& m = p.portCounterFiles[i];
      m.name = c.name;
      m.path = dir + "/counters/" + c.file;
      m.unit = c.unit;
      m.scale = c.scale;
      m.addToIBTotal = c.addToIBTotal;
      m.addToIBTotalPkgs = c.addToIBTotalPkgs;
      m.currentState = 0;
      // Init does not read the counters, so the first rate can come only with the second reading.
      m.lastState = -1;
      m.rateName = m.name + "_bw";
      m.rateUnit = m.unit + "/sec";
      if (!hostfs::Readable(m.path)) {
        // Saved first, since clearing the list and building the message may change errno.
        int e = errno;
        info_.clear();
        return orvcore::Error::Unavailable(fmt::format("unable to access {}: {}", hostfs::Path(m.path), orvcore::ErrnoText(e)));
      }
    }
    p.tagSet = {{"type", "node"}, {"device", p.device}, {"port", p.port}, {"lid", p.LID}};
    info_.push_back(std::move(p));
  }

  if (info_.empty()) return orvcore::Error::Unavailable("found no IB devices");
  init = true;
  return {};
}

void InfinibandCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  const support::ReadTime now = clock_();
  const double dt = support::SecondsBetween(lastTimestamp_, now);
  lastTimestamp_ = now;

  // One copy serves all records of the reading, so the unit has to be set before each Send or the
  // previous record's unit would stay.
  orvmetric::MetaMap m = meta;
  for (InfinibandCollectorInfo& p : info_) {
    int64_t bytes = 0, pkts = 0;
    for (InfinibandCollectorMetric& c : p.portCounterFiles) {
      if (!hostfs::ReadNode(c.path, buf_)) {
        const int e = errno;  // before anything else can change it
        const std::string shown = hostfs::Path(c.path);
        orvlogger::ComponentError(name, fmt::format("Read(): Failed to read from file '{}': {}", shown,
                                                    orvcore::OsError("open", shown, e).message()));
        continue;
      }
      std::string_view text = orvcore::TrimSpace(buf_);
      int64_t v = 0;
      if (orvcore::Error perr = orvcore::ParseInt64(text, 10, v)) {
        orvlogger::ComponentError(name, fmt::format("Read(): Failed to convert Infininiband metrice {}='{}' to int64: {}",
                                                    c.name, text, perr.message()));
        continue;
      }
      // A port_rcv_data of 1000 becomes 4000 bytes; packet counters have scale 1 and stay as read.
      c.currentState = wrapMul(v, c.scale);
      if (config_.send_abs_values) {
        m.set("unit", c.unit);
        Send(out, c.name, p.tagSet, m, {{"value", orvmetric::Value(c.currentState)}}, now.wall);
      }
      if (config_.send_derived_values) {
        // Besides the first reading, this skips the rate after a scaled value that wrapped below
        // zero.
        if (c.lastState >= 0) {
          // From 4000 to 12000 bytes in 10 s gives 800 bytes/sec.
          double rate = static_cast<double>(wrapSub(c.currentState, c.lastState)) / dt;
          m.set("unit", c.rateUnit);
          Send(out, c.rateName, p.tagSet, m, {{"value", orvmetric::Value(rate)}}, now.wall);
        }
        c.lastState = c.currentState;
      }
      // The totals add the counters themselves, not their growth: 4000 bytes received and 1000
      // sent give 5000.
      if (config_.send_total_values) {
        if (c.addToIBTotal) bytes = wrapAdd(bytes, c.currentState);
        else if (c.addToIBTotalPkgs) pkts = wrapAdd(pkts, c.currentState);
      }
    }
    if (config_.send_total_values) {
      m.set("unit", "bytes");
      Send(out, "ib_total", p.tagSet, m, {{"value", orvmetric::Value(bytes)}}, now.wall);
      m.set("unit", "packets");
      Send(out, "ib_total_pkts", p.tagSet, m, {{"value", orvmetric::Value(pkts)}}, now.wall);
    }
  }
}

}  // namespace collectors
