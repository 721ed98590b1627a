#include "sinks/influxAsyncSink.h"

#include <algorithm>
#include <chrono>

#include "pkg/influxClient/influxAsyncClient.h"
#include "pkg/influxClient/influxClient.h"
#include "pkg/lineprotocol/encoder.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/textform.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/sinkConfig.h"

namespace sinks {

namespace {

unsigned clampU(uint64_t v) { return static_cast<unsigned>(std::min<uint64_t>(v, 0xffffffffu)); }

// Whole milliseconds of a duration text; 0 when it does not parse.
unsigned wholeMillis(const std::string& text) {
  if (text.empty()) return 0;
  auto d = orv::ParseDuration(text);
  if (!d) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
  return ms <= 0 ? 0 : clampU(static_cast<uint64_t>(ms));
}

// The record's point: its tags, a "meta_as_tags" meta value replacing the
// tag of its key or added, sorted by key; its fields; the time stamp in the
// encoder's precision. A record that cannot be a line is refused here: in a
// batch it would make the server refuse the whole batch.
orv::Error encodePoint(lineprotocol::Encoder& enc, const orvmetric::OrvMetric& m,
                       const orvmetric::MetaAsTags& metaAsTags,
                       std::vector<std::pair<std::string_view, std::string_view>>& tags) {
  tags.clear();
  for (const auto& [k, v] : m.Tags()) tags.emplace_back(k, v);
  for (const auto& [k, enabled] : metaAsTags) {
    if (!enabled) continue;
    const std::string* mv = m.FindMeta(k);
    if (!mv) continue;
    std::string_view key = k;  // a structured binding cannot be captured by clang 14
    auto it = std::find_if(tags.begin(), tags.end(), [key](const auto& t) { return t.first == key; });
    if (it != tags.end()) it->second = *mv;
    else tags.emplace_back(k, *mv);
  }
  std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  enc.StartLine(m.Name());
  for (const auto& [k, v] : tags) enc.AddTag(k, v);
  for (const auto& [k, v] : m.Fields()) enc.AddField(k, v);
  enc.EndLine(m.Time());
  if (enc.Err()) {
    std::string msg = enc.Err().message();
    enc.ClearErr();
    return orv::Error("Encoding failed: " + msg);
  }
  return {};
}

}  // namespace

std::pair<std::unique_ptr<Sink>, orv::Error> InfluxAsyncSink::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<InfluxAsyncSink> s(new InfluxAsyncSink());
  if (auto err = s->init(name, raw)) return {nullptr, err};
  return {std::move(s), orv::Error()};
}

orv::Error InfluxAsyncSink::init(const std::string& entryName, const std::string& raw) {
  name = "InfluxSink(" + entryName + ")";
  config = Config{};
  Config& c = config;
  if (auto err = ReadSinkConfig(name, raw, c.common, [&](orvconfig::Binder& b) {
        b.String("host", c.host).String("port", c.port).String("database", c.database);
        b.String("user", c.user).Secret("password", c.password).String("organization", c.organization);
        b.Bool("ssl", c.ssl).Uint("batch_size", c.batch_size).Uint("flush_interval", c.flush_interval);
        b.String("retry_interval", c.retry_interval).Uint("retry_exponential_base", c.retry_exponential_base);
        b.Uint("max_retries", c.max_retries).String("max_retry_time", c.max_retry_time);
        b.String("custom_flush_interval", c.custom_flush_interval).Uint("max_retry_attempts", c.max_retry_attempts);
      }))
    return err;
  if (config.port.empty()) return orv::Error("missing port configuration required by InfluxSink");
  if (config.database.empty()) return orv::Error("missing database configuration required by InfluxSink");
  if (config.organization.empty()) return orv::Error("missing organization configuration required by InfluxSink");
  if (config.password.empty()) return orv::Error("missing password configuration required by InfluxSink");

  meta_as_tags = MetaAsTagsSet(config.common.meta_as_tags);
  influxRetryInterval = wholeMillis(config.retry_interval);
  influxMaxRetryTime = wholeMillis(config.max_retry_time);
  if (!config.custom_flush_interval.empty()) {
    auto d = orv::ParseDuration(config.custom_flush_interval);
    if (!d)
      return orv::Error("invalid duration in 'custom_flush_interval': time: invalid duration " +
                        orv::Quote(config.custom_flush_interval));
    customFlushInterval = *d;
  }
  // The configuration check contacts no server.
  if (orv::CheckOnly()) return {};
  if (auto err = connect()) return orv::Error("unable to connect: " + err.message());
  encoder.SetPrecision(lineprotocol::Precision::Second);

  errors = writeApi->Errors();
  errorThread = std::thread([this] {
    orv::Error e;
    while (errors->Recv(e)) orvlogger::ComponentError(name, e.message());
  });
  return {};
}

