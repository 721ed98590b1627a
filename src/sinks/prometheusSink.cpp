/*
 * Turns records into Prometheus remote-write requests and delivers them over HTTP. Write maps a
 * record to samples and add groups these by series in request_, one entry per series except where
 * two hashes collide. Flush puts the samples in time order, serialises the request and submits it
 * to the delivery queue, whose sender threads call send to compress and post it. The slot table,
 * lastTime_ and unordered_ hold indexes into request_, so all of them are emptied together with
 * it. send touches neither request_ nor these tables, only config_ and client_, which stay
 * unchanged once the queue is open.
 */
#include "sinks/prometheusSink.h"

#include <snappy.h>

#include <algorithm>
#include <functional>

#include "pkg/httpClient/httpClient.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvLogger/orvLogger.h"
#include "remoteWrite.pb.h"
#include "sinks/sinkConfig.h"

namespace sinks {

namespace {

namespace rw = sinks::remotewrite;

uint64_t mix(uint64_t h, std::string_view s) {
  // Not for safety against chosen names: a collision only costs a second
  // entry of one series in the request, which receivers take.
  const uint64_t x = std::hash<std::string_view>{}(s);
  // The result depends on the order of the calls, so the same strings in another order give
  // another key. The multiplier is odd, so the multiplication itself maps no two values to one.
  return (h ^ (x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2))) * 0xff51afd7ed558ccdULL;
}

// Assigning into the existing strings lets an entry recycled by request_->Clear() reuse their
// memory.
void setLabel(rw::Label* l, std::string_view name, std::string_view value) {
  l->mutable_name()->assign(name.data(), name.size());
  l->mutable_value()->assign(value.data(), value.size());
}

// The series' labels are exactly r's labels with __name__ = name.
bool sameSeries(const rw::TimeSeries& ts, const prometheus::MappedRecord& r, std::string_view name) {
  // The entry has one label more than r because __name__ is stored among them. With labels a and b
  // and namePos 1 the entry reads a, __name__, b: i counts 0, 1, 2 while j stands still at i = 1,
  // so b is compared with r.labels[1].
  if (static_cast<size_t>(ts.labels_size()) != r.labels.size() + 1) return false;
  for (size_t i = 0, j = 0; i < static_cast<size_t>(ts.labels_size()); ++i) {
    const rw::Label& l = ts.labels(static_cast<int>(i));
    if (i == r.namePos) {
      if (l.name() != "__name__" || l.value() != name) return false;
      continue;
    }
    if (l.name() != r.labels[j].name || l.value() != r.labels[j].value) return false;
    ++j;
  }
  return true;
}

}  // namespace

PrometheusSink::PrometheusSink() : request_(std::make_unique<rw::WriteRequest>()) {}

std::pair<std::unique_ptr<Sink>, orvcore::Error> PrometheusSink::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<PrometheusSink> s(new PrometheusSink());
  if (auto err = s->init(name, raw)) return {nullptr, err};
  return {std::move(s), orvcore::Error()};
}

