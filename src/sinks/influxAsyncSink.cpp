#include "sinks/influxAsyncSink.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "pkg/httpClient/httpClient.h"
#include "pkg/influxClient/influxClient.h"
#include "pkg/lineprotocol/encoder.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/textform.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/sinkConfig.h"

namespace sinks {

namespace {

// Caps instead of cutting off high bits: 5000000000 becomes 4294967295, where a plain cast would
// give 705032704.
unsigned clampU(uint64_t v) { return static_cast<unsigned>(std::min<uint64_t>(v, 0xffffffffu)); }

// Whole milliseconds of a duration text; 0 when it does not parse.
unsigned wholeMillis(const std::string& text) {
  if (text.empty()) return 0;
  auto d = orvcore::ParseDuration(text);
  if (!d) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
  return ms <= 0 ? 0 : clampU(static_cast<uint64_t>(ms));
}

// The record's point: its tags, a "meta_as_tags" meta value replacing the
// tag of its key or added, sorted by key; its fields; the time stamp in the
// encoder's precision. A record that cannot be a line is refused here: in a
// batch it would make the server refuse the whole batch.
orvcore::Error encodePoint(lineprotocol::Encoder& enc, const orvmetric::OrvMetric& m,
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
    return orvcore::Error("Encoding failed: " + msg);
  }
  return {};
}

}  // namespace

std::pair<std::unique_ptr<Sink>, orvcore::Error> InfluxAsyncSink::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<InfluxAsyncSink> s(new InfluxAsyncSink());
  if (auto err = s->init(name, raw)) return {nullptr, err};
  return {std::move(s), orvcore::Error()};
}

orvcore::Error InfluxAsyncSink::init(const std::string& entryName, const std::string& raw) {
  name = "InfluxSink(" + entryName + ")";
  config_ = Config{};
  Config& c = config_;
  if (auto err = ReadSinkConfig(name, raw, c.common, [&](orvconfig::Binder& b) {
        b.String("host", c.host).String("port", c.port).String("database", c.database);
        b.String("user", c.user).Secret("password", c.password).String("organization", c.organization);
        b.Bool("ssl", c.ssl).Uint("batch_size", c.batch_size).Uint("flush_interval", c.flush_interval);
        b.String("retry_interval", c.retry_interval).Uint("retry_exponential_base", c.retry_exponential_base);
        b.Uint("max_retries", c.max_retries).String("max_retry_time", c.max_retry_time);
        b.String("custom_flush_interval", c.custom_flush_interval).Uint("max_retry_attempts", c.max_retry_attempts);
        BindDeliveryKeys(b, c.delivery);
      }))
    return err;
  if (config_.port.empty()) return orvcore::Error("missing port configuration required by InfluxSink");
  if (config_.database.empty()) return orvcore::Error("missing database configuration required by InfluxSink");
  if (config_.organization.empty()) return orvcore::Error("missing organization configuration required by InfluxSink");
  if (config_.password.empty()) return orvcore::Error("missing password configuration required by InfluxSink");

  meta_as_tags = MetaAsTagsSet(config_.common.meta_as_tags);
  influxRetryInterval_ = wholeMillis(config_.retry_interval);
  influxMaxRetryTime_ = wholeMillis(config_.max_retry_time);
  if (!config_.custom_flush_interval.empty()) {
    auto d = orvcore::ParseDuration(config_.custom_flush_interval);
    if (!d)
      return orvcore::Error("invalid duration in 'custom_flush_interval': time: invalid duration " +
                        orvcore::Quote(config_.custom_flush_interval));
    customFlushInterval_ = *d;
  }
  DeliveryQueue::Options qo;
  qo.name = name;
  if (auto err = ApplyDeliveryKeys(config_.delivery, qo)) return err;
  // The configuration check contacts no server.
  if (orvcore::CheckOnly()) return {};
  if (auto err = connect(qo)) return orvcore::Error("unable to connect: " + err.message());
  encoder_.SetPrecision(lineprotocol::Precision::Second);
  InfluxAsyncSink* self = this;
  auto [q, qerr] = DeliveryQueue::Open(qo, [self](std::string_view body, uint64_t) { return self->send(body); });
  if (qerr) return qerr;
  queue_ = std::move(q);
  return {};
}

