#include "sinks/httpSink.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "pkg/httpClient/httpClient.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/sinkConfig.h"
#include "sinks/sinkEncoding.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace sinks {

std::pair<std::unique_ptr<Sink>, orvcore::Error> HttpSink::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<HttpSink> s(new HttpSink());
  if (auto err = s->init(name, raw)) return {nullptr, err};
  return {std::move(s), orvcore::Error()};
}

orvcore::Error HttpSink::init(const std::string& entryName, const std::string& raw) {
  name = "HttpSink(" + entryName + ")";
  config_ = Config{};
  orvlogger::ComponentDebug(name, "Init()");
  defaultSinkConfig common;
  if (auto err = ReadSinkConfig(name, raw, common, [this](orvconfig::Binder& b) {
        Config& c = config_;
        b.String("url", c.url).Secret("jwt", c.jwt).String("username", c.username).Secret("password", c.password);
        b.String("timeout", c.timeout).String("idle_connection_timeout", c.idle_connection_timeout);
        b.String("flush_delay", c.flush_delay).Int("max_retries", c.max_retries);
        BindDeliveryKeys(b, c.delivery);
      }))
    return err;
  config_.meta_as_tags = common.meta_as_tags;
  if (config_.url.empty()) return orvcore::Error("`url` config option is required for HTTP sink");
  // A password in the address would be shown wherever the address is.
  if (size_t a = config_.url.find("://"); a != std::string::npos) {
    const size_t end = config_.url.find_first_of("/?#", a + 3);
    if (config_.url.substr(a + 3, end == std::string::npos ? std::string::npos : end - a - 3).find('@') !=
        std::string::npos)
      return orvcore::Error("`url` holds credentials; give them as username and password");
  }
  if (!config_.username.empty() || !config_.password.empty()) {
    config_.useBasicAuth = true;
    if (config_.username.empty()) return orvcore::Error("basic authentication requires username");
    if (config_.password.empty()) return orvcore::Error("basic authentication requires password");
  }
  for (const auto& k : config_.meta_as_tags)
    if (std::find(metaKeys_.begin(), metaKeys_.end(), k) == metaKeys_.end()) metaKeys_.push_back(k);

  if (auto d = orvcore::ParseDuration(config_.idle_connection_timeout)) {
    config_.idleConnTimeout = *d;
    orvlogger::ComponentDebug(name, "Init(): idleConnTimeout", *d);
  }
  if (auto d = orvcore::ParseDuration(config_.timeout)) {
    config_.timeoutD = *d;
    orvlogger::ComponentDebug(name, "Init(): timeout", *d);
  }
  if (auto d = orvcore::ParseDuration(config_.flush_delay)) {
    config_.flushDelay = *d;
    orvlogger::ComponentDebug(name, "Init(): flushDelay", *d);
  }

  httpclient::ClientOptions co;
  co.timeout = config_.timeoutD;
  co.idleConnTimeout = config_.idleConnTimeout;
  co.maxIdleConnections = 1;
  client_ = std::make_unique<httpclient::Client>(co);
  encoder_.SetPrecision(lineprotocol::Precision::Nanosecond);
  extended_tag_list_.clear();

  DeliveryQueue::Options o;
  o.name = name;
  if (auto err = ApplyDeliveryKeys(config_.delivery, o)) return err;
  // -check sends nothing and must not take a running daemon's spool.
  if (orvcore::CheckOnly()) return {};
  // The endpoint may be another instance's receiver, which takes the lines
  // in the order they come: one post at a time.
  o.maxInFlight = 1;
  auto [q, err] = DeliveryQueue::Open(o, [this](std::string_view body, uint64_t) { return post(body); });
  if (err) return err;
  queue_ = std::move(q);
  return {};
}

orvcore::Error HttpSink::Write(const orvmetric::ConstOrvMetricPtr& m) {
  if (!m) return orvcore::Error("Encoding failed: no record");
  if (orvcore::Error err = EncodeRecordLine(encoder_, *m, metaKeys_, extended_tag_list_)) return err;
  ++numRecordsInEncoder_;
  if (config_.flushDelay.count() == 0) return Flush();
  if (numRecordsInEncoder_ == 1) {
    orvlogger::ComponentDebug(name, timerUsed_ ? "Write(): Restarting flush timer" : "Write(): Starting new flush timer");
    timerUsed_ = true;
    flushDue_ = orvchan::SteadyClock::now() + config_.flushDelay;
  }
  return {};
}

orvcore::Error HttpSink::Flush() {
  flushDue_ = orvchan::SteadyClock::time_point::max();
  const uint64_t count = numRecordsInEncoder_;
  numRecordsInEncoder_ = 0;
  if (encoder_.Len() == 0 || count == 0) {
    encoder_.Reset();
    return {};
  }
  orvlogger::ComponentDebug(name, "Flush(): Flushing");
  if (!queue_) {
    encoder_.Reset();
    return {};
  }
  queue_->SubmitEncoded(encoder_, count);
  return {};
}

SendResult HttpSink::post(std::string_view body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = config_.url;
  req.body = body;
  if (auto err = httpclient::Client::CheckURL(req.url)) {
    // Never sendable: repeating would only hold the batches behind it.
    return SendResult::Refused(orvlogger::detail::List("Flush(): Failed to create HTTP request:", err));
  }
  req.headers.push_back("Content-Type: text/plain; charset=utf-8");
  req.headers.push_back("User-Agent: orvmetricd");
  if (config_.useBasicAuth) {
    req.basicAuth = true;
    req.username = config_.username;
    req.password = config_.password;
  } else if (!config_.jwt.empty()) {
    req.headers.push_back("Authorization: Bearer " + config_.jwt);
  }
  httpclient::Response resp;
  orvcore::Error last;
  // At least one attempt: with none the batch could never leave the buffer.
  const int64_t attempts = std::max<int64_t>(config_.max_retries, 1);
  for (int64_t attempt = 1; attempt <= attempts; ++attempt) {
    last = client_->Do(req, resp);
    if (!last) break;
    // Once shutdown has begun there is no further try and no pause.
    if (attempt == attempts || orvchan::ShuttingDown() ||
        !orvchan::SleepUnlessShutdown(std::chrono::milliseconds(500) * attempt))
      break;
  }
  if (last) return SendResult::Retry(orvlogger::detail::List("Flush(): transport/tcp error:", last));
  // Every 2xx is a delivery: InfluxDB and victoria-metrics answer 204.
  return SendResult::OfAnswer(resp.status, resp.statusText, resp.body, resp.retryAfter);
}

void HttpSink::Close() {
  if (closed_) return;
  closed_ = true;
  orvlogger::ComponentDebug(name, "Closing HTTP connection");
  if (orvcore::Error err = Flush()) orvlogger::ComponentError(name, "Close: flush failed:", err.message());
  if (queue_) queue_->CloseForSink();
  if (client_) client_->CloseIdleConnections();
}

HttpSink::~HttpSink() {
  if (!closed_ && queue_) queue_->Close(orvchan::SteadyClock::now());
}

}  // namespace sinks