// Settings are checked before anything is opened, and the queue comes last because its callback,
// send, needs client_ and config_ ready. The callback keeps a bare this, so the sink must stay at
// its address while the queue lives.
orvcore::Error PrometheusSink::init(const std::string& entryName, const std::string& raw) {
  name = "PrometheusSink(" + entryName + ")";
  config_ = Config{};
  orvlogger::ComponentDebug(name, "Init()");
  defaultSinkConfig common;
  if (auto err = ReadSinkConfig(name, raw, common, [this](orvconfig::Binder& b) {
        Config& c = config_;
        b.String("url", c.url).String("username", c.username).Secret("password", c.password);
        b.Secret("bearer_token", c.bearer_token).StringMap("extra_labels", c.extra_labels);
        b.Int("batch_size", c.batch_size).String("flush_delay", c.flush_delay).String("timeout", c.timeout);
        b.Int("parallel_requests", c.parallel_requests);
        BindDeliveryKeys(b, c.delivery);
      }))
    return err;
  config_.meta_as_tags = common.meta_as_tags;
  if (config_.url.empty()) return orvcore::Error("`url` config option is required for Prometheus sink");
  if (auto err = httpclient::Client::CheckURL(config_.url)) return orvcore::Error("invalid `url`: " + err.message());
  // A password in the address would be shown wherever the address is.
  if (size_t a = config_.url.find("://"); a != std::string::npos) {
    // Only the part between "://" and the next slash, question mark or hash is searched, so an @
    // in the path or query is accepted.
    const size_t end = config_.url.find_first_of("/?#", a + 3);
    if (config_.url.substr(a + 3, end == std::string::npos ? std::string::npos : end - a - 3).find('@') !=
        std::string::npos)
      return orvcore::Error("`url` holds credentials; give them as username and password");
  }
  if (!config_.username.empty() || !config_.password.empty()) {
    if (config_.username.empty()) return orvcore::Error("basic authentication requires username");
    if (config_.password.empty()) return orvcore::Error("basic authentication requires password");
    if (!config_.bearer_token.empty())
      return orvcore::Error("both basic authentication and `bearer_token` are set: use one of them");
  }
  if (config_.batch_size < 1) return orvcore::Error("`batch_size` must be at least 1");
  if (config_.parallel_requests < 1 || config_.parallel_requests > 64)
    return orvcore::Error("`parallel_requests` must be between 1 and 64");
  // Zero is accepted and makes Write flush after every record that yields a series; a negative
  // duration is refused.
  if (auto d = orvcore::ParseDuration(config_.flush_delay); d && d->count() >= 0) {
    config_.flushDelay = *d;
  } else {
    return orvcore::Error("invalid `flush_delay`: \"" + config_.flush_delay + "\"");
  }
  if (auto d = orvcore::ParseDuration(config_.timeout); d && d->count() >= 0) {
    config_.timeoutD = *d;
  } else {
    return orvcore::Error("invalid `timeout`: \"" + config_.timeout + "\"");
  }
  for (const auto& [k, v] : config_.extra_labels) {
    std::string clean;
    // The test looks at the sanitised name, so a key that becomes empty or gets a leading "__"
    // only through sanitising is refused too.
    prometheus::AppendSanitized(k, true, clean);
    if (clean.empty() || clean.starts_with("__"))
      return orvcore::Error("`extra_labels`: the label name \"" + k + "\" is not allowed");
  }

  prometheus::MappingOptions mo;
  for (const auto& k : config_.meta_as_tags)
    if (std::find(mo.metaLabels.begin(), mo.metaLabels.end(), k) == mo.metaLabels.end()) mo.metaLabels.push_back(k);
  mo.extraLabels = config_.extra_labels;
  mapper_ = std::make_unique<prometheus::SeriesMapper>(std::move(mo));
  // The size must be a power of two, as slotFor uses size - 1 as a bit mask; growSlots keeps this
  // by doubling.
  slotKey_.assign(1024, 0);
  slotVal_.assign(1024, 0);

  httpclient::ClientOptions co;
  co.timeout = config_.timeoutD;
  co.idleConnTimeout = std::chrono::seconds(120);
  // One idle connection is kept for each request that may be in flight, so that parallel senders
  // can reuse theirs.
  co.maxIdleConnections = static_cast<size_t>(config_.parallel_requests);
  client_ = std::make_unique<httpclient::Client>(co);

  DeliveryQueue::Options o;
  o.name = name;
  if (auto err = ApplyDeliveryKeys(config_.delivery, o)) return err;
  // -check sends nothing and must not take a running daemon's spool.
  if (orvcore::CheckOnly()) return {};
  o.maxInFlight = static_cast<int>(config_.parallel_requests);
  auto [q, err] = DeliveryQueue::Open(o, [this](std::string_view body, uint64_t) { return send(body); });
  if (err) return err;
  queue_ = std::move(q);
  return {};
}

// Linear probing: returns the slot that holds key, or the free slot where it belongs. A slot is
// free when its value is 0, whatever its key says, so 0 is a valid key. The loop ends only because
// add keeps at least half of the slots free.
size_t PrometheusSink::slotFor(uint64_t key) {
  const size_t mask = slotKey_.size() - 1;
  for (size_t i = static_cast<size_t>(key) & mask;; i = (i + 1) & mask)
    if (slotVal_[i] == 0 || slotKey_[i] == key) return i;
}

void PrometheusSink::growSlots() {
  std::vector<uint64_t> keys(slotKey_.size() * 2, 0);
  std::vector<uint32_t> vals(slotVal_.size() * 2, 0);
  // After the swaps the members are the new, empty tables and the locals hold the old entries.
  // Each entry is placed anew, since its position depends on the mask.
  keys.swap(slotKey_);
  vals.swap(slotVal_);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (vals[i] == 0) continue;
    const size_t j = slotFor(keys[i]);
    slotKey_[j] = keys[i];
    slotVal_[j] = vals[i];
  }
}

