#include "pkg/prometheus/seriesMapping.h"

#include <algorithm>

#include "pkg/orvCore/textform.h"

namespace prometheus {

namespace {

constexpr std::string_view kNameLabel = "__name__";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool allowed(char c, bool label) { return isAlpha(c) || isDigit(c) || (!label && c == ':'); }

// leading: s starts the name, so a digit there needs a '_' before it.
bool appendSanitized(std::string_view s, bool label, bool leading, std::string& out) {
  bool changed = false;
  if (leading && !s.empty() && isDigit(s[0])) {
    out.push_back('_');
    changed = true;
  }
  const size_t start = out.size();
  out.append(s);
  for (size_t i = start; i < out.size(); ++i) {
    if (!allowed(out[i], label)) {
      out[i] = '_';
      changed = true;
    }
  }
  return changed;
}

bool endsWithSuffix(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name[name.size() - suffix.size() - 1] == '_' &&
         name.substr(name.size() - suffix.size()) == suffix;
}

// Floor division: a time before 1970 still lands in the millisecond it is in.
int64_t unixMillis(orvcore::Time t) {
  const int64_t ns = orvcore::UnixNano(t);
  return ns >= 0 ? ns / 1000000 : -((-ns + 999999) / 1000000);
}

}  // namespace

bool IsValidMetricName(std::string_view s) {
  if (s.empty() || !(isAlpha(s[0]) || s[0] == ':')) return false;
  for (char c : s)
    if (!allowed(c, false)) return false;
  return true;
}

bool IsValidLabelName(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s)
    if (!allowed(c, true)) return false;
  return true;
}

bool AppendSanitized(std::string_view s, bool label, std::string& out) {
  return appendSanitized(s, label, true, out);
}

std::string_view UnitSuffix(std::string_view unit) {
  // The unit texts the router writes (its short forms) and their long
  // forms, for the base units only: a prefixed unit (MB, ms, MHz) would
  // need its values scaled to fit a base-unit name, and the other sinks
  // send them as they are.
  struct Entry {
    std::string_view unit, suffix;
  };
  static constexpr Entry kTable[] = {
      {"B", "bytes"},          {"byte", "bytes"},       {"bytes", "bytes"},     {"Bytes", "bytes"},
      {"s", "seconds"},        {"sec", "seconds"},      {"seconds", "seconds"}, {"Seconds", "seconds"},
      {"degC", "celsius"},     {"°C", "celsius"},       {"DegreeC", "celsius"}, {"celsius", "celsius"},
      {"W", "watts"},          {"Watts", "watts"},      {"watts", "watts"},     {"J", "joules"},
      {"Joules", "joules"},    {"joules", "joules"},    {"Hz", "hertz"},        {"Hertz", "hertz"},
      {"hertz", "hertz"},      {"B/s", "bytes_per_second"}, {"bytes/s", "bytes_per_second"},
  };
  if (unit.empty() || unit.size() > 8) return {};
  for (const Entry& e : kTable)
    if (e.unit == unit) return e.suffix;
  return {};
}

SeriesMapper::SeriesMapper(MappingOptions o) : opts_(std::move(o)) {
  for (auto& [name, value] : opts_.extraLabels) {
    std::string clean;
    appendSanitized(name, true, true, clean);
    name = std::move(clean);
  }
}

void SeriesMapper::addLabel(std::string_view name, std::string_view value, uint32_t rank, bool counted) {
  // An empty value is the same as no label to Prometheus.
  if (value.empty()) return;
  // Label values are UTF-8 in Prometheus' data model; the stores take other
  // bytes but then answer queries with text their own clients cannot read.
  if (!orvcore::IsValidUTF8(value)) {
    if (counted) ++counts_.labelsRefused;
    return;
  }
  PendingLabel p{0, name.size(), name.data(), value, rank, counted};
  std::string_view clean = name;
  if (!IsValidLabelName(name)) {
    p.src = nullptr;
    p.nameOff = labelText_.size();
    if (appendSanitized(name, true, true, labelText_)) ++counts_.renamed;
    p.nameLen = labelText_.size() - p.nameOff;
    clean = std::string_view(labelText_).substr(p.nameOff, p.nameLen);
  }
  // "__" names are Prometheus' own ("__name__" among them).
  if (clean.empty() || clean.starts_with("__")) {
    if (counted) ++counts_.labelsRefused;
    if (!p.src) labelText_.resize(p.nameOff);
    return;
  }
  pending_.push_back(p);
}

