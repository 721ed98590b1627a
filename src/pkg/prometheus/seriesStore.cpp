#include "pkg/prometheus/seriesStore.h"

#include <cstring>
#include <utility>

#include "pkg/orvCore/textform.h"

namespace prometheus {

namespace {

constexpr std::string_view kOwnPrefix = "orvmetricd_";

// A 64-bit hash of texts fed one after the other; each text is closed by
// its length, so ("ab","c") and ("a","bc") differ.
class Hasher {
 public:
  void add(std::string_view s) {
    const char* p = s.data();
    const size_t size = s.size();
    // The tail is read with whole loads (overlapping the bytes before it,
    // or two halves for short texts): a load of a word assembled byte by
    // byte just before would stall on the store.
    uint64_t tail;
    if (size >= 8) {
      size_t n = size;
      for (; n > 8; n -= 8, p += 8) mix(load64(p));
      tail = load64(p + n - 8);
    } else if (size >= 4) {
      tail = static_cast<uint64_t>(load32(p)) << 32 | load32(p + size - 4);
    } else if (size > 0) {
      const auto b = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
      tail = b(0) << 16 | b(size >> 1) << 8 | b(size - 1);
    } else {
      tail = 0;
    }
    mix(tail ^ (static_cast<uint64_t>(size) << 56));
  }
  uint64_t value() const {
    uint64_t h = h_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }

 private:
  static uint64_t load64(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  static uint32_t load32(const char* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  void mix(uint64_t w) {
    h_ ^= w * 0x9e3779b97f4a7c15ULL;
    h_ = (h_ << 27 | h_ >> 37) * 0xc2b2ae3d27d4eb4fULL;
  }
  uint64_t h_ = 0x243f6a8885a308d3ULL;
};

// Equal bytes, compared inline with whole loads: the texts are short and a
// call per text would cost more than the comparison.
bool sameBytes(const char* a, const char* b, size_t n) {
  uint64_t x, y;
  if (n >= 8) {
    for (; n > 8; n -= 8, a += 8, b += 8) {
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  uint32_t u, v;
  if (n >= 4) {
    std::memcpy(&u, a, 4);
    std::memcpy(&v, b, 4);
    if (u != v) return false;
    std::memcpy(&u, a + n - 4, 4);
    std::memcpy(&v, b + n - 4, 4);
    return u == v;
  }
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

std::string_view unitOf(const orvmetric::OrvMetric& m) {
  const std::string* u = m.FindMeta("unit");
  return u ? std::string_view(*u) : std::string_view();
}

// Over the texts that tell records of one name apart; the tag and field
// keys are left to the comparison (Shape::matches): they rarely differ
// where the rest is the same, and each text hashed costs a round.
uint64_t shapeHash(const orvmetric::OrvMetric& m, std::string_view unit) {
  Hasher h;
  h.add(m.Name());
  for (const auto& [k, v] : m.Tags()) h.add(v);
  h.add(unit);
  return h.value() ^ (m.Tags().size() << 8 | m.Fields().size());
}

// Where a series came from: the same record name, field, tags and unit
// always give the same series; anything else that gives it is a clash.
uint64_t originHash(const orvmetric::OrvMetric& m, std::string_view field) {
  Hasher h;
  h.add(m.Name());
  h.add(field);
  for (const auto& [k, v] : m.Tags()) {
    h.add(k);
    h.add(v);
  }
  h.add(unitOf(m));
  return h.value();
}

void appendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

}  // namespace

struct SeriesStore::Entry {
  std::string key;  // "name{label=\"value\",...}" as exposed
  uint64_t origin = 0;
  Family* family = nullptr;
  size_t index = 0;  // in family->members
  uint32_t refs = 0;  // shapes that feed it
  std::atomic<double> value{0};
};

struct SeriesStore::Family {
  std::string name;
  std::vector<std::unique_ptr<Entry>> members;
};

// A record's shape: its name, tags, unit and field keys, packed into one
// text (a length before each part), and the series each field feeds.
struct SeriesStore::Shape {
  uint64_t hash = 0;
  Clock::time_point lastSeen{};
  uint32_t overLimit = 0;  // fields left out because the store was full
  std::string ident;
  std::vector<Entry*> target;  // per field: its series, or null

  static void pack(std::string& out, std::string_view part) {
    const uint32_t n = static_cast<uint32_t>(part.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(part);
  }
  static std::string identOf(const orvmetric::OrvMetric& m) {
    std::string out;
    const uint32_t sizes[2] = {static_cast<uint32_t>(m.Tags().size()), static_cast<uint32_t>(m.Fields().size())};
    out.assign(reinterpret_cast<const char*>(sizes), sizeof sizes);
    pack(out, m.Name());
    for (const auto& [k, v] : m.Tags()) {
      pack(out, k);
      pack(out, v);
    }
    pack(out, unitOf(m));
    for (const auto& [k, v] : m.Fields()) pack(out, k);
    return out;
  }

  bool matches(const orvmetric::OrvMetric& m, std::string_view unit) const {
    const char* p = ident.data();
    uint32_t sizes[2];
    std::memcpy(sizes, p, sizeof sizes);
    p += sizeof sizes;
    if (sizes[0] != m.Tags().size() || sizes[1] != m.Fields().size()) return false;
    auto same = [&p](std::string_view want) {
      uint32_t n;
      std::memcpy(&n, p, sizeof n);
      p += sizeof n;
      if (n != want.size() || !sameBytes(p, want.data(), n)) return false;
      p += n;
      return true;
    };
    if (!same(m.Name())) return false;
    for (const auto& [k, v] : m.Tags())
      if (!same(k) || !same(v)) return false;
    if (!same(unit)) return false;
    for (const auto& [k, v] : m.Fields())
      if (!same(k)) return false;
    return true;
  }
};

SeriesStore::SeriesStore(Options o) : opts_(o) {}

SeriesStore::~SeriesStore() = default;

SeriesStore::Shape* SeriesStore::find(const orvmetric::OrvMetric& m, std::string_view unit, uint64_t hash) const {
  if (table_.empty()) return nullptr;
  const size_t mask = table_.size() - 1;
  for (size_t i = hash & mask; table_[i].shape; i = (i + 1) & mask)
    if (table_[i].hash == hash && table_[i].shape->matches(m, unit)) return table_[i].shape;
  return nullptr;
}

void SeriesStore::insertSlot(uint64_t hash, Shape* s) {
  const size_t mask = table_.size() - 1;
  size_t i = hash & mask;
  while (table_[i].shape) i = (i + 1) & mask;
  table_[i] = Slot{hash, s};
}

void SeriesStore::rebuildTable(size_t capacity) {
  table_.assign(capacity, Slot{});
  for (const auto& s : shapes_) insertSlot(s->hash, s.get());
}

SeriesStore::Shape* SeriesStore::add(const orvmetric::OrvMetric& m, uint64_t hash, Clock::time_point now) {
  if (shapes_.size() >= opts_.maxSeries || series_.load(std::memory_order_relaxed) >= opts_.maxSeries) return nullptr;
  auto s = std::make_unique<Shape>();
  s->hash = hash;
  s->ident = Shape::identOf(m);
  s->target.assign(m.Fields().size(), nullptr);
  s->lastSeen = now;
  std::vector<std::string_view> fields;
  fields.reserve(m.Fields().size());
  for (const auto& [k, v] : m.Fields()) fields.push_back(k);

  // The mapping says which series each numeric field gives (or none: a
  // text field, a clash within the record). It is asked about a copy whose
  // numeric values are their fields' positions, so that every series tells
  // the field it came from.
  orvmetric::OrvMetric probe = m;
  {
    double pos = 0;
    for (auto& [k, v] : probe.Fields()) {
      double d;
      if (!std::holds_alternative<std::string>(v) && orvmetric::AsFloat64(v, d)) v = pos;
      pos += 1;
    }
  }
  const MappedRecord& mapped = mapper_.Map(probe);
  // A tag value that is not UTF-8 leaves the mapping without its label, so
  // the series could stand for another record's: such a record is kept as
  // a shape without series on the page, counted once.
  bool writable = true;
  for (const auto& [k, v] : m.Tags()) writable = writable && orvcore::IsValidUTF8(v);
  if (!writable) refused_.fetch_add(mapped.series.size(), std::memory_order_relaxed);
  std::string labels;
  if (!mapped.labels.empty()) {
    labels += '{';
    for (size_t i = 0; i < mapped.labels.size(); ++i) {
      if (i > 0) labels += ',';
      labels.append(mapped.labels[i].name);
      labels += "=\"";
      appendLabelValue(labels, mapped.labels[i].value);
      labels += '"';
    }
    labels += '}';
  }

  const std::vector<Series> none;
  const std::vector<Series>& series = writable ? mapped.series : none;
  orvcore::MutexLock lk(mu_);
  for (const Series& ser : series) {
    const size_t field = static_cast<size_t>(ser.value);
    if (field >= fields.size()) continue;
    std::string key;
    key.reserve(ser.name.size() + labels.size());
    key.append(ser.name);
    key.append(labels);
    const uint64_t origin = originHash(m, fields[field]);
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (it->second->origin != origin) {
        clashes_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      s->target[field] = it->second;
      ++it->second->refs;
      continue;
    }
    if (ser.name.starts_with(kOwnPrefix)) {
      clashes_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (series_.load(std::memory_order_relaxed) >= opts_.maxSeries) {
      ++s->overLimit;
      continue;
    }
    auto famIt = families_.find(ser.name);
    if (famIt == families_.end()) {
      auto f = std::make_unique<Family>();
      f->name = ser.name;
      famIt = families_.emplace(f->name, std::move(f)).first;
    }
    Family* fam = famIt->second.get();
    auto e = std::make_unique<Entry>();
    e->key = std::move(key);
    e->origin = origin;
    e->family = fam;
    e->index = fam->members.size();
    e->refs = 1;
    Entry* ep = e.get();
    fam->members.push_back(std::move(e));
    entries_.emplace(std::string_view(ep->key), ep);
    s->target[field] = ep;
    series_.fetch_add(1, std::memory_order_relaxed);
  }
  Shape* out = s.get();
  shapes_.push_back(std::move(s));
  if (shapes_.size() * 2 > table_.size()) rebuildTable(std::max<size_t>(64, table_.size() * 2));
  else insertSlot(hash, out);
  shapesSeen_.store(shapes_.size(), std::memory_order_relaxed);
  return out;
}

void SeriesStore::Update(const orvmetric::ConstOrvMetricPtr* records, size_t n, Clock::time_point now) {
  if (opts_.idleAfter.count() > 0) {
    const int64_t last = lastExposeNs_.load(std::memory_order_relaxed);
    const bool scraped = last != 0 && now.time_since_epoch() - std::chrono::nanoseconds(last) < opts_.idleAfter;
    if (!scraped) {
      if (armed_) clear();
      armed_ = false;
      return;
    }
    armed_ = true;
  }
  if (now >= nextSweep_) {
    Sweep(now);
    nextSweep_ = now + opts_.sweepEvery;
  }
  uint64_t dropped = 0;
  for (size_t i = 0; i < n; ++i) {
    const orvmetric::OrvMetric& m = *records[i];
    const std::string_view unit = unitOf(m);
    const uint64_t hash = shapeHash(m, unit);
    Shape* s = find(m, unit, hash);
    if (!s && !(s = add(m, hash, now))) {
      for (const auto& [k, v] : m.Fields()) dropped += std::holds_alternative<std::string>(v) ? 0 : 1;
      continue;
    }
    s->lastSeen = now;
    dropped += s->overLimit;
    size_t j = 0;
    for (const auto& [k, v] : m.Fields()) {
      Entry* e = s->target[j++];
      double d;
      if (e && orvmetric::AsFloat64(v, d)) e->value.store(d, std::memory_order_relaxed);
    }
  }
  if (dropped > 0) droppedSamples_.fetch_add(dropped, std::memory_order_relaxed);
}

void SeriesStore::removeShape(Shape* s, bool expired) {
  for (Entry* e : s->target) {
    if (!e || --e->refs > 0) continue;
    entries_.erase(std::string_view(e->key));
    Family* fam = e->family;
    const size_t idx = e->index;
    // The last member takes the place of the one that goes.
    if (idx + 1 != fam->members.size()) {
      fam->members[idx] = std::move(fam->members.back());
      fam->members[idx]->index = idx;
    }
    fam->members.pop_back();
    if (fam->members.empty()) families_.erase(fam->name);
    series_.fetch_sub(1, std::memory_order_relaxed);
    if (expired) expired_.fetch_add(1, std::memory_order_relaxed);
  }
}

void SeriesStore::Sweep(Clock::time_point now) {
  const auto cutoff = now - opts_.expireAfter;
  bool any = false;
  for (const auto& s : shapes_)
    if (s->lastSeen < cutoff) {
      any = true;
      break;
    }
  if (!any) return;
  {
    orvcore::MutexLock lk(mu_);
    size_t kept = 0;
    for (auto& s : shapes_) {
      if (s->lastSeen < cutoff) {
        removeShape(s.get(), true);
        continue;
      }
      shapes_[kept++] = std::move(s);
    }
    shapes_.resize(kept);
  }
  size_t cap = 64;
  while (cap < shapes_.size() * 2) cap *= 2;
  rebuildTable(cap);
  shapesSeen_.store(shapes_.size(), std::memory_order_relaxed);
}

void SeriesStore::clear() {
  {
    orvcore::MutexLock lk(mu_);
    for (auto& s : shapes_) removeShape(s.get(), false);
  }
  shapes_.clear();
  table_.clear();
  shapesSeen_.store(0, std::memory_order_relaxed);
}

void SeriesStore::Expose(std::string& out) const {
  lastExposeNs_.store(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count()),
      std::memory_order_relaxed);
  orvcore::MutexLock lk(mu_);
  out.reserve(out.size() + entries_.size() * 96 + families_.size() * 48);
  char num[40];
  for (const auto& [name, fam] : families_) {
    out += "# TYPE ";
    out += name;
    out += " gauge\n";
    for (const auto& e : fam->members) {
      out += e->key;
      out += ' ';
      char* end = orvcore::WriteFloat64(num, e->value.load(std::memory_order_relaxed));
      out.append(num, static_cast<size_t>(end - num));
      out += '\n';
    }
  }
}

void SeriesStore::ExposeStats(std::string& out) const {
  const Stats st = GetStats();
  struct Row {
    const char* name;
    const char* type;
    const char* help;
    uint64_t value;
  } rows[] = {
      {"orvmetricd_series", "gauge", "Series of the records exposed on this page.", st.series},
      {"orvmetricd_series_max", "gauge", "The most series exposed (status_series_max).", st.maxSeries},
      {"orvmetricd_series_dropped_samples_total", "counter",
       "Samples of new series not exposed because the page held status_series_max series.", st.droppedSamples},
      {"orvmetricd_series_clashes_total", "counter",
       "Series not exposed because another record already gives their name and labels.", st.clashes},
      {"orvmetricd_series_refused_total", "counter", "Series not exposed because a label value is not UTF-8.",
       st.refused},
      {"orvmetricd_series_expired_total", "counter", "Series dropped because their records stopped arriving.",
       st.expired},
  };
  for (const Row& r : rows) {
    out += "# HELP ";
    out += r.name;
    out += ' ';
    out += r.help;
    out += "\n# TYPE ";
    out += r.name;
    out += ' ';
    out += r.type;
    out += '\n';
    out += r.name;
    out += ' ';
    out += std::to_string(r.value);
    out += '\n';
  }
}

SeriesStore::Stats SeriesStore::GetStats() const {
  Stats s;
  s.series = series_.load(std::memory_order_relaxed);
  s.shapes = shapesSeen_.load(std::memory_order_relaxed);
  s.droppedSamples = droppedSamples_.load(std::memory_order_relaxed);
  s.clashes = clashes_.load(std::memory_order_relaxed);
  s.expired = expired_.load(std::memory_order_relaxed);
  s.refused = refused_.load(std::memory_order_relaxed);
  s.maxSeries = opts_.maxSeries;
  return s;
}

}  // namespace prometheus