// Adds each sample of r to the entry of its series, or starts a new entry. The labels are hashed
// once per record and only the series name is mixed in per sample.
void PrometheusSink::add(const prometheus::MappedRecord& r) {
  uint64_t labelsHash = 0x84222325cbf29ce4ULL;
  for (const auto& l : r.labels) labelsHash = mix(mix(labelsHash, l.name), l.value);
  for (const auto& s : r.series) {
    const uint64_t key = mix(labelsHash, s.name);
    // Growing must come before slotFor, because it moves the entries. With 1024 slots, 512 used
    // ones give 513 * 2 = 1026, so the table doubles.
    if ((slotsUsed_ + 1) * 2 > slotKey_.size()) growSlots();
    const size_t slot = slotFor(key);
    if (slotVal_[slot] == 0) {
      slotKey_[slot] = key;
      // The index is stored plus one, as 0 marks a free slot.
      slotVal_[slot] = static_cast<uint32_t>(request_->timeseries_size()) + 1;
      ++slotsUsed_;
    } else {
      const uint32_t i = slotVal_[slot] - 1;
      rw::TimeSeries* ts = request_->mutable_timeseries(static_cast<int>(i));
      if (sameSeries(*ts, r, s.name)) {
        rw::Sample* smp = ts->add_samples();
        smp->set_value(s.value);
        smp->set_timestamp(s.timestampMs);
        // lastTime_ keeps the highest time stamp of the series: after 1000 and 3000, both 2000 and
        // 2500 mark it for sorting. An equal time stamp marks it too, so that Flush can drop the
        // duplicate. The check of back() only avoids repeats in a row; Flush removes the others.
        if (s.timestampMs <= lastTime_[i]) {
          if (unordered_.empty() || unordered_.back() != i) unordered_.push_back(i);
        } else {
          lastTime_[i] = s.timestampMs;
        }
        continue;
      }
      // Another series under the same hash: it gets an entry of its own.
    }
    // After a hash collision the slot still points to the first series, so every later sample of
    // the second one gets a further entry.
    rw::TimeSeries* ts = request_->add_timeseries();
    for (size_t i = 0; i < r.labels.size(); ++i) {
      if (i == r.namePos) setLabel(ts->add_labels(), "__name__", s.name);
      setLabel(ts->add_labels(), r.labels[i].name, r.labels[i].value);
    }
    // namePos equal to the number of labels puts the name last, which the loop above never
    // reaches; this also covers a record without labels.
    if (r.namePos == r.labels.size()) setLabel(ts->add_labels(), "__name__", s.name);
    rw::Sample* smp = ts->add_samples();
    smp->set_value(s.value);
    smp->set_timestamp(s.timestampMs);
    // Every new entry appends here, so lastTime_ has the same indexes as the request's series.
    lastTime_.push_back(s.timestampMs);
  }
}

orvcore::Error PrometheusSink::Write(const orvmetric::ConstOrvMetricPtr& m) {
  if (!m) return orvcore::Error("no record");
  const prometheus::MappedRecord& r = mapper_->Map(*m);
  if (r.series.empty()) return {};
  add(r);
  ++recordsInRequest_;
  // batch_size counts records, not samples; records that map to no series are not counted.
  if (config_.flushDelay.count() == 0 || recordsInRequest_ >= static_cast<uint64_t>(config_.batch_size))
    return Flush();
  if (recordsInRequest_ == 1) flushDue_ = orvchan::SteadyClock::now() + config_.flushDelay;
  return {};
}

orvcore::Error PrometheusSink::Flush() {
  flushDue_ = orvchan::SteadyClock::time_point::max();
  if (recordsInRequest_ == 0) return {};
  // Out of order or twice at one time: sort that series' samples and keep
  // the last written of each time stamp (a record sent again wins).
  std::sort(unordered_.begin(), unordered_.end());
  unordered_.erase(std::unique(unordered_.begin(), unordered_.end()), unordered_.end());
  for (uint32_t i : unordered_) {
    auto* samples = request_->mutable_timeseries(static_cast<int>(i))->mutable_samples();
    // The sort must be stable: samples of equal time stay in the order written, which the loop
    // below relies on to keep the last.
    std::stable_sort(samples->pointer_begin(), samples->pointer_end(),
                     [](const rw::Sample* a, const rw::Sample* b) { return a->timestamp() < b->timestamp(); });
    int keep = 0;
    for (int j = 0; j < samples->size(); ++j) {
      if (keep > 0 && samples->Get(keep - 1).timestamp() == samples->Get(j).timestamp()) {
        ++duplicateSamples_;
        // The later sample takes the kept place and the older one moves into the tail to be
        // deleted. Times 1000, 2000 (b), 2000 (c), 3000 become 1000, c, 3000, b with keep = 3, and
        // the last one is cut off.
        samples->SwapElements(keep - 1, j);
        continue;
      }
      if (keep != j) samples->SwapElements(keep, j);
      ++keep;
    }
    samples->DeleteSubrange(keep, samples->size() - keep);
  }
  const uint64_t records = recordsInRequest_;
  recordsInRequest_ = 0;
  if (queue_) {
    // ByteSizeLong also caches the sizes that the serialising call below uses, so request_ must
    // not change in between.
    const size_t size = request_->ByteSizeLong();
    BatchBuffer buf;
    queue_->TakeSpare(buf);
    if (buf.cap < size) {
      buf.data = std::make_unique<char[]>(size);
      buf.cap = size;
    }
    request_->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buf.data.get()));
    buf.size = size;
    orvlogger::ComponentDebug(name, "Flush(): Flushing", records, "records,", request_->timeseries_size(), "series");
    queue_->Submit(std::move(buf), records);
  }
  // The messages stay allocated for the next request.
  request_->Clear();
  // Clearing the values is enough to free the slots; the old keys may stay. The table keeps its
  // grown size for the next request.
  std::fill(slotVal_.begin(), slotVal_.end(), 0);
  slotsUsed_ = 0;
  unordered_.clear();
  lastTime_.clear();
  logCounts(false);
  return {};
}

