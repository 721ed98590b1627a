#include "pkg/prometheus/seriesStore.h"

#include <cstring>
#include <utility>

#include "pkg/orvCore/textform.h"

namespace orvprom {

namespace {

constexpr std::string_view kOwnPrefix = "orvmetricd_";

// A 64-bit hash of texts fed one after the other; each text is closed by
// its length, so ("ab","c") and ("a","bc") differ.
class Hasher {
 public:
  void add(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      mix(w);
      p += 8;
      n -= 8;
    }
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    mix(w ^ (static_cast<uint64_t>(s.size()) << 56));
  }
  uint64_t value() const {
    uint64_t h = h_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }

 private:
  void mix(uint64_t w) {
    h_ ^= w * 0x9e3779b97f4a7c15ULL;
    h_ = (h_ << 27 | h_ >> 37) * 0xc2b2ae3d27d4eb4fULL;
  }
  uint64_t h_ = 0x243f6a8885a308d3ULL;
};

std::string_view unitOf(const orvmetric::OrvMetric& m) {
  const std::string* u = m.FindMeta("unit");
  return u ? std::string_view(*u) : std::string_view();
}

uint64_t shapeHash(const orvmetric::OrvMetric& m) {
  Hasher h;
  h.add(m.Name());
  for (const auto& [k, v] : m.Tags()) {
    h.add(k);
    h.add(v);
  }
  h.add(unitOf(m));
  for (const auto& [k, v] : m.Fields()) h.add(k);
  return h.value();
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

struct SeriesStore::Shape {
  std::string name;
  std::vector<std::pair<std::string, std::string>> tags;
  std::string unit;
  std::vector<std::string> fields;  // keys in the record's order
  std::vector<Entry*> target;       // per field: its series, or null
  uint32_t overLimit = 0;           // fields left out because the store was full
  Clock::time_point lastSeen{};
  std::unique_ptr<Shape> next;      // the next shape of the same hash

  bool matches(const orvmetric::OrvMetric& m) const {
    if (name != m.Name() || unit != unitOf(m)) return false;
    const auto& t = m.Tags();
    if (t.size() != tags.size()) return false;
    size_t i = 0;
    for (const auto& [k, v] : t) {
      if (tags[i].first != k || tags[i].second != v) return false;
      ++i;
    }
    const auto& f = m.Fields();
    if (f.size() != fields.size()) return false;
    i = 0;
    for (const auto& [k, v] : f)
      if (fields[i++] != k) return false;
    return true;
  }
};

SeriesStore::SeriesStore(Options o) : opts_(o) {}

SeriesStore::~SeriesStore() {
  // Chains are freed link by link, not by recursion.
  for (auto& [h, head] : shapes_)
    while (head) head = std::move(head->next);
}

SeriesStore::Shape* SeriesStore::find(const orvmetric::OrvMetric& m, uint64_t hash) const {
  auto it = shapes_.find(hash);
  if (it == shapes_.end()) return nullptr;
  for (Shape* s = it->second.get(); s; s = s->next.get())
    if (s->matches(m)) return s;
  return nullptr;
}

SeriesStore::Shape* SeriesStore::add(const orvmetric::OrvMetric& m, uint64_t hash, Clock::time_point now) {
  if (shapeCount_ >= opts_.maxSeries || series_.load(std::memory_order_relaxed) >= opts_.maxSeries) return nullptr;
  auto s = std::make_unique<Shape>();
  s->name = m.Name();
  for (const auto& [k, v] : m.Tags()) s->tags.emplace_back(k, v);
  s->unit = unitOf(m);
  for (const auto& [k, v] : m.Fields()) s->fields.push_back(k);
  s->target.assign(s->fields.size(), nullptr);
  s->lastSeen = now;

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
  // A scraper refuses a whole page for one label value that is not UTF-8:
  // such a record is kept as a shape without series, counted once.
  bool writable = true;
  for (const Label& l : mapped.labels) writable = writable && orv::IsValidUTF8(l.value);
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
  orv::MutexLock lk(mu_);
  for (const Series& ser : series) {
    const size_t field = static_cast<size_t>(ser.value);
    if (field >= s->fields.size()) continue;
    std::string key;
    key.reserve(ser.name.size() + labels.size());
    key.append(ser.name);
    key.append(labels);
    const uint64_t origin = originHash(m, s->fields[field]);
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
  std::unique_ptr<Shape>& head = shapes_[hash];
  s->next = std::move(head);
  head = std::move(s);
  ++shapeCount_;
  shapesSeen_.store(shapeCount_, std::memory_order_relaxed);
  return out;
}

void SeriesStore::Update(const orvmetric::OrvMetricPtr* records, size_t n, Clock::time_point now) {
  if (now >= nextSweep_) {
    Sweep(now);
    nextSweep_ = now + opts_.sweepEvery;
  }
  uint64_t dropped = 0;
  for (size_t i = 0; i < n; ++i) {
    const orvmetric::OrvMetric& m = *records[i];
    const uint64_t hash = shapeHash(m);
    Shape* s = find(m, hash);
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

void SeriesStore::removeShape(Shape* s) {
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
    expired_.fetch_add(1, std::memory_order_relaxed);
  }
}

void SeriesStore::Sweep(Clock::time_point now) {
  const auto cutoff = now - opts_.expireAfter;
  bool any = false;
  for (const auto& [h, head] : shapes_) {
    for (const Shape* s = head.get(); s && !any; s = s->next.get()) any = s->lastSeen < cutoff;
    if (any) break;
  }
  if (!any) return;
  orv::MutexLock lk(mu_);
  for (auto it = shapes_.begin(); it != shapes_.end();) {
    std::unique_ptr<Shape>* link = &it->second;
    while (*link) {
      if ((*link)->lastSeen >= cutoff) {
        link = &(*link)->next;
        continue;
      }
      std::unique_ptr<Shape> dead = std::move(*link);
      *link = std::move(dead->next);
      removeShape(dead.get());
      --shapeCount_;
    }
    it = it->second ? std::next(it) : shapes_.erase(it);
  }
  shapesSeen_.store(shapeCount_, std::memory_order_relaxed);
}

void SeriesStore::Expose(std::string& out) const {
  orv::MutexLock lk(mu_);
  out.reserve(out.size() + entries_.size() * 96 + families_.size() * 48);
  char num[40];
  for (const auto& [name, fam] : families_) {
    out += "# TYPE ";
    out += name;
    out += " gauge\n";
    for (const auto& e : fam->members) {
      out += e->key;
      out += ' ';
      char* end = orv::WriteFloat64(num, e->value.load(std::memory_order_relaxed));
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

}  // namespace orvprom
