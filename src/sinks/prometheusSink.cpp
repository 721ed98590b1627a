#include "sinks/prometheusSink.h"

#include <snappy.h>

#include <algorithm>
#include <functional>

#include "pkg/httpClient/httpClient.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/initContext.h"
#include "pkg/orvLogger/orvLogger.h"
#include "remoteWrite.pb.h"
#include "sinks/sinkConfig.h"

namespace sinks {

namespace {

namespace rw = orvprom::remotewrite;

uint64_t mix(uint64_t h, std::string_view s) {
  // Not for safety against chosen names: a collision only costs a second
  // entry of one series in the request, which receivers take.
  const uint64_t x = std::hash<std::string_view>{}(s);
  return (h ^ (x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2))) * 0xff51afd7ed558ccdULL;
}

void setLabel(rw::Label* l, std::string_view name, std::string_view value) {
  l->mutable_name()->assign(name.data(), name.size());
  l->mutable_value()->assign(value.data(), value.size());
}

// The series' labels are exactly r's labels with __name__ = name.
bool sameSeries(const rw::TimeSeries& ts, const orvprom::MappedRecord& r, std::string_view name) {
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

PrometheusSink::PrometheusSink() : request(std::make_unique<rw::WriteRequest>()) {}

orv::Result<std::unique_ptr<Sink>> PrometheusSink::New(const std::string& name, const orvconfig::json& entry,
                                                   const orv::InitContext& ctx) {
  std::unique_ptr<PrometheusSink> s(new PrometheusSink());
  if (auto err = s->init(name, entry, ctx)) return {nullptr, err};
  return {std::move(s), orv::Error()};
}

orv::Error PrometheusSink::init(const std::string& entryName, const orvconfig::json& entry, const orv::InitContext& ctx) {
  name = "PrometheusSink(" + entryName + ")";
  config = Config{};
  orvlogger::ComponentDebug(name, "Init()");
  defaultSinkConfig common;
  if (auto err = ReadSinkConfig(name, entry, common, [this](orvconfig::Binder& b) {
        Config& c = config;
        b.String("url", c.url).String("username", c.username).Secret("password", c.password);
        b.Secret("bearer_token", c.bearer_token).StringMap("extra_labels", c.extra_labels);
        b.Int("batch_size", c.batch_size).String("flush_delay", c.flush_delay).String("timeout", c.timeout);
        b.Int("parallel_requests", c.parallel_requests);
        BindDeliveryKeys(b, c.delivery);
      }))
    return err;
  config.meta_as_tags = common.meta_as_tags;
  if (config.url.empty()) return orv::Error("`url` config option is required for Prometheus sink");
  if (auto err = orvhttp::Client::CheckURL(config.url)) return orv::Error("invalid `url`: " + err.message());
  // A password in the address would be shown wherever the address is.
  if (size_t a = config.url.find("://"); a != std::string::npos) {
    const size_t end = config.url.find_first_of("/?#", a + 3);
    if (config.url.substr(a + 3, end == std::string::npos ? std::string::npos : end - a - 3).find('@') !=
        std::string::npos)
      return orv::Error("`url` holds credentials; give them as username and password");
  }
  if (!config.username.empty() || !config.password.empty()) {
    if (config.username.empty()) return orv::Error("basic authentication requires username");
    if (config.password.empty()) return orv::Error("basic authentication requires password");
    if (!config.bearer_token.empty())
      return orv::Error("both basic authentication and `bearer_token` are set: use one of them");
  }
  if (config.batch_size < 1) return orv::Error("`batch_size` must be at least 1");
  if (config.parallel_requests < 1 || config.parallel_requests > 64)
    return orv::Error("`parallel_requests` must be between 1 and 64");
  if (auto d = orv::ParseDuration(config.flush_delay); d && d->count() >= 0) {
    config.flushDelay = *d;
  } else {
    return orv::Error("invalid `flush_delay`: \"" + config.flush_delay + "\"");
  }
  if (auto d = orv::ParseDuration(config.timeout); d && d->count() >= 0) {
    config.timeoutD = *d;
  } else {
    return orv::Error("invalid `timeout`: \"" + config.timeout + "\"");
  }
  for (const auto& [k, v] : config.extra_labels) {
    std::string clean;
    orvprom::AppendSanitized(k, true, clean);
    if (clean.empty() || clean.starts_with("__"))
      return orv::Error("`extra_labels`: the label name \"" + k + "\" is not allowed");
  }

  orvprom::MappingOptions mo;
  for (const auto& k : config.meta_as_tags)
    if (std::find(mo.metaLabels.begin(), mo.metaLabels.end(), k) == mo.metaLabels.end()) mo.metaLabels.push_back(k);
  mo.extraLabels = config.extra_labels;
  mapper = std::make_unique<orvprom::SeriesMapper>(std::move(mo));
  slotKey.assign(1024, 0);
  slotVal.assign(1024, 0);

  orvhttp::ClientOptions co;
  co.timeout = config.timeoutD;
  co.idleConnTimeout = std::chrono::seconds(120);
  co.maxIdleConnections = static_cast<size_t>(config.parallel_requests);
  client = std::make_unique<orvhttp::Client>(co);

  DeliveryQueue::Options o;
  o.name = name;
  if (auto err = ApplyDeliveryKeys(config.delivery, o)) return err;
  // -check sends nothing and must not take a running daemon's spool.
  if (ctx.checkOnly) return {};
  o.maxInFlight = static_cast<int>(config.parallel_requests);
  auto [q, err] = DeliveryQueue::Open(o, [this](std::string_view body, uint64_t) { return send(body); });
  if (err) return err;
  queue = std::move(q);
  return {};
}

size_t PrometheusSink::slotFor(uint64_t key) {
  const size_t mask = slotKey.size() - 1;
  for (size_t i = static_cast<size_t>(key) & mask;; i = (i + 1) & mask)
    if (slotVal[i] == 0 || slotKey[i] == key) return i;
}

void PrometheusSink::growSlots() {
  std::vector<uint64_t> keys(slotKey.size() * 2, 0);
  std::vector<uint32_t> vals(slotVal.size() * 2, 0);
  keys.swap(slotKey);
  vals.swap(slotVal);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (vals[i] == 0) continue;
    const size_t j = slotFor(keys[i]);
    slotKey[j] = keys[i];
    slotVal[j] = vals[i];
  }
}

void PrometheusSink::add(const orvprom::MappedRecord& r) {
  uint64_t labelsHash = 0x84222325cbf29ce4ULL;
  for (const auto& l : r.labels) labelsHash = mix(mix(labelsHash, l.name), l.value);
  for (const auto& s : r.series) {
    const uint64_t key = mix(labelsHash, s.name);
    if ((slotsUsed + 1) * 2 > slotKey.size()) growSlots();
    const size_t slot = slotFor(key);
    if (slotVal[slot] == 0) {
      slotKey[slot] = key;
      slotVal[slot] = static_cast<uint32_t>(request->timeseries_size()) + 1;
      ++slotsUsed;
    } else {
      const uint32_t i = slotVal[slot] - 1;
      rw::TimeSeries* ts = request->mutable_timeseries(static_cast<int>(i));
      if (sameSeries(*ts, r, s.name)) {
        rw::Sample* smp = ts->add_samples();
        smp->set_value(s.value);
        smp->set_timestamp(s.timestampMs);
        if (s.timestampMs <= lastTime[i]) {
          if (unordered.empty() || unordered.back() != i) unordered.push_back(i);
        } else {
          lastTime[i] = s.timestampMs;
        }
        continue;
      }
      // Another series under the same hash: it gets an entry of its own.
    }
    rw::TimeSeries* ts = request->add_timeseries();
    for (size_t i = 0; i < r.labels.size(); ++i) {
      if (i == r.namePos) setLabel(ts->add_labels(), "__name__", s.name);
      setLabel(ts->add_labels(), r.labels[i].name, r.labels[i].value);
    }
    if (r.namePos == r.labels.size()) setLabel(ts->add_labels(), "__name__", s.name);
    rw::Sample* smp = ts->add_samples();
    smp->set_value(s.value);
    smp->set_timestamp(s.timestampMs);
    lastTime.push_back(s.timestampMs);
  }
}

orv::Error PrometheusSink::Write(const orvmetric::ConstOrvMetricPtr& m) {
  if (!m) return orv::Error("no record");
  const orvprom::MappedRecord& r = mapper->Map(*m);
  if (r.series.empty()) return {};
  add(r);
  ++recordsInRequest;
  if (config.flushDelay.count() == 0 || recordsInRequest >= static_cast<uint64_t>(config.batch_size))
    return Flush();
  if (recordsInRequest == 1) flushDue = orvchan::SteadyClock::now() + config.flushDelay;
  return {};
}

orv::Error PrometheusSink::Flush() {
  flushDue = orvchan::SteadyClock::time_point::max();
  if (recordsInRequest == 0) return {};
  // Out of order or twice at one time: sort that series' samples and keep
  // the last written of each time stamp (a record sent again wins).
  std::sort(unordered.begin(), unordered.end());
  unordered.erase(std::unique(unordered.begin(), unordered.end()), unordered.end());
  for (uint32_t i : unordered) {
    auto* samples = request->mutable_timeseries(static_cast<int>(i))->mutable_samples();
    std::stable_sort(samples->pointer_begin(), samples->pointer_end(),
                     [](const rw::Sample* a, const rw::Sample* b) { return a->timestamp() < b->timestamp(); });
    int keep = 0;
    for (int j = 0; j < samples->size(); ++j) {
      if (keep > 0 && samples->Get(keep - 1).timestamp() == samples->Get(j).timestamp()) {
        ++duplicateSamples;
        samples->SwapElements(keep - 1, j);
        continue;
      }
      if (keep != j) samples->SwapElements(keep, j);
      ++keep;
    }
    samples->DeleteSubrange(keep, samples->size() - keep);
  }
  const uint64_t records = recordsInRequest;
  recordsInRequest = 0;
  if (queue) {
    const size_t size = request->ByteSizeLong();
    BatchBuffer buf;
    queue->TakeSpare(buf);
    if (buf.cap < size) {
      buf.data = std::make_unique<char[]>(size);
      buf.cap = size;
    }
    request->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buf.data.get()));
    buf.size = size;
    orvlogger::ComponentDebug(name, "Flush(): Flushing", records, "records,", request->timeseries_size(), "series");
    queue->Submit(std::move(buf), records);
  }
  // The messages stay allocated for the next request.
  request->Clear();
  std::fill(slotVal.begin(), slotVal.end(), 0);
  slotsUsed = 0;
  unordered.clear();
  lastTime.clear();
  logCounts(false);
  return {};
}