void PrometheusSink::logCounts(bool force) {
  const prometheus::MappingCounts& c = mapper_->Counts();
  const bool changed = c.textFields != logged_.textFields || c.nameClashes != logged_.nameClashes ||
                       c.labelsRefused != logged_.labelsRefused || c.labelClashes != logged_.labelClashes ||
                       duplicateSamples_ != loggedDuplicates_;
  // force lifts the one-minute limit but not this check. A change held back by the limit stays
  // pending, because logged_ is updated only when a line is written.
  if (!changed) return;
  const auto now = orvchan::SteadyClock::now();
  if (!force && lastCountLog_ != orvchan::SteadyClock::time_point{} && now - lastCountLog_ < std::chrono::minutes(1))
    return;
  lastCountLog_ = now;
  logged_ = c;
  loggedDuplicates_ = duplicateSamples_;
  orvlogger::ComponentInfo(name, "left out since start: text fields", c.textFields, "; fields in name clashes",
                           c.nameClashes, "; labels refused", c.labelsRefused, "; labels in clashes", c.labelClashes,
                           "; samples twice at one time", duplicateSamples_, "; names sanitised", c.renamed);
}

SendResult PrometheusSink::send(std::string_view body) {
  // One compressed copy per sender thread, kept for the next batch.
  thread_local std::string compressed;
  // RawCompress needs room for the worst case and reports the real length in len; it writes the
  // plain block format that remote write expects, not the framed one.
  compressed.resize(snappy::MaxCompressedLength(body.size()));
  size_t len = 0;
  snappy::RawCompress(body.data(), body.size(), compressed.data(), &len);

  httpclient::Request req;
  req.method = "POST";
  req.url = config_.url;
  req.body = std::string_view(compressed.data(), len);
  req.headers.push_back("Content-Encoding: snappy");
  req.headers.push_back("Content-Type: application/x-protobuf");
  req.headers.push_back("X-Prometheus-Remote-Write-Version: 0.1.0");
  req.headers.push_back("User-Agent: orvmetricd");
  if (!config_.username.empty()) {
    req.basicAuth = true;
    req.username = config_.username;
    req.password = config_.password;
  } else if (!config_.bearer_token.empty()) {
    req.headers.push_back("Authorization: Bearer " + config_.bearer_token);
  }
  httpclient::Response resp;
  if (orvcore::Error err = client_->Do(req, resp))
    return SendResult::Retry(orvlogger::detail::List("Flush(): transport/tcp error:", err));
  return SendResult::OfAnswer(resp.status, resp.statusText, resp.body, resp.retryAfter);
}

void PrometheusSink::Close() {
  if (closed_) return;
  closed_ = true;
  orvlogger::ComponentDebug(name, "Close()");
  // The last request must reach the queue before the queue closes, and the connections go last
  // because send uses them.
  if (orvcore::Error err = Flush()) orvlogger::ComponentError(name, "Close: flush failed:", err.message());
  logCounts(true);
  if (queue_) queue_->CloseForSink();
  if (client_) client_->CloseIdleConnections();
}

PrometheusSink::~PrometheusSink() {
  // For a sink dropped without Close: records still in request_ are not submitted. queue_ is null
  // when init failed early or in check mode.
  if (!closed_ && queue_) queue_->Close(orvchan::SteadyClock::now());
}

}  // namespace sinks
