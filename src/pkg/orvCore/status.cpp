/*
 * Keeps a process-wide registry of status entries and builds the health verdict, a JSON page and a
 * Prometheus page from it. Components register an entry and report into it, while queue and series
 * figures come from installed callbacks. A page call goes through take(), which copies the
 * registry under its lock and then asks entries, queues, drop counts and admission outside it.
 * health() judges that copy and the two pages render the same one, so verdict and figures agree.
 * The series source is fetched separately at the end and is also called without the lock.
 */
#include "pkg/orvCore/status.h"

#include <time.h>

#include <cmath>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/orvCore/admission.h"
#include "pkg/orvCore/dropCount.h"

namespace orvcore {

namespace {

struct Registry {
  Mutex mu;
  std::vector<std::shared_ptr<StatusEntry>> entries ORV_GUARDED_BY(mu);
  QueueSource queues ORV_GUARDED_BY(mu);
  SeriesSource series ORV_GUARDED_BY(mu);
  StatusOptions opts ORV_GUARDED_BY(mu);
};

Registry& registry() {
  // Allocated once and never deleted, so a thread still reporting while the process exits finds
  // the registry intact.
  static Registry* r = new Registry();
  return *r;
}

int64_t wallNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string rfc3339(int64_t ns) {
  // Zero stands for no time and gives an empty text. 1500000000 gives 1970-01-01T00:00:01.500Z,
  // with the rest below a millisecond cut, not rounded.
  if (ns <= 0) return "";
  time_t secs = static_cast<time_t>(ns / 1000000000);
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, (ns / 1000000) % 1000);
}

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

// What one page is built from. It owns copies, so reports that arrive during rendering do not
// change it.
struct Snapshot {
  int64_t now = 0;
  std::vector<StatusEntry::View> entries;
  std::vector<QueueFigures> queues;
  std::vector<DropCount> drops;
  std::vector<std::string> blockers;
  StatusOptions opts;
};

Snapshot take() {
  Snapshot s;
  std::vector<std::shared_ptr<StatusEntry>> entries;
  QueueSource src;
  {
    Registry& r = registry();
    MutexLock lk(r.mu);
    // The copied pointers keep an entry alive even if it is unregistered before its figures are
    // read below.
    entries = r.entries;
    src = r.queues;
    s.opts = r.opts;
  }
  s.now = wallNs();
  s.entries.reserve(entries.size());
  for (const auto& e : entries) s.entries.push_back(e->Snapshot());
  // Called without r.mu, so a source may take its own locks or use the setters here without a
  // deadlock on the registry.
  if (src) s.queues = src();
  s.drops = DroppedCounts();
  s.blockers = AdmissionBlockers();
  return s;
}

// Linear search, null when the sink has no queue. The pointer reaches into s.queues and lives no
// longer than s.
const QueueFigures* queueOf(const Snapshot& s, const std::string& sink) {
  for (const auto& q : s.queues)
    if (q.sink == sink) return &q;
  return nullptr;
}

StatusPage health(const Snapshot& s) {
  StatusPage p;
  const double after = std::chrono::duration<double>(s.opts.failingAfter).count();
  for (const auto& e : s.entries) {
    const char* kind = StatusKindName(e.kind);
    if (e.state != "running") {
      p.reasons.push_back(fmt::format("{} {}: {}{}{}", kind, e.name, e.state, e.lastError.empty() ? "" : ": ",
                                      e.lastError));
      // A component that does not run gets this one reason and is not also judged for a stuck
      // read.
      continue;
    }
    if (e.kind != StatusKind::kCollector) continue;
    const double running = e.activeSinceNs > 0 ? seconds(s.now - e.activeSinceNs) : 0;
    // Either the flag from SetStuck or the age decides. With readStuckAfter at 30 s, a read begun
    // 31 s ago counts though the flag is still false; at 0 the age is ignored.
    const bool longRead = s.opts.readStuckAfter.count() > 0 && e.activeSinceNs > 0 &&
                          running > std::chrono::duration<double>(s.opts.readStuckAfter).count();
    if (e.stuck || longRead)
      p.reasons.push_back(fmt::format("collector {}: read stuck, running for {:.0f}s", e.name, running));
  }
  // At most one reason per queue. With the limit at 60 s, a sink failing for 10 s but stalled for
  // 70 s skips the first branch and is reported by the second; exactly 60 s is not yet over.
  for (const auto& q : s.queues) {
    if (q.failing && q.failingSeconds > after)
      p.reasons.push_back(fmt::format("sink {}: failing for {:.0f}s: {}", q.sink, q.failingSeconds, q.lastError));
    else if (q.stalledSeconds > after)
      p.reasons.push_back(fmt::format("sink {}: nothing delivered for {:.0f}s, {} records waiting", q.sink,
                                      q.stalledSeconds, q.recordsWaiting));
  }
  for (const auto& b : s.blockers)
    p.reasons.push_back(fmt::format("admission closed: the buffer of sink {} is nearly full", b));
  // Derived from the list alone, so healthy is true exactly when no reason was found.
  p.healthy = p.reasons.empty();
  return p;
}

// The three keys are present even before a first run, as null, so a reader can tell "no run yet"
// from an age of 0.
nlohmann::json timeAndDuration(int64_t ns, int64_t durNs, int64_t now) {
  nlohmann::json j = nlohmann::json::object();
  j["time"] = ns > 0 ? nlohmann::json(rfc3339(ns)) : nlohmann::json(nullptr);
  j["age_seconds"] = ns > 0 ? nlohmann::json(seconds(now - ns)) : nlohmann::json(nullptr);
  j["duration_seconds"] = ns > 0 ? nlohmann::json(seconds(durNs)) : nlohmann::json(nullptr);
  return j;
}

// Prometheus label values: backslash, double quote and line feed escaped.
void label(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// Appends metric text to a string it does not own. family must come before its samples, as sample
// takes the metric name from the last family call.
class Exposition {
 public:
  explicit Exposition(std::string& out) : out_(out) {}
  // Starts a family; its samples follow.
  void family(const char* name, const char* type, const char* help) {
    // Keeps the pointer, not a copy: the name must outlive the family's samples, as the literals
    // in StatusMetrics do.
    name_ = name;
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void sample(std::initializer_list<std::pair<const char*, std::string_view>> labels, double v) {
    out_ += name_;
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, val] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += k;
        out_ += "=\"";
        label(out_, val);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    // fmt would write nan in lower case; the text format spells it NaN.
    if (std::isnan(v)) out_ += "NaN";
    else fmt::format_to(std::back_inserter(out_), "{}", v);
    out_ += '\n';
  }

 private:
  std::string& out_;
  const char* name_ = "";
};

}  // namespace

const char* StatusKindName(StatusKind k) {
  switch (k) {
    case StatusKind::kCollector: return "collector";
    case StatusKind::kSink: return "sink";
    case StatusKind::kReceiver: return "receiver";
  }
  return "component";
}

int64_t StatusEntry::nowNs() { return wallNs(); }

void StatusEntry::Error(std::string_view text) {
  // Counted before the lock is taken, so a page built at that moment can show the new count with
  // the former text. Text and time change together under mu_.
  errors_.fetch_add(1, std::memory_order_relaxed);
  MutexLock lk(mu_);
  lastError_.assign(text);
  lastErrorNs_ = wallNs();
}

// The atomics are read one by one while the component goes on working, so the figures may come
// from slightly different moments. Taking mu_ afterwards keeps the last error's text and time a
// matching pair; kind_ and name_ are const and need no lock.
StatusEntry::View StatusEntry::Snapshot() const {
  View v;
  v.kind = kind_;
  v.name = name_;
  v.state = State();
  v.activeSinceNs = activeSinceNs_.load(std::memory_order_relaxed);
  v.lastNs = lastNs_.load(std::memory_order_relaxed);
  v.lastDurationNs = lastDurationNs_.load(std::memory_order_relaxed);
  v.in = in_.load(std::memory_order_relaxed);
  v.out = out_.load(std::memory_order_relaxed);
  v.errors = errors_.load(std::memory_order_relaxed);
  v.stuck = stuck_.load(std::memory_order_relaxed);
  MutexLock lk(mu_);
  v.lastError = lastError_;
  v.lastErrorNs = lastErrorNs_;
  return v;
}

// Search and insertion share one hold of the lock, so two threads registering the same pair get
// one entry. An entry found comes back with its counts and state as they are; the same name under
// another kind gets its own.
std::shared_ptr<StatusEntry> RegisterStatus(StatusKind kind, std::string_view name) {
  Registry& r = registry();
  MutexLock lk(r.mu);
  for (const auto& e : r.entries)
    if (e->Kind() == kind && e->Name() == name) return e;
  r.entries.push_back(std::make_shared<StatusEntry>(kind, std::string(name)));
  return r.entries.back();
}

// Drops the registry's reference alone: a component still holding the pointer can go on reporting,
// unseen by later pages. Registering the pair again makes a fresh entry with its counts at 0.
void UnregisterStatus(StatusKind kind, std::string_view name) {
  Registry& r = registry();
  MutexLock lk(r.mu);
  std::erase_if(r.entries, [&](const auto& e) { return e->Kind() == kind && e->Name() == name; });
}

// A page being built may have copied the former source and call it after this returns, so what
// that source captured must still be alive then. An empty function means no queues are shown.
void SetStatusQueueSource(QueueSource src) {
  Registry& r = registry();
  MutexLock lk(r.mu);
  r.queues = std::move(src);
}

void SetStatusSeriesSource(SeriesSource src) {
  Registry& r = registry();
  MutexLock lk(r.mu);
  r.series = std::move(src);
}

void SetStatusOptions(const StatusOptions& o) {
  Registry& r = registry();
  MutexLock lk(r.mu);
  r.opts = o;
}

StatusPage Health() { return health(take()); }

// Each entry becomes an object in the group of its kind. For a sink with a queue, the entry's own
// figures are written first and partly overwritten by the queue's, so the order of the assignments
// matters.
std::string StatusJson() {
  const Snapshot s = take();
  const StatusPage h = health(s);
  nlohmann::json j;
  j["healthy"] = h.healthy;
  j["reasons"] = h.reasons;
  j["time"] = rfc3339(s.now);
  j["failing_after_seconds"] = std::chrono::duration<double>(s.opts.failingAfter).count();
  // Starts with empty arrays so that a kind without entries still appears on the page.
  nlohmann::json groups = {{"collectors", nlohmann::json::array()},
                           {"sinks", nlohmann::json::array()},
                           {"receivers", nlohmann::json::array()}};
  for (const auto& e : s.entries) {
    nlohmann::json c;
    c["name"] = e.name;
    c["state"] = e.stuck ? std::string("stuck") : e.state;
    const char* last = e.kind == StatusKind::kCollector ? "last_read" : "last_send";
    c[last] = timeAndDuration(e.lastNs, e.lastDurationNs, s.now);
    if (e.activeSinceNs > 0) c["active_since"] = rfc3339(e.activeSinceNs);
    // A collector takes nothing in: its reads' records are what it puts out.
    if (e.kind != StatusKind::kCollector) c["records_in"] = e.in;
    c["records_out"] = e.out;
    c["errors"] = e.errors;
    c["last_error"] = e.lastError.empty() ? nlohmann::json(nullptr)
                                          : nlohmann::json{{"text", e.lastError}, {"time", rfc3339(e.lastErrorNs)}};
    nlohmann::json drops = nlohmann::json::object();
    for (const auto& d : s.drops)
      if (d.component == e.name) drops[d.reason] = d.records;
    c["drops"] = std::move(drops);
    if (e.kind == StatusKind::kSink) {
      if (const QueueFigures* q = queueOf(s, e.name)) {
        c["records_out"] = q->recordsDelivered;
        // The queue gives ages, the page shows times: an age of 2.5 s is 2500000000 ns taken off
        // now.
        auto ago = [&s](double age) { return rfc3339(s.now - static_cast<int64_t>(age * 1e9)); };
        // Clears the entry's own figure written above, so that a queue with nothing sent yet (age
        // -1) shows null.
        c["last_send"] = nullptr;
        if (q->lastSendAgeSeconds >= 0)
          c["last_send"] = {{"time", ago(q->lastSendAgeSeconds)},
                            {"age_seconds", q->lastSendAgeSeconds},
                            {"duration_seconds", q->lastSendDurationSeconds},
                            {"result", q->lastSendResult}};
        c["last_delivery"] = q->lastDeliveryAgeSeconds >= 0
                                 ? nlohmann::json{{"time", ago(q->lastDeliveryAgeSeconds)},
                                                  {"age_seconds", q->lastDeliveryAgeSeconds}}
                                 : nlohmann::json(nullptr);
        // buffer_fill is a share: 512 of 2048 bytes gives 0.25. A bound of 0 gives 0.0, which
        // avoids a division by zero.
        c["queue"] = {{"batches_waiting", q->batchesWaiting},
                      {"records_waiting", q->recordsWaiting},
                      {"buffer_bytes", q->bytesInMemory},
                      {"buffer_max_bytes", q->bufferMaxBytes},
                      {"buffer_fill", q->bufferMaxBytes ? static_cast<double>(q->bytesInMemory) /
                                                              static_cast<double>(q->bufferMaxBytes)
                                                        : 0.0},
                      {"spool_bytes", q->spoolBytes},
                      {"records_dropped", q->recordsDropped},
                      {"failed_attempts", q->failedAttempts},
                      {"failing", q->failing},
                      {"failing_seconds", q->failingSeconds},
                      {"stalled_seconds", q->stalledSeconds}};
        if (q->failing) c["state"] = "failing";
        // The entry's own error takes precedence. The queue's text fills in when there is none,
        // with a null time because QueueFigures carries no error time.
        if (q->failing && !q->lastError.empty() && c["last_error"].is_null())
          c["last_error"] = {{"text", q->lastError}, {"time", nullptr}};
      }
    }
    // The group is the kind's name plus "s", so "collector" lands in "collectors"; the names must
    // match the keys set up in groups.
    groups[std::string(StatusKindName(e.kind)) + "s"].push_back(std::move(c));
  }
  for (auto& [k, v] : groups.items()) j[k] = std::move(v);
  nlohmann::json drops = nlohmann::json::array();
  for (const auto& d : s.drops) drops.push_back({{"component", d.component}, {"reason", d.reason}, {"records", d.records}});
  j["drops"] = std::move(drops);
  j["admission"] = {{"open", s.blockers.empty()}, {"blocked_by", s.blockers}};
  SeriesSource series;
  {
    Registry& r = registry();
    MutexLock lk(r.mu);
    series = r.series;
  }
  // Without this function the page has no "series" key at all.
  if (series.figures) {
    const SeriesFigures f = series.figures();
    j["series"] = {{"exposed", f.series},          {"max", f.maxSeries}, {"dropped_samples", f.droppedSamples},
                   {"clashes", f.clashes},         {"refused", f.refused}, {"expired", f.expired}};
  }
  return j.dump(2) + "\n";
}

// Writes one family after another and walks the entries anew for each, because the text format
// wants a family's samples together under its header.
std::string StatusMetrics() {
  const Snapshot s = take();
  const StatusPage h = health(s);
  std::string out;
  out.reserve(4096 + s.entries.size() * 512);
  Exposition x(out);
  x.family("orvmetricd_healthy", "gauge", "1 while every component runs and every sink delivers (see /health).");
  x.sample({}, h.healthy ? 1 : 0);
  x.family("orvmetricd_component_up", "gauge", "1 while the component runs.");
  // Up needs both the running state and a clear stuck flag, so a stuck collector reads 0 here even
  // while its state is "running".
  for (const auto& e : s.entries)
    x.sample({{"kind", StatusKindName(e.kind)}, {"name", e.name}}, e.state == "running" && !e.stuck ? 1 : 0);
  x.family("orvmetricd_component_errors_total", "counter", "Errors the component reported.");
  for (const auto& e : s.entries) x.sample({{"kind", StatusKindName(e.kind)}, {"name", e.name}}, static_cast<double>(e.errors));
  x.family("orvmetricd_collector_last_read_timestamp_seconds", "gauge", "End of the collector's last read.");
  for (const auto& e : s.entries)
    if (e.kind == StatusKind::kCollector) x.sample({{"collector", e.name}}, e.lastNs > 0 ? seconds(e.lastNs) : 0);
  x.family("orvmetricd_collector_last_read_duration_seconds", "gauge", "How long the collector's last read took.");
  for (const auto& e : s.entries)
    if (e.kind == StatusKind::kCollector) x.sample({{"collector", e.name}}, seconds(e.lastDurationNs));
  x.family("orvmetricd_collector_read_stuck", "gauge", "1 while a read of the collector runs past the next tick.");
  for (const auto& e : s.entries)
    if (e.kind == StatusKind::kCollector) x.sample({{"collector", e.name}}, e.stuck ? 1 : 0);
  x.family("orvmetricd_collector_records_total", "counter", "Records the collector's reads put into the queue.");
  for (const auto& e : s.entries)
    if (e.kind == StatusKind::kCollector) x.sample({{"collector", e.name}}, static_cast<double>(e.out));
  x.family("orvmetricd_receiver_records_received_total", "counter", "Records the receiver took in.");
  for (const auto& e : s.entries)
    if (e.kind == StatusKind::kReceiver) x.sample({{"receiver", e.name}}, static_cast<double>(e.in));
  x.family("orvmetricd_receiver_records_forwarded_total", "counter", "Records the receiver put into the queue.");
  for (const auto& e : s.entries)
    if (e.kind == StatusKind::kReceiver) x.sample({{"receiver", e.name}}, static_cast<double>(e.out));
  x.family("orvmetricd_sink_records_received_total", "counter", "Records the sink manager handed to the sink.");
  for (const auto& e : s.entries)
    if (e.kind == StatusKind::kSink) x.sample({{"sink", e.name}}, static_cast<double>(e.in));
  x.family("orvmetricd_sink_records_delivered_total", "counter", "Records the sink's peer took.");
  for (const auto& e : s.entries)
    if (e.kind == StatusKind::kSink) {
      const QueueFigures* q = queueOf(s, e.name);
      x.sample({{"sink", e.name}}, static_cast<double>(q ? q->recordsDelivered : e.out));
    }
  // The delivery engine's last send where the sink has a queue, its last
  // flush otherwise.
  auto lastSend = [&s](const StatusEntry::View& e, double& at, double& dur) {
    // Fills at and dur and returns true, or leaves both alone and returns false. With now at 1000
    // s and an age of 2.5 s, at becomes 997.5.
    const QueueFigures* q = queueOf(s, e.name);
    if (q && q->lastSendAgeSeconds >= 0) {
      at = seconds(s.now) - q->lastSendAgeSeconds;
      dur = q->lastSendDurationSeconds;
      return true;
    }
    // A queue that has sent nothing yet ends here too, so its entry's flush time is not shown as a
    // send.
    if (q || e.lastNs <= 0) return false;
    at = seconds(e.lastNs);
    dur = seconds(e.lastDurationNs);
    return true;
  };
  x.family("orvmetricd_sink_last_send_timestamp_seconds", "gauge", "End of the sink's last send (0: none yet).");
  for (const auto& e : s.entries)
    if (e.kind == StatusKind::kSink) {
      double at = 0, dur = 0;
      x.sample({{"sink", e.name}}, lastSend(e, at, dur) ? at : 0);
    }
  x.family("orvmetricd_sink_last_send_duration_seconds", "gauge", "How long the sink's last send took.");
  for (const auto& e : s.entries)
    if (e.kind == StatusKind::kSink) {
      double at = 0, dur = 0;
      x.sample({{"sink", e.name}}, lastSend(e, at, dur) ? dur : 0);
    }
  // Emits one family with a sample per queue, so sinks without a queue get none. field picks the
  // number; its type may vary, as the result is cast to double.
  auto queueGauge = [&](const char* name, const char* type, const char* help, auto field) {
    x.family(name, type, help);
    for (const auto& q : s.queues) x.sample({{"sink", q.sink}}, static_cast<double>(field(q)));
  };
  queueGauge("orvmetricd_sink_records_waiting", "gauge", "Records waiting in the sink's buffer and spool.",
             [](const QueueFigures& q) { return q.recordsWaiting; });
  queueGauge("orvmetricd_sink_buffer_bytes", "gauge", "Bytes in the sink's delivery buffer.",
             [](const QueueFigures& q) { return q.bytesInMemory; });
  queueGauge("orvmetricd_sink_buffer_max_bytes", "gauge", "The bound of the sink's delivery buffer.",
             [](const QueueFigures& q) { return q.bufferMaxBytes; });
  queueGauge("orvmetricd_sink_spool_bytes", "gauge", "Bytes in the sink's spool on disk.",
             [](const QueueFigures& q) { return q.spoolBytes; });
  queueGauge("orvmetricd_sink_failed_attempts", "gauge", "Failed sends since the sink last delivered.",
             [](const QueueFigures& q) { return q.failedAttempts; });
  queueGauge("orvmetricd_sink_failing", "gauge", "1 while the sink's sends fail.",
             [](const QueueFigures& q) { return q.failing ? 1 : 0; });
  queueGauge("orvmetricd_sink_failing_seconds", "gauge", "How long the sink's sends have been failing.",
             [](const QueueFigures& q) { return q.failingSeconds; });
  x.family("orvmetricd_records_dropped_total", "counter", "Records given up, by component and reason.");
  for (const auto& d : s.drops) x.sample({{"component", d.component}, {"reason", d.reason}}, static_cast<double>(d.records));
  x.family("orvmetricd_admission_open", "gauge", "1 while the receivers take new records.");
  x.sample({}, s.blockers.empty() ? 1 : 0);
  SeriesSource series;
  {
    Registry& r = registry();
    MutexLock lk(r.mu);
    series = r.series;
  }
  // The source writes straight into out, after the daemon's own families and with the registry
  // lock released, so it may take its own locks.
  if (series.page) series.page(out);
  return out;
}

// Entries still held by a component live on but are no longer listed. Options go back to their
// defaults, 60 s for failingAfter and 0 for readStuckAfter.
void ResetStatusForTest() {
  Registry& r = registry();
  MutexLock lk(r.mu);
  r.entries.clear();
  r.queues = nullptr;
  r.series = SeriesSource{};
  r.opts = StatusOptions{};
}

}  // namespace orvcore
