#include "receivers/httpReceiver.h"

#include <arpa/inet.h>
#include <strings.h>
#include <zlib.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "pkg/httpServer/httpServer.h"
#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/admission.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/credentials.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/textform.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/orvMetric.h"
#include "receivers/httpReceiverAuth.h"
#include "receivers/httpReceiverInflux.h"
#include "receivers/recordDecoder.h"

namespace receivers {

namespace {

// The "precision" query parameter of InfluxDB's v1 and v2 write interfaces
// (v1 has the one-letter forms, "m" being minutes there).
bool parsePrecision(std::string_view s, lineprotocol::Precision& p) {
  using P = lineprotocol::Precision;
  // An unknown name returns false and leaves p as it was; the caller turns that into a 400.
  if (s == "ns" || s == "n") p = P::Nanosecond;
  else if (s == "us" || s == "u") p = P::Microsecond;
  else if (s == "ms") p = P::Millisecond;
  else if (s == "s") p = P::Second;
  else if (s == "m") p = P::Minute;
  else if (s == "h") p = P::Hour;
  else return false;
  return true;
}

// Whether the receiver can be reached only from this host.
bool loopbackOnly(const std::string& address) {
  if (address == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, address.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

httpserver::Answer refusal(int status, std::string text) {
  text += '\n';
  return httpserver::Answer{status, std::move(text), false};
}

// Inflates a gzip or zlib body piece by piece. A body of several gzip
// members (files put together with cat, or a client that compresses each
// batch on its own) is inflated member after member, as gzip itself does;
// anything after a member that does not start another is refused.
class Inflater {
 public:
  // 15 is the largest window, and adding 32 makes zlib detect a gzip or zlib header by itself.
  Inflater() { ok_ = inflateInit2(&z_, 15 + 32) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Calls out with each inflated piece; false on a corrupt stream or when
  // out says stop.
  template <class Out>
  bool Feed(std::string_view in, Out&& out) {
    if (!ok_) return false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (z_.avail_in > 0) {
      if (ended_) {
        if (inflateReset(&z_) != Z_OK) return false;
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf_);
      z_.avail_out = sizeof buf_;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
      size_t n = sizeof buf_ - z_.avail_out;
      if (n > 0 && !out(std::string_view(buf_, n))) return false;
      if (rc == Z_STREAM_END) ended_ = true;
      if (rc == Z_BUF_ERROR && n == 0) break;
    }
    return true;
  }
  // The last member is complete, and nothing of another has come.
  bool Ended() const { return ended_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  // Bounds the memory for inflated data whatever the body expands to: 200 KiB of records reach the
  // decoder in at least four pieces.
  char buf_[64 * 1024];
};

}  // namespace

struct HttpReceiver::Impl {
  std::string name;
  std::shared_ptr<orvcore::StatusEntry> status;  // set by Start
  HttpReceiverConfig config;
  orvmetric::MetaMap meta;
  RecordDecoderOptions decodeOptions;
  orvmetric::MetricChan sink;
  // Closed by Close when requests still wait for room in the queue after
  // the grace period, so that they give up instead of blocking shut-down.
  orvchan::ChanPtr<bool> stop = orvchan::MakeChan<bool>(0);
  std::unique_ptr<httpserver::Server> server;
  bool started = false;
  bool closed = false;
  // Whether the last request was refused for want of room in the sinks: the
  // log tells when refusing starts and ends, not every refusal.
  std::atomic<bool> refusing{false};

  bool pathMatches(std::string_view p) const {
    const std::string& mine = config.path;
    if (mine.ends_with('/')) return p.starts_with(mine);
    return p == mine;
  }

  // Puts a batch into the queue, waiting while it is full; false when the
  // receiver is being closed and gave up waiting.
  bool put(std::vector<orvmetric::OrvMetricPtr>& batch) {
    if (!sink) return true;
    const size_t n = batch.size();
    const size_t put = PutRecords(sink, stop, batch);
    CountHandOver(status.get(), n, put);
    if (put == n) return true;
    orvcore::CountDropped(name, "shutdown", batch.size() - put);
    return false;
  }

  std::unique_ptr<httpserver::Exchange> onRequest(const httpserver::Request& req, httpserver::Answer& a);
  orvcore::Time startedAt = orvcore::Now();
};

namespace {

// One post: its body decoded while it arrives.
class PostExchange final : public httpserver::Exchange {
 public:
  PostExchange(HttpReceiver::Impl& im, const RecordDecoderOptions& o, bool gzip, bool influxForm)
      : im_(im),
        dec_(im.meta, o, [&im](std::vector<orvmetric::OrvMetricPtr>& b) { return im.put(b); }),
        influx_(influxForm) {
    if (gzip) inflater_ = std::make_unique<Inflater>();
  }

  bool OnBody(std::string_view piece, httpserver::Answer& a) override {
    if (!inflater_) {
      if (dec_.Push(piece)) return true;
      a = failed();
      return false;
    }
    if (inflater_->Feed(piece, [this](std::string_view out) { return dec_.Push(out); })) return true;
    a = dec_.Failure() || dec_.Stopped() ? failed() : refusal(400, "Bad Request: invalid gzip body");
    return false;
  }

  void OnEnd(httpserver::Answer& a) override {
    if (inflater_ && !inflater_->Ended()) {
      a = refusal(400, "Bad Request: incomplete gzip body");
      return;
    }
    if (!dec_.Finish()) {
      a = failed();
      return;
    }
    if (dec_.Skipped() > 0) {
      a = partialWrite();
      return;
    }
    // InfluxDB answers a write with 204; its clients check for that.
    a = httpserver::Answer{influx_ ? 204 : 200, "", false};
    if (influx_) InfluxHeaders(a);
  }

 private:
  // InfluxDB keeps the good lines of a body and refuses the bad ones with
  // 400, which its clients report without sending the batch again (they
  // resend after a 5xx, which would store the good lines twice).
  httpserver::Answer partialWrite() {
    const int64_t n = dec_.Skipped();
    orvcore::CountDropped(im_.name, "decode error", static_cast<size_t>(n));
    std::string m = dec_.FirstSkipped().Message("ServerHttp: Failed to decode", " time stamp");
    orvlogger::ComponentError(im_.name, m, fmt::format("({} line(s) refused, {} accepted)", n, dec_.Records()));
    std::string text = "partial write: ";
    text.append(m).append(" dropped=").append(std::to_string(n));
    return InfluxError(400, "invalid", text);
  }

  httpserver::Answer failed() {
    if (dec_.Stopped()) return refusal(503, "Service Unavailable");
    // The line that failed is lost; the rest of the body is not read into
    // records, so it is not counted.
    orvcore::CountDropped(im_.name, "decode error");
    std::string m = dec_.Failure().Message("ServerHttp: Failed to decode", " time stamp");
    orvlogger::ComponentError(im_.name, m);
    if (influx_) return InfluxError(400, "invalid", "partial write: " + m + " dropped=" +
                                                      std::to_string(dec_.Skipped() + 1));
    // A line beyond the limits is the client's fault; other decoding
    // failures keep the status they always had.
    return refusal(dec_.Failure().overLimit ? 400 : 500, std::move(m));
  }

  HttpReceiver::Impl& im_;
  RecordDecoder dec_;
  std::unique_ptr<Inflater> inflater_;
  bool influx_;
};

}  // namespace

std::unique_ptr<httpserver::Exchange> HttpReceiver::Impl::onRequest(const httpserver::Request& req,
                                                                  httpserver::Answer& a) {
  const InfluxRoute route = config.influxdb_compatible ? InfluxRouteOf(req.Path()) : InfluxRoute::None;
  if (route != InfluxRoute::None && route != InfluxRoute::Write) {
    return InfluxProbe(route, req, config, startedAt, a);
  }
  if (route == InfluxRoute::None && !pathMatches(req.Path())) {
    a = refusal(404, "404 page not found");
    return nullptr;
  }
  if (req.Method() != "POST") {
    a = refusal(405, "Method Not Allowed");
    return nullptr;
  }
  if (HttpAuthRequired(config) && !HttpAuthorized(config, req)) {
    a = refusal(401, "Unauthorized");
    return nullptr;
  }
  bool gzip = false;
  if (auto enc = req.Header("Content-Encoding")) {
    std::string_view e = *enc;
    if (strncasecmp(e.data(), "gzip", e.size()) == 0 && e.size() == 4) gzip = true;
    else if (e.size() == 6 && strncasecmp(e.data(), "x-gzip", 6) == 0) gzip = true;
    else if (!e.empty() && !(e.size() == 8 && strncasecmp(e.data(), "identity", 8) == 0)) {
      a = refusal(415, "Unsupported Media Type: content encoding " + orvcore::Quote(e) + " (only gzip is supported)");
      return nullptr;
    }
  }
  RecordDecoderOptions o = decodeOptions;
  if (auto p = req.Query("precision"); p && !p->empty()) {
    if (!parsePrecision(*p, o.precision)) {
      a = refusal(400, "Bad Request: invalid precision " + orvcore::Quote(*p) +
                           ": must be one of ns, us, ms, s (or n, u, m, h)");
      return nullptr;
    }
  }
  // A sender can wait and post again, a collector cannot: while the sinks
  // cannot take more, the body is refused before any of it becomes a record,
  // so that what a sink has to drop later is never something we accepted.
  if (!orvcore::AdmissionOpen()) {
    if (!refusing.exchange(true, std::memory_order_relaxed)) {
      std::string who;
      for (const auto& b : orvcore::AdmissionBlockers()) who += (who.empty() ? "" : ", ") + b;
      orvlogger::ComponentInfo(name, "refusing posts with 503 while the sinks cannot take more records:", who);
    }
    a = refusal(503, "Service Unavailable: the sinks cannot take more records now");
    a.retryAfterSeconds = orvcore::kAdmissionRetryAfter.count();
    return nullptr;
  }
  if (refusing.load(std::memory_order_relaxed) && refusing.exchange(false, std::memory_order_relaxed))
    orvlogger::ComponentInfo(name, "accepting posts again");
  const bool influxForm = route == InfluxRoute::Write || req.Query("bucket") || req.Query("org") || req.Query("db");
  o.skipBadLines = influxForm;
  return std::make_unique<PostExchange>(*this, o, gzip, influxForm);
}

HttpReceiver::~HttpReceiver() { Close(); }

std::pair<std::unique_ptr<Receiver>, orvcore::Error> HttpReceiver::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<HttpReceiver> r(new HttpReceiver());
  r->impl_ = std::make_unique<Impl>();
  Impl& im = *r->impl_;
  r->name = "HttpReceiver(" + name + ")";
  im.name = r->name;
  HttpReceiverConfig& c = im.config;

  orvconfig::Binder b(orvconfig::UnknownKeys::Ignore);
  b.String("type", c.type).String("address", c.address).String("port", c.port).String("path", c.path);
  b.String("idle_timeout", c.idle_timeout).Bool("keep_alives_enabled", c.keep_alives_enabled);
  b.String("username", c.username).Secret("password", c.password).Secret("token", c.token);
  b.Int("max_tags", c.max_tags).Int("max_fields", c.max_fields);
  b.Duration("header_timeout", c.headerTimeout).Duration("body_timeout", c.bodyTimeout);
  b.Int("max_connections_per_address", c.max_connections_per_address);
  b.Bool("influxdb_compatible", c.influxdb_compatible);
  if (orvcore::Error err = b.BindText(raw, "HttpReceiver configuration")) {
    orvlogger::ComponentError(r->name, "Error reading config:", err.message());
    return {nullptr, err};
  }
  if (c.port.empty()) return {nullptr, orvcore::Error("not all configuration variables set required by HttpReceiver")};
  if (!c.idle_timeout.empty()) {
    if (auto d = orvcore::ParseDuration(c.idle_timeout)) {
      c.idleTimeout = *d;
      orvlogger::ComponentDebug(r->name, "idleTimeout", c.idleTimeout);
    }
  }
  if (!c.username.empty() || !c.password.empty()) {
    c.useBasicAuth = true;
    if (c.username.empty()) return {nullptr, orvcore::Error("basic authentication requires username")};
    if (c.password.empty()) return {nullptr, orvcore::Error("basic authentication requires password")};
  }
  // Limits: a wrong value is an error, not silently no limit.
  if (c.headerTimeout.count() < 0 || c.bodyTimeout.count() < 0)
    return {nullptr, orvcore::Error("header_timeout and body_timeout must not be negative")};
  for (auto [key, v] : {std::pair{"max_tags", c.max_tags}, std::pair{"max_fields", c.max_fields},
                        std::pair{"max_connections_per_address", c.max_connections_per_address}}) {
    if (v < 0 || v > (int64_t(1) << 31))
      return {nullptr, orvcore::Error(std::string("invalid ") + key + " " + std::to_string(v))};
  }
  im.decodeOptions.maxTags = static_cast<size_t>(c.max_tags);
  im.decodeOptions.maxFields = static_cast<size_t>(c.max_fields);
  im.meta.set("source", r->name);
  if (c.path.empty() || c.path.front() != '/') c.path.insert(c.path.begin(), '/');
  orvlogger::ComponentDebug(r->name, "INIT", "listen on:", c.address + ":" + c.port + c.path);
  im.startedAt = orvcore::Now();
  return {std::move(r), orvcore::Error()};
}

orvcore::Error HttpReceiver::Start() {
  Impl& im = *impl_;
  if (im.started || im.closed) return {};
  orvlogger::ComponentDebug(name, "START");
  im.started = true;
  im.sink = sink;
  im.status = status;
  const HttpReceiverConfig& c = im.config;
  httpserver::Options o;
  o.address = c.address;
  o.port = c.port;
  o.keepAlive = c.keep_alives_enabled;
  o.idleTimeout = c.idleTimeout;
  o.headerTimeout = c.headerTimeout;
  o.bodyTimeout = c.bodyTimeout;
  o.perAddressLimit = static_cast<unsigned>(c.max_connections_per_address);
  Impl* imp = &im;
  auto [srv, err] = httpserver::Server::Start(
      o, [imp](const httpserver::Request& req, httpserver::Answer& a) { return imp->onRequest(req, a); });
  if (err) {
    orvlogger::ComponentError(name, err.message());
    return err;
  }
  im.server = std::move(srv);
  if (!c.useBasicAuth && c.token.empty() && !loopbackOnly(c.address)) {
    orvlogger::ComponentWarn(name, "listening on " + (c.address.empty() ? std::string("all interfaces") : c.address) +
                                       ":" + c.port +
                                       " without authentication: any host that reaches it can post records; set "
                                       "\"username\" and \"password\" or \"token\"");
  }
  return {};
}

void HttpReceiver::Close() {
  if (!impl_) return;
  Impl& im = *impl_;
  if (im.closed) return;
  im.closed = true;
  if (!im.server) return;
  // Stop accepting; requests under way are answered first. The router still
  // takes records while receivers close, so a request that waits for room
  // gets it soon; only a queue nobody empties makes it give up.
  im.server->Quiesce();
  if (!im.server->WaitIdle(orvchan::ShutdownTimeLeft(std::chrono::seconds(5)))) im.stop->Close();
  im.server->Stop();
  im.server.reset();
}

}  // namespace receivers