orvcore::Error InfluxAsyncSink::connect(DeliveryQueue::Options& qo) {
  std::string url = (config_.ssl ? "https://" : "http://") + config_.host + ":" + config_.port;
  std::string token = config_.user.empty() ? config_.password : config_.user + ":" + config_.password;
  orvlogger::ComponentDebug(name, "Using URI", url, "Org", config_.organization, "Bucket", config_.database);
  // A URL without host means the local machine; libcurl would refuse it.
  if (config_.host.empty()) url = (config_.ssl ? "https://localhost:" : "http://localhost:") + config_.port;

  influxclient::WriteOptions w;
  w.precision = std::chrono::seconds(1);
  if (config_.batch_size != 0) {
    orvlogger::ComponentDebug(name, "Batch size", config_.batch_size);
    w.batchSize = clampU(config_.batch_size);
  }
  if (config_.flush_interval != 0) {
    orvlogger::ComponentDebug(name, "Flush interval", config_.flush_interval);
    w.flushIntervalMs = clampU(config_.flush_interval);
  }
  if (influxRetryInterval_ != 0) {
    orvlogger::ComponentDebug(name, "MaxRetryInterval", influxRetryInterval_);
    w.maxRetryIntervalMs = influxRetryInterval_;
  }
  if (influxMaxRetryTime_ != 0) {
    orvlogger::ComponentDebug(name, "MaxRetryTime", influxMaxRetryTime_);
    w.maxRetryTimeMs = influxMaxRetryTime_;
  }
  if (config_.retry_exponential_base != 0) {
    orvlogger::ComponentDebug(name, "Exponential Base", config_.retry_exponential_base);
    w.exponentialBase = clampU(config_.retry_exponential_base);
  }
  if (config_.max_retries != 0) {
    orvlogger::ComponentDebug(name, "Max Retries", config_.max_retries);
    w.maxRetries = clampU(config_.max_retries);
  }
  // A longest pause below the first one shortens the first one too.
  w.retryIntervalMs = std::min(w.retryIntervalMs, w.maxRetryIntervalMs);

  batchSize_ = std::max(1u, w.batchSize);
  flushEvery_ = std::chrono::milliseconds(w.flushIntervalMs);
  if (customFlushInterval_.count() > 0) flushEvery_ = std::min(flushEvery_, customFlushInterval_);

  // The retry options are limits: a batch is repeated while both the
  // client's count ("max_retries") and the sink's ("max_retry_attempts")
  // allow, within "max_retry_time" of its first failure; then it is dropped.
  qo.maxInFlight = 2;
  qo.retry.initial = std::chrono::milliseconds(w.retryIntervalMs);
  qo.retry.max = std::chrono::milliseconds(w.maxRetryIntervalMs);
  qo.retry.base = std::max(1u, w.exponentialBase);
  const uint64_t repeats = std::min<uint64_t>(w.maxRetries, config_.max_retry_attempts + 1);
  qo.retry.maxAttempts = repeats + 1;
  qo.retry.maxTime = std::chrono::milliseconds(std::max(1u, w.maxRetryTimeMs));

  influxclient::Options o;
  o.write = w;
  influxclient::Client client(url, token, o);
  auto [healthy, err] = client.Ping();
  client.Close();
  if (err) return err;
  if (!healthy) return orvcore::Error("connection to " + url + " not healthy");

  httpclient::ClientOptions ho;
  ho.timeout = std::chrono::seconds(o.httpRequestTimeoutSec);
  ho.maxIdleConnections = 2;
  ho.idleConnTimeout = std::chrono::seconds(90);
  http_ = std::make_unique<httpclient::Client>(ho);
  writeURL_ = url + "/api/v2/write?bucket=" + influxclient::QueryEscape(config_.database) +
              "&org=" + influxclient::QueryEscape(config_.organization) + "&precision=s";
  if (!token.empty()) authHeader_ = "Authorization: Token " + token;
  return {};
}