void PrometheusSink::logCounts(bool force) {
  const orvprom::MappingCounts& c = mapper->Counts();
  const bool changed = c.textFields != logged.textFields || c.nameClashes != logged.nameClashes ||
                       c.labelsRefused != logged.labelsRefused || c.labelClashes != logged.labelClashes ||
                       duplicateSamples != loggedDuplicates;
  if (!changed) return;
  const auto now = orvchan::SteadyClock::now();
  if (!force && lastCountLog != orvchan::SteadyClock::time_point{} && now - lastCountLog < std::chrono::minutes(1))
    return;
  lastCountLog = now;
  logged = c;
  loggedDuplicates = duplicateSamples;
  orvlogger::ComponentInfo(name, "left out since start: text fields", c.textFields, "; fields in name clashes",
                           c.nameClashes, "; labels refused", c.labelsRefused, "; labels in clashes", c.labelClashes,
                           "; samples twice at one time", duplicateSamples, "; names sanitised", c.renamed);
}

SendResult PrometheusSink::send(std::string_view body) {
  // One compressed copy per sender thread, kept for the next batch.
  thread_local std::string compressed;
  compressed.resize(snappy::MaxCompressedLength(body.size()));
  size_t len = 0;
  snappy::RawCompress(body.data(), body.size(), compressed.data(), &len);

  orvhttp::Request req;
  req.method = "POST";
  req.url = config.url;
  req.body = std::string_view(compressed.data(), len);
  req.headers.push_back("Content-Encoding: snappy");
  req.headers.push_back("Content-Type: application/x-protobuf");
  req.headers.push_back("X-Prometheus-Remote-Write-Version: 0.1.0");
  req.headers.push_back("User-Agent: orvmetricd");
  if (!config.username.empty()) {
    req.basicAuth = true;
    req.username = config.username;
    req.password = config.password;
  } else if (!config.bearer_token.empty()) {
    req.headers.push_back("Authorization: Bearer " + config.bearer_token);
  }
  orvhttp::Response resp;
  if (orv::Error err = client->Do(req, resp))
    return SendResult::Retry(orvlogger::detail::List("Flush(): transport/tcp error:", err));
  return SendResult::OfAnswer(resp.status, resp.statusText, resp.body, resp.retryAfter);
}

void PrometheusSink::Close() {
  if (closed) return;
  closed = true;
  orvlogger::ComponentDebug(name, "Close()");
  if (orv::Error err = Flush()) orvlogger::ComponentError(name, "Close: flush failed:", err.message());
  logCounts(true);
  if (queue) queue->CloseForSink();
  if (client) client->CloseIdleConnections();
}

PrometheusSink::~PrometheusSink() {
  if (!closed && queue) queue->Close(orvchan::SteadyClock::now());
}

}  // namespace sinks
