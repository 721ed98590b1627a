#include "sinks/httpSink.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "pkg/httpClient/httpClient.h"
#include "pkg/orvCore/initContext.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/sinkConfig.h"
#include "sinks/sinkEncoding.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace sinks {

orv::Result<std::unique_ptr<Sink>> HttpSink::New(const std::string& name, const orvconfig::json& entry,
                                                   const orv::InitContext& ctx) {
  std::unique_ptr<HttpSink> s(new HttpSink());
  if (auto err = s->init(name, entry, ctx)) return {nullptr, err};
  return {std::move(s), orv::Error()};
}

orv::Error HttpSink::init(const std::string& entryName, const orvconfig::json& entry, const orv::InitContext& ctx) {
  name = "HttpSink(" + entryName + ")";
  config = Config{};
  orvlogger::ComponentDebug(name, "Init()");
  defaultSinkConfig common;
  if (auto err = ReadSinkConfig(name, entry, common, [this](orvconfig::Binder& b) {
        Config& c = config;
        b.String("url", c.url).Secret("jwt", c.jwt).String("username", c.username).Secret("password", c.password);
        b.String("timeout", c.timeout).String("idle_connection_timeout", c.idle_connection_timeout);
        b.String("flush_delay", c.flush_delay).Int("max_retries", c.max_retries);
        BindDeliveryKeys(b, c.delivery);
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
  encoder.SetPrecision(lineprotocol::Precision::Nanosecond);
  extended_tag_list.clear();

  DeliveryQueue::Options o;
  o.name = name;
  if (auto err = ApplyDeliveryKeys(config.delivery, o)) return err;
  // -check sends nothing and must not take a running daemon's spool.
  if (ctx.checkOnly) return {};
  // The endpoint may be another instance's receiver, which takes the lines
  // in the order they come: one post at a time.
  o.maxInFlight = 1;
  auto [q, err] = DeliveryQueue::Open(o, [this](std::string_view body, uint64_t) { return post(body); });
  if (err) return err;
  queue = std::move(q);
  return {};
}

orv::Error HttpSink::Write(const orvmetric::ConstOrvMetricPtr& m) {
  if (!m) return orv::Error("Encoding failed: no record");
  if (orv::Error err = EncodeRecordLine(encoder, *m, metaKeys, extended_tag_list)) return err;
  ++numRecordsInEncoder;
  if (config.flushDelay.count() == 0) return Flush();
  if (numRecordsInEncoder == 1) {
    orvlogger::ComponentDebug(name, timerUsed ? "Write(): Restarting flush timer" : "Write(): Starting new flush timer");
    timerUsed = true;
    flushDue = orvchan::SteadyClock::now() + config.flushDelay;
  }
  return {};
}

orv::Error HttpSink::Flush() {
  flushDue = orvchan::SteadyClock::time_point::max();
  const uint64_t count = numRecordsInEncoder;
  numRecordsInEncoder = 0;
  if (encoder.Len() == 0 || count == 0) {
    encoder.Reset();
    return {};
  }
  orvlogger::ComponentDebug(name, "Flush(): Flushing");
  if (!queue) {
    encoder.Reset();
    return {};
  }
  queue->SubmitEncoded(encoder, count);
  return {};
}

SendResult HttpSink::post(std::string_view body) {
  orvhttp::Request req;
  req.method = "POST";
  req.url = config.url;
  req.body = body;
  if (auto err = orvhttp::Client::CheckURL(req.url)) {
    // Never sendable: repeating would only hold the batches behind it.
    return SendResult::Refused(orvlogger::detail::List("Flush(): Failed to create HTTP request:", err));
  }
  req.headers.push_back("Content-Type: text/plain; charset=utf-8");
  req.headers.push_back("User-Agent: orvmetricd");
  if (config.useBasicAuth) {
    req.basicAuth = true;
    req.username = config.username;
    req.password = config.password;
  } else if (!config.jwt.empty()) {
    req.headers.push_back("Authorization: Bearer " + config.jwt);
  }
  orvhttp::Response resp;
  orv::Error last;
  // At least one attempt: with none the batch could never leave the buffer.
  const int64_t attempts = std::max<int64_t>(config.max_retries, 1);
  for (int64_t attempt = 1; attempt <= attempts; ++attempt) {
    last = client->Do(req, resp);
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
  if (closed) return;
  closed = true;
  orvlogger::ComponentDebug(name, "Closing HTTP connection");
  if (orv::Error err = Flush()) orvlogger::ComponentError(name, "Close: flush failed:", err.message());
  if (queue) queue->CloseForSink();
  if (client) client->CloseIdleConnections();
}

HttpSink::~HttpSink() {
  if (!closed && queue) queue->Close(orvchan::SteadyClock::now());
}

}  // namespace sinks