const MappedRecord& SeriesMapper::Map(const orvmetric::OrvMetric& m) {
  pending_.clear();
  labelText_.clear();
  out_.labels.clear();
  out_.series.clear();

  uint32_t rank = 0;
  for (const auto& [k, v] : m.Tags()) addLabel(k, v, rank++, true);
  for (const auto& k : opts_.metaLabels)
    if (const std::string* v = m.FindMeta(k)) addLabel(k, *v, rank++, true);
  std::string_view suffix;
  if (const std::string* unit = m.FindMeta("unit"); unit && !unit->empty()) {
    // Records of one source carry one unit: the last answer mostly holds.
    if (*unit != lastUnit_) {
      lastUnit_.assign(*unit);
      lastSuffix_ = UnitSuffix(*unit);
    }
    suffix = lastSuffix_;
    // A tag or a listed meta key named "unit" says it already.
    if (suffix.empty()) addLabel("unit", *unit, rank++, false);
  }
  for (const auto& [k, v] : opts_.extraLabels) addLabel(k, v, rank++, false);

  // Names are complete now: labelText_ no longer moves.
  auto nameOf = [this](const PendingLabel& p) {
    return p.src ? std::string_view(p.src, p.nameLen) : std::string_view(labelText_).substr(p.nameOff, p.nameLen);
  };
  // Byte order, then precedence; names mostly differ in their first byte,
  // which decides without a call.
  auto less = [&](const PendingLabel& a, const PendingLabel& b) {
    const std::string_view an = nameOf(a), bn = nameOf(b);
    if (!an.empty() && !bn.empty() && an[0] != bn[0])
      return static_cast<unsigned char>(an[0]) < static_cast<unsigned char>(bn[0]);
    const int c = an.compare(bn);
    return c != 0 ? c < 0 : a.rank < b.rank;
  };
  // The tags come sorted; mostly only the few meta labels are out of place.
  if (pending_.size() > 1 && !std::is_sorted(pending_.begin(), pending_.end(), less))
    std::sort(pending_.begin(), pending_.end(), less);
  for (const PendingLabel& p : pending_) {
    const std::string_view n = nameOf(p);
    if (!out_.labels.empty() && out_.labels.back().name == n) {
      if (p.counted) ++counts_.labelClashes;
      continue;
    }
    out_.labels.push_back(Label{n, p.value});
  }
  out_.namePos = static_cast<size_t>(
      std::lower_bound(out_.labels.begin(), out_.labels.end(), kNameLabel,
                       [](const Label& l, std::string_view n) { return l.name < n; }) -
      out_.labels.begin());

  // Series names, back to back in nameText_; views are made at the end.
  nameText_.clear();
  nameSpans_.clear();
  altered_.clear();
  baseName_.clear();
  const bool baseChanged = appendSanitized(m.Name(), false, true, baseName_);
  const int64_t ms = unixMillis(m.Time());
  size_t alteredSoFar = 0;
  for (const auto& [field, value] : m.Fields()) {
    double d = 0;
    if (std::holds_alternative<std::string>(value)) {
      ++counts_.textFields;
      continue;
    }
    if (!orvmetric::AsFloat64(value, d)) continue;
    const size_t off = nameText_.size();
    nameText_.append(baseName_);
    bool changed = baseChanged;
    if (field != "value") {
      if (nameText_.size() > off) nameText_.push_back('_');
      changed |= appendSanitized(field, false, nameText_.size() == off, nameText_);
    }
    bool altered = changed;
    if (!suffix.empty()) {
      if (endsWithSuffix(std::string_view(nameText_).substr(off), suffix)) {
        altered = true;
      } else {
        if (nameText_.size() > off) nameText_.push_back('_');
        nameText_.append(suffix);
      }
    }
    if (nameText_.size() == off) {
      nameText_.push_back('_');
      altered = changed = true;
    }
    const std::string_view name = std::string_view(nameText_).substr(off);
    // Two fields can only meet in one name when at least one of them was
    // changed on the way.
    bool clash = false;
    if (altered || alteredSoFar > 0) {
      for (size_t i = 0; i < nameSpans_.size() && !clash; ++i) {
        if (!altered && !altered_[i]) continue;
        clash = std::string_view(nameText_).substr(nameSpans_[i].first, nameSpans_[i].second) == name;
      }
    }
    if (clash) {
      ++counts_.nameClashes;
      nameText_.resize(off);
      continue;
    }
    if (changed) ++counts_.renamed;
    alteredSoFar += altered;
    nameSpans_.emplace_back(off, name.size());
    altered_.push_back(altered);
    out_.series.push_back(Series{{}, d, ms});
  }
  for (size_t i = 0; i < out_.series.size(); ++i)
    out_.series[i].name = std::string_view(nameText_).substr(nameSpans_[i].first, nameSpans_[i].second);
  return out_;
}

}  // namespace prometheus