InfluxAsyncSink::WriteFailure InfluxAsyncSink::OnWriteFailed(std::string_view batch, unsigned retryAttempts,
                                                             const orvcore::Error& err) const {
  // The lines of the batch: the empty part after its final line feed is
  // no metric.
  int64_t parts = std::count(batch.begin(), batch.end(), '\n');
  if (!batch.empty() && batch.back() != '\n') ++parts;
  WriteFailure f;
  f.entry = "Failed to write batch with " + std::to_string(parts) + " metrics " + std::to_string(retryAttempts) +
            " times (max: " + std::to_string(config_.max_retry_attempts) + "): " + err.message();
  f.repeat = retryAttempts <= config_.max_retry_attempts;
  return f;
}

// On a sender thread. The engine logs the failure entry (the first of a
// failing server at once, then with its counts once a minute) and repeats
// or drops the batch.
SendResult InfluxAsyncSink::send(std::string_view body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = writeURL_;
  req.headers.push_back("Content-Type: text/plain; charset=utf-8");
  req.headers.push_back("User-Agent: orvmetricd");
  if (!authHeader_.empty()) req.headers.push_back(authHeader_);
  req.body = body;
  httpclient::Response resp;
  orvcore::Error err = http_->Do(req, resp);
  SendResult::Kind kind = SendResult::kRetry;
  if (!err) {
    kind = SendResult::KindOfStatus(resp.status);
    if (kind != SendResult::kDelivered) {
      std::string msg = resp.statusText.empty() ? std::to_string(resp.status) : resp.statusText;
      std::string detail = resp.body;
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ' '))
        detail.pop_back();
      if (!detail.empty()) msg += ": " + detail;
      err = orvcore::Error(msg);
    }
  }
  const size_t key = std::hash<std::string_view>{}(body);
  orvcore::MutexLock lk(attemptsMu_);
  if (kind == SendResult::kDelivered) {
    attempts_.erase(key);
    return SendResult::Delivered();
  }
  auto it = attempts_.find(key);
  const unsigned repeats = it == attempts_.end() ? 0 : it->second;
  WriteFailure f = OnWriteFailed(body, repeats, err);
  if (kind == SendResult::kRetry && f.repeat) {
    // Batches the engine gave up for other reasons (a full buffer, the
    // retry time) leave their counts behind; keep the table small.
    if (attempts_.size() > 4096) attempts_.clear();
    attempts_[key] = repeats + 1;
    return SendResult::Retry(std::move(f.entry));
  }
  if (it != attempts_.end()) attempts_.erase(it);
  if (kind == SendResult::kRefused) return SendResult::Refused(std::move(f.entry));
  // Past the sink's limit: the engine, holding the same limit, drops it now.
  return SendResult::Retry(std::move(f.entry));
}

void InfluxAsyncSink::submit() {
  due_ = orvchan::SteadyClock::time_point::max();
  if (records_ == 0 || !queue_) return;
  queue_->SubmitEncoded(encoder_, records_);
  records_ = 0;
}

orvcore::Error InfluxAsyncSink::Write(const orvmetric::ConstOrvMetricPtr& m) {
  if (!m) return orvcore::Error("Encoding failed: no record");
  if (closed_ || !queue_) return orvcore::Error("sink is closed");
  if (auto err = encodePoint(encoder_, *m, meta_as_tags, tagScratch_)) return err;
  if (records_++ == 0) due_ = orvchan::SteadyClock::now() + flushEvery_;
  if (records_ >= batchSize_) submit();
  return {};
}

orvcore::Error InfluxAsyncSink::Flush() {
  orvlogger::ComponentDebug(name, "Flushing");
  submit();
  return {};
}

void InfluxAsyncSink::Close() {
  if (closed_) return;
  closed_ = true;
  orvlogger::ComponentDebug(name, "Closing InfluxDB connection");
  submit();
  if (queue_) {
    queue_->CloseForSink();
    queue_.reset();
  }
  if (http_) http_->CloseIdleConnections();
}

// Does nothing after an earlier Close; without one, a thread still joinable would end the program
// through std::terminate.
InfluxAsyncSink::~InfluxAsyncSink() { Close(); }

}  // namespace sinks
