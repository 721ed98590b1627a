#include "sinks/gangliaCommon.h"

#include <fmt/format.h>

#include <variant>

#include "pkg/orvCore/textform.h"

namespace sinks {

// Each row gives name, type, slope, Tmax and unit. Names are the ones after renaming, so a row
// called "net_bytes_in" would not be found. Slope "zero" marks values that stay constant, "both"
// those that may rise and fall.
const std::vector<GangliaMetricGroup> CommonGangliaMetrics = {
    {"memory",
     {
         {"mem_total", "float", "zero", 1200, "KB"},
         {"swap_total", "float", "zero", 1200, "KB"},
         {"mem_free", "float", "both", 180, "KB"},
         {"mem_shared", "float", "both", 180, "KB"},
         {"mem_buffers", "float", "both", 180, "KB"},
         {"mem_cached", "float", "both", 180, "KB"},
         {"swap_free", "float", "both", 180, "KB"},
         {"mem_sreclaimable", "float", "both", 180, "KB"},
         {"mem_slab", "float", "both", 180, "KB"},
     }},
    {"cpu",
     {
         {"cpu_num", "uint32", "zero", 1200, "CPUs"},
         {"cpu_speed", "uint32", "zero", 1200, "MHz"},
         {"cpu_user", "float", "both", 90, "%"},
         {"cpu_nice", "float", "both", 90, "%"},
         {"cpu_system", "float", "both", 90, "%"},
         {"cpu_idle", "float", "both", 3800, "%"},
         {"cpu_aidle", "float", "both", 90, "%"},
         {"cpu_wio", "float", "both", 90, "%"},
         {"cpu_intr", "float", "both", 90, "%"},
         {"cpu_sintr", "float", "both", 90, "%"},
         {"cpu_steal", "float", "both", 90, "%"},
         {"cpu_guest", "float", "both", 90, "%"},
         {"cpu_gnice", "float", "both", 90, "%"},
     }},
    {"load",
     {
         {"load_one", "float", "both", 70, ""},
         {"load_five", "float", "both", 325, ""},
         {"load_fifteen", "float", "both", 950, ""},
     }},
    {"disk",
     {
         {"disk_total", "double", "both", 1200, "GB"},
         {"disk_free", "double", "both", 180, "GB"},
         {"part_max_used", "float", "both", 180, "%"},
     }},
    {"network",
     {
         {"bytes_out", "float", "both", 300, "bytes/sec"},
         {"bytes_in", "float", "both", 300, "bytes/sec"},
         {"pkts_in", "float", "both", 300, "packets/sec"},
         {"pkts_out", "float", "both", 300, "packets/sec"},
     }},
    {"process",
     {
         {"proc_run", "uint32", "both", 950, ""},
         {"proc_total", "uint32", "both", 950, ""},
     }},
    {"system",
     {
         {"boottime", "uint32", "zero", 1200, "s"},
         {"sys_clock", "uint32", "zero", 1200, "s"},
         {"machine_type", "string", "zero", 1200, ""},
         {"os_name", "string", "zero", 1200, ""},
         {"os_release", "string", "zero", 1200, ""},
         {"mtu", "uint32", "both", 1200, ""},
     }},
};

// Matches whole names only: "cpu_iowait" becomes "cpu_wio", while "cpu_iowait_max" passes
// unchanged.
std::string GangliaMetricRename(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> renames[] = {
      {"net_bytes_in", "bytes_in"}, {"net_bytes_out", "bytes_out"}, {"net_pkts_in", "pkts_in"},
      {"net_pkts_out", "pkts_out"}, {"cpu_iowait", "cpu_wio"},
  };
  for (const auto& [from, to] : renames)
    if (name == from) return std::string(to);
  return std::string(name);
}

// Makes names distinct per hardware unit or device. The type and type-id tags win over device, but
// only when both are present; a type without an id falls through to the device tag.
std::string GangliaMetricName(const orvmetric::OrvMetric& m) {
  const std::string& name = m.Name();
  const std::string* type = m.FindTag("type");
  const std::string* typeId = m.FindTag("type-id");
  if (type && typeId) {
    // The test for an empty type matters: an empty text is found at every position, and the loop
    // below would never advance.
    if (!type->empty() && name.find(*type) != std::string::npos) {
      std::string out;
      std::string with = *type + *typeId;
      size_t pos = 0;
      // Puts the id behind each occurrence of the type: "cpu_user" with type "cpu" and id "3"
      // becomes "cpu3_user". The search runs over the original name and continues after the hit,
      // so inserted text is not scanned again.
      for (size_t hit; (hit = name.find(*type, pos)) != std::string::npos; pos = hit + type->size()) {
        out.append(name, pos, hit - pos);
        out += with;
      }
      out.append(name, pos, std::string::npos);
      return out;
    }
    // The name does not mention the type, so it goes in front: "clock" with type "socket" and id
    // "0" becomes "socket0_clock".
    return *type + *typeId + "_" + name;
  }
  // Here the tag goes behind the name: "disk_free" with device "sda1" becomes "disk_free_sda1".
  if (const std::string* device = m.FindTag("device")) return name + "_" + *device;
  return name;
}

namespace {

using orvmetric::FieldValue;

// Linear search over all groups; the first match wins. The group is set only on a hit and, like
// the returned row, refers to the table itself.
const GangliaMetric* findCommon(std::string_view name, std::string_view& group) {
  for (const auto& g : CommonGangliaMetrics)
    for (const auto& row : g.Metrics)
      if (row.Name == name) {
        group = g.Name;
        return &row;
      }
  return nullptr;
}

// Integers in decimal, floats with six decimals, texts unchanged; the
// empty text for any other kind.
std::string valueText(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          // 0.5 becomes "0.500000". Float32 is widened first, so both kinds share one format.
          return fmt::format("{:.6f}", static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, orvmetric::PlainInt> || std::is_same_v<T, orvmetric::PlainUint>) {
          // These two kinds wrap their number in a struct, so the number is taken out before
          // formatting.
          return fmt::format("{}", x.v);
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::monostate>) {
          // Has to stand before the general branch, which would print a bool as "true" or "false".
          return std::string();
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

// Names the Ganglia type for metrics outside the common table. Signedness decides for integers,
// not width: Int and Int64 both give "int32".
std::string_view typeOf(const FieldValue& v) {
  switch (orvmetric::KindOf(v)) {
    case orvmetric::ValueKind::String: return "string";
    case orvmetric::ValueKind::Int:
    case orvmetric::ValueKind::Int32:
    case orvmetric::ValueKind::Int64: return "int32";
    case orvmetric::ValueKind::Uint:
    case orvmetric::ValueKind::Uint32:
    case orvmetric::ValueKind::Uint64: return "uint32";
    case orvmetric::ValueKind::Float32: return "float";
    case orvmetric::ValueKind::Float64: return "double";
    default: return "invalid";
  }
}

}  // namespace

orvcore::Error GetGangliaConfig(const orvmetric::OrvMetric& m, GangliaMetricConfig& out) {
  const std::string* oldname = m.FindMeta("oldname");
  out.Name = GangliaMetricRename(oldname ? *oldname : m.Name());
  const FieldValue* v = m.FindField("value");
  if (!v || std::holds_alternative<std::monostate>(*v))
    return orvcore::Error("metric " + orvcore::Quote(m.Name()) + " (Ganglia name " + orvcore::Quote(out.Name) +
                      ") has no 'value' field");
  std::string_view group;
  if (const GangliaMetric* row = findCommon(out.Name, group)) {
    out.Type = row->Type;
    out.Slope = row->Slope;
    out.Tmax = row->Tmax;
    out.Unit = row->Unit;
    out.Group = group;
    out.Value = valueText(*v);
    return {};
  }
  const std::string* g = m.FindMeta("group");
  const std::string* u = m.FindMeta("unit");
  out.Group = g ? *g : std::string();
  out.Unit = u ? *u : std::string();
  out.Slope = "both";
  out.Tmax = 300;
  out.Type = typeOf(*v);
  out.Value = out.Type == "invalid" ? std::string() : valueText(*v);
  return {};
}

}  // namespace sinks
