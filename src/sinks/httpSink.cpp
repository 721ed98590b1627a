#include "sinks/httpSink.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "pkg/httpClient/httpClient.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/sinkConfig.h"
#include "sinks/sinkEncoding.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace sinks {

namespace {


}  // namespace

std::pair<std::unique_ptr<Sink>, orv::Error> HttpSink::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<HttpSink> s(new HttpSink());
  if (auto err = s->init(name, raw)) return {nullptr, err};
  return {std::move(s), orv::Error()};
}

orv::Error HttpSink::init(const std::string& entryName, const std::string& raw) {
  name = "HttpSink(" + entryName + ")";
  config = Config{};
  orvlogger::ComponentDebug(name, "Init()");
  defaultSinkConfig common;
  if (auto err = ReadSinkConfig(name, raw, common, [this](orvconfig::Binder& b) {
        Config& c = config;
        b.String("url", c.url).Secret("jwt", c.jwt).String("username", c.username).Secret("password", c.password);
        b.String("timeout", c.timeout).String("idle_connection_timeout", c.idle_connection_timeout);
        b.String("flush_delay", c.flush_delay).Int("max_retries", c.max_retries);
      }))
    return err;
  config.meta_as_tags = common.meta_as_tags;
  if (config.url.empty()) return orv::Error("`url` config option is required for HTTP sink");
  // A password in the address would be shown wherever the address is.
  if (size_t a = config.url.find("://"); a != std::string::npos) {
    const size_t end = config.url.find_first_of("/?#", a + 3);
    if (config.url.substr(a + 3, end == std::string::npos ? std::string::npos : end - a - 3).find('@') !=
        std::string::npos)
      return orv::Error("`url` holds credentials; give them as username and password");
  }
  if (!config.username.empty() || !config.password.empty()) {
    config.useBasicAuth = true;
    if (config.username.empty()) return orv::Error("basic authentication requires username");
    if (config.password.empty()) return orv::Error("basic authentication requires password");
  }
  for (const auto& k : config.meta_as_tags)
    if (std::find(metaKeys.begin(), metaKeys.end(), k) == metaKeys.end()) metaKeys.push_back(k);

  if (auto d = orv::ParseDuration(config.idle_connection_timeout)) {
    config.idleConnTimeout = *d;
    orvlogger::ComponentDebug(name, "Init(): idleConnTimeout", *d);
  }
  if (auto d = orv::ParseDuration(config.timeout)) {
    config.timeoutD = *d;
    orvlogger::ComponentDebug(name, "Init(): timeout", *d);
  }
  if (auto d = orv::ParseDuration(config.flush_delay)) {
    config.flushDelay = *d;
    orvlogger::ComponentDebug(name, "Init(): flushDelay", *d);
  }

  orvhttp::ClientOptions co;
  co.timeout = config.timeoutD;
  co.idleConnTimeout = config.idleConnTimeout;
  co.maxIdleConnections = 1;
  client = std::make_unique<orvhttp::Client>(co);
  orv::MutexLock lk(encoderLock);
  encoder.SetPrecision(lineprotocol::Precision::Nanosecond);
  extended_tag_list.clear();
  return {};
}

orv::Error HttpSink::Write(const orvmetric::OrvMetricPtr& m) {
  if (!m) return orv::Error("Encoding failed: no record");
  {
    orv::MutexLock lk(encoderLock);
    if (orv::Error err = EncodeRecordLine(encoder, *m, metaKeys, extended_tag_list)) return err;
  }

  if (config.flushDelay.count() == 0) return Flush();

  bool expected = false;
  if (timerLock.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    if (flushTimer) {
      orvlogger::ComponentDebug(name, "Write(): Restarting flush timer");
      flushTimer->Reset(config.flushDelay);
    } else {
      orvlogger::ComponentDebug(name, "Write(): Starting new flush timer");
      flushTimer = std::make_unique<orvchan::OneShotTimer>([this] { onFlushTimer(); });
      flushTimer->Reset(config.flushDelay);
    }
  }
  return {};
}

void HttpSink::onFlushTimer() {
  orvlogger::ComponentDebug(name, "Starting flush triggered by flush timer");
  if (auto err = Flush()) orvlogger::ComponentError(name, "Flush triggered by flush timer: flush failed:", err);
  releaseTimerLock();
}

orv::Error HttpSink::Flush() {
  std::string body;
  {
    orv::MutexLock lk(encoderLock);
    body.assign(encoder.Bytes());
    encoder.Reset();
  }
  if (body.empty()) return {};
  orvlogger::ComponentDebug(name, "Flush(): Flushing");

  orvhttp::Request req;
  req.method = "POST";
  req.url = config.url;
  req.body = body;
  orvhttp::Response resp;
  bool answered = false;
  for (int64_t attempt = 1; attempt <= config.max_retries; ++attempt) {
    if (auto err = orvhttp::Client::CheckURL(req.url)) {
      orvlogger::ComponentError(name, "Flush(): Failed to create HTTP request:", err);
      return err;
    }
    req.headers.clear();
    req.headers.push_back("Content-Type: text/plain; charset=utf-8");
    req.headers.push_back("User-Agent: orvmetricd");
    if (config.useBasicAuth) {
      req.basicAuth = true;
      req.username = config.username;
      req.password = config.password;
    } else if (!config.jwt.empty()) {
      req.headers.push_back("Authorization: Bearer " + config.jwt);
    }
    auto err = client->Do(req, resp);
    if (!err) {
      answered = true;
      break;
    }
    orvlogger::ComponentError(name, "Flush(): transport/tcp error:", err);
    // Once shutdown has begun there is no further try and no pause.
    if (orvchan::ShuttingDown() || !orvchan::SleepUnlessShutdown(std::chrono::milliseconds(500) * attempt)) break;
  }
  if (!answered) {
    const auto lost = static_cast<int64_t>(std::count(body.begin(), body.end(), '\n'));
    droppedRecords += lost;
    orv::CountDropped(name, orvchan::ShuttingDown() ? "shutdown" : "write failed", static_cast<uint64_t>(lost));
    return orv::Error("flush failed due to repeated errors");
  }

  // Every 2xx is a delivery: InfluxDB and victoria-metrics answer 204.
  if (resp.status < 200 || resp.status > 299) {
    orvlogger::ComponentError(name, "Flush(): Application error:", resp.statusText);
    return orv::Error(resp.statusText);
  }
  return {};
}

void HttpSink::Close() {
  if (closed) return;
  closed = true;
  orvlogger::ComponentDebug(name, "Closing HTTP connection");
  if (flushTimer && flushTimer->Stop()) releaseTimerLock();
  // Waits for a post the timer has under way, so the last records follow it.
  flushTimer.reset();
  if (auto err = Flush()) orvlogger::ComponentError(name, "Close(): Flush failed:", err);
  if (int64_t n = droppedRecords.load(); n > 0) orvlogger::ComponentError(name, "Close():", "records not delivered:", n);
  if (client) client->CloseIdleConnections();
}

HttpSink::~HttpSink() { flushTimer.reset(); }

}  // namespace sinks