orv::Error InfluxAsyncSink::connect() {
  std::string url = (config.ssl ? "https://" : "http://") + config.host + ":" + config.port;
  std::string token = config.user.empty() ? config.password : config.user + ":" + config.password;
  orvlogger::ComponentDebug(name, "Using URI", url, "Org", config.organization, "Bucket", config.database);
  // A URL without host means the local machine; libcurl would refuse it.
  if (config.host.empty()) url = (config.ssl ? "https://localhost:" : "http://localhost:") + config.port;

  influxclient::AsyncSettings s;
  s.serverURL = url;
  s.token = token;
  s.org = config.organization;
  s.bucket = config.database;
  s.precision = "s";
  influxclient::WriteOptions& w = s.write;
  w.precision = std::chrono::seconds(1);
  if (config.batch_size != 0) {
    orvlogger::ComponentDebug(name, "Batch size", config.batch_size);
    w.batchSize = clampU(config.batch_size);
  }
  if (config.flush_interval != 0) {
    orvlogger::ComponentDebug(name, "Flush interval", config.flush_interval);
    w.flushIntervalMs = clampU(config.flush_interval);
  }
  if (influxRetryInterval != 0) {
    orvlogger::ComponentDebug(name, "MaxRetryInterval", influxRetryInterval);
    w.maxRetryIntervalMs = influxRetryInterval;
  }
  if (influxMaxRetryTime != 0) {
    orvlogger::ComponentDebug(name, "MaxRetryTime", influxMaxRetryTime);
    w.maxRetryTimeMs = influxMaxRetryTime;
  }
  if (config.retry_exponential_base != 0) {
    orvlogger::ComponentDebug(name, "Exponential Base", config.retry_exponential_base);
    w.exponentialBase = clampU(config.retry_exponential_base);
  }
  if (config.max_retries != 0) {
    orvlogger::ComponentDebug(name, "Max Retries", config.max_retries);
    w.maxRetries = clampU(config.max_retries);
  }
  // A longest pause below the first one shortens the first one too.
  w.retryIntervalMs = std::min(w.retryIntervalMs, w.maxRetryIntervalMs);

  influxclient::Options o;
  o.write = w;
  client = std::make_shared<influxclient::Client>(url, token, o);
  auto [healthy, err] = client->Ping();
  if (err) return err;
  if (!healthy) return orv::Error("connection to " + url + " not healthy");
  s.onDropped = [n = name](uint64_t points, std::string_view reason) { orv::CountDropped(n, reason, points); };
  writeApi = std::make_unique<influxclient::AsyncWriter>(std::move(s));
  writeApi->SetWriteFailedCallback(
      [this](const std::string& batch, unsigned n, const orv::Error& e) { return OnWriteFailed(batch, n, e); });
  return {};
}

bool InfluxAsyncSink::OnWriteFailed(const std::string& batch, unsigned retryAttempts, const orv::Error& err) {
  // The lines of the batch: the empty part after its final line feed is
  // no metric.
  int64_t parts = std::count(batch.begin(), batch.end(), '\n');
  if (!batch.empty() && batch.back() != '\n') ++parts;
  orvlogger::ComponentError(name, "Failed to write batch with " + std::to_string(parts) + " metrics " +
                                      std::to_string(retryAttempts) + " times (max: " +
                                      std::to_string(config.max_retry_attempts) + "): " + err.message());
  return retryAttempts <= config.max_retry_attempts;
}

orv::Error InfluxAsyncSink::Write(const orvmetric::OrvMetricPtr& m) {
  if (!m) return orv::Error("Encoding failed: no record");
  if (closed || !writeApi) return orv::Error("sink is closed");
  if (customFlushInterval.count() != 0) {
    orv::MutexLock lk(timerLock);
    if (!timerPending) {
      timerPending = true;
      if (!flushTimer)
        flushTimer = std::make_unique<orvchan::OneShotTimer>([this] {
          if (auto err = Flush()) orvlogger::ComponentError(name, "flush failed:", err.message());
        });
      flushTimer->Reset(customFlushInterval);
    }
  }
  encoder.Reset();
  if (auto err = encodePoint(encoder, *m, meta_as_tags, tagScratch)) return err;
  writeApi->WritePoint(encoder.Bytes());
  return {};
}

orv::Error InfluxAsyncSink::Flush() {
  orvlogger::ComponentDebug(name, "Flushing");
  if (writeApi) writeApi->Flush();
  orv::MutexLock lk(timerLock);
  // The next Write arms a new timer.
  timerPending = false;
  return {};
}

void InfluxAsyncSink::Close() {
  if (closed) return;
  closed = true;
  orvlogger::ComponentDebug(name, "Closing InfluxDB connection");
  if (writeApi) {
    // Sends what is queued within its time limit; what it cannot send it
    // reports on the error queue, which the error thread writes out.
    writeApi->Close();
    auto st = writeApi->Stats();
    if (st.pointsDropped != 0 || st.errorsNotQueued != 0)
      orvlogger::ComponentError(name, "Closed:", st.pointsDropped, "of", st.pointsQueued, "metrics in",
                                st.batchesDropped, "batches were not delivered;", st.errorsNotQueued,
                                "error reports were lost to a full error queue");
  }
  if (errorThread.joinable()) errorThread.join();
  std::unique_ptr<orvchan::OneShotTimer> t;
  {
    orv::MutexLock lk(timerLock);
    t = std::move(flushTimer);
  }
  t.reset();
  if (client) client->Close();
}

InfluxAsyncSink::~InfluxAsyncSink() { Close(); }

}  // namespace sinks
