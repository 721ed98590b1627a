#include "receivers/httpReceiver.h"

#include <arpa/inet.h>
#include <strings.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "pkg/httpServer/httpServer.h"
#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/admission.h"
#include "pkg/orvCore/configBinder.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/textform.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/orvMetric.h"
#include "receivers/recordDecoder.h"

namespace receivers {

namespace {

// Decodes standard base64 (with padding); false on anything else.
bool decodeBase64(std::string_view in, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
        if (i + 4 != in.size() || j < 2) return false;
        v[j] = 0;
        ++pad;
      } else {
        if (pad) return false;
        v[j] = val(c);
        if (v[j] < 0) return false;
      }
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return true;
}

// Compares without an early exit, so the time taken does not tell how much
// of a guessed secret was right.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// The "precision" query parameter of InfluxDB's v1 and v2 write interfaces
// (v1 has the one-letter forms, "m" being minutes there).
bool parsePrecision(std::string_view s, lineprotocol::Precision& p) {
  using P = lineprotocol::Precision;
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

orvhttpd::Answer refusal(int status, std::string text) {
  text += '\n';
  return orvhttpd::Answer{status, std::move(text), false};
}

// What InfluxDB's probes and its clients read of the version; the build
// names this daemon so that an administrator can tell who answered.
constexpr const char* kInfluxVersion = "1.8.10";
constexpr const char* kInfluxBuild = "OSS (orvmetricd)";

void influxHeaders(orvhttpd::Answer& a) {
  a.headers.emplace_back("X-Influxdb-Version", kInfluxVersion);
  a.headers.emplace_back("X-Influxdb-Build", kInfluxBuild);
}

orvhttpd::Answer influxJson(int status, const orvconfig::json& body) {
  orvhttpd::Answer a{status, body.dump() + "\n", false};
  a.contentType = "application/json; charset=utf-8";
  influxHeaders(a);
  return a;
}

// An error as both API versions' clients read it: 1.x takes "error",
// 2.x "code" and "message".
orvhttpd::Answer influxError(int status, const char* code, const std::string& message) {
  return influxJson(status, orvconfig::json{{"code", code}, {"error", message}, {"message", message}});
}

enum class InfluxRoute { None, Write, Ping, Health, Ready, Query };

InfluxRoute influxRoute(std::string_view p) {
  if (p == "/write" || p == "/api/v2/write") return InfluxRoute::Write;
  if (p == "/ping") return InfluxRoute::Ping;
  if (p == "/health") return InfluxRoute::Health;
  if (p == "/ready") return InfluxRoute::Ready;
  if (p == "/query") return InfluxRoute::Query;
  return InfluxRoute::None;
}

// Inflates a gzip or zlib body piece by piece. A body of several gzip
// members (files put together with cat, or a client that compresses each
// batch on its own) is inflated member after member, as gzip itself does;
// anything after a member that does not start another is refused.
class Inflater {
 public:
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
  char buf_[64 * 1024];
};

// Decodes an application/x-www-form-urlencoded text ("+" a blank, %XX a
// byte); a malformed escape is kept as it is.
std::string formDecode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The answer to a query of InfluxDB's query language: only the database
// creation that clients send before their first write is served.
void answerQuery(std::string_view q, orvhttpd::Answer& a) {
  if (q.empty()) {
    a = influxError(400, "invalid", "missing required parameter \"q\"");
    return;
  }
  // There is nothing to create here, so it succeeds as it does on a server
  // where the database exists.
  while (!q.empty() && (q.front() == ' ' || q.front() == '\t' || q.front() == '\n')) q.remove_prefix(1);
  if (startsWithNoCase(q, "CREATE DATABASE ")) {
    a = influxJson(200, orvconfig::json{{"results", orvconfig::json::array({{{"statement_id", 0}}})}});
    return;
  }
  a = influxError(501, "not implemented", "queries are not served here: this endpoint of orvmetricd takes writes only");
}

// A query posted as a form ("q=CREATE+DATABASE+..."); a database creation
// is short, so a body over the bound is refused rather than read.
class QueryFormExchange final : public orvhttpd::Exchange {
 public:
  bool OnBody(std::string_view piece, orvhttpd::Answer& a) override {
    if (body_.size() + piece.size() > kMaxBody) {
      a = influxError(413, "request too large", "query body over 64 KiB");
      return false;
    }
    body_.append(piece);
    return true;
  }
  void OnEnd(orvhttpd::Answer& a) override {
    std::string q;
    std::string_view rest = body_;
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.substr(0, 2) == "q=") q = formDecode(pair.substr(2));
    }
    answerQuery(q, a);
  }

 private:
  static constexpr size_t kMaxBody = 64 * 1024;
  std::string body_;
};

}  // namespace

struct HttpReceiver::Impl {
  std::string name;
  HttpReceiverConfig config;
  orvmetric::MetaMap meta;
  RecordDecoderOptions decodeOptions;
  orvmetric::MetricChan sink;
  // Closed by Close when requests still wait for room in the queue after
  // the grace period, so that they give up instead of blocking shut-down.
  orvchan::ChanPtr<bool> stop = orvchan::MakeChan<bool>(0);
  std::unique_ptr<orvhttpd::Server> server;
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

  bool userPassOk(std::string_view user, std::string_view pass) const {
    bool userOk = constantTimeEqual(user, config.username);
    bool passOk = constantTimeEqual(pass, config.password);
    return config.useBasicAuth && userOk && passOk;
  }

  // Every credential kind is checked in full whatever the request holds, so
  // the answer time tells nothing about which part was wrong. InfluxDB's
  // forms: basic, "Token <token>" (2.x), "Token user:password" (2.x's 1.x
  // compatibility) and the query parameters u and p (1.x; p may carry the
  // token, as 2.x takes it).
  bool authorized(const orvhttpd::Request& req) const {
    std::string_view h = req.Header("Authorization").value_or("");
    bool ok = false;
    if (auto p = req.Query("p")) {
      std::string_view u = req.Query("u").value_or("");
      ok = userPassOk(u, *p);
      if (!config.token.empty()) ok = constantTimeEqual(*p, config.token) || ok;
    }
    if (config.useBasicAuth && startsWithNoCase(h, "Basic ")) {
      std::string decoded, user, pass;
      if (decodeBase64(h.substr(6), decoded)) {
        size_t colon = decoded.find(':');
        if (colon != std::string::npos) {
          user = decoded.substr(0, colon);
          pass = decoded.substr(colon + 1);
          ok = userPassOk(user, pass) || ok;
        }
      }
    }
    std::string_view t;
    bool tokenForm = true;
    if (startsWithNoCase(h, "Token ")) t = h.substr(6);
    else if (startsWithNoCase(h, "Bearer ")) t = h.substr(7);
    else tokenForm = false;
    if (!tokenForm) return ok;
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!config.token.empty()) ok = constantTimeEqual(t, config.token) || ok;
    if (config.useBasicAuth && startsWithNoCase(h, "Token ")) {
      size_t colon = t.find(':');
      if (colon != std::string_view::npos) ok = userPassOk(t.substr(0, colon), t.substr(colon + 1)) || ok;
    }
    return ok;
  }

  // Puts a batch into the queue, waiting while it is full; false when the
  // receiver is being closed and gave up waiting.
  bool put(std::vector<orvmetric::OrvMetricPtr>& batch) {
    if (!sink) return true;
    const size_t put = PutRecords(sink, stop, batch);
    if (put == batch.size()) return true;
    orv::CountDropped(name, "shutdown", batch.size() - put);
    return false;
  }

  std::unique_ptr<orvhttpd::Exchange> onRequest(const orvhttpd::Request& req, orvhttpd::Answer& a);
  // The probes and queries of InfluxDB's clients.
  // Null after setting the answer, or the exchange that reads a query
  // posted as a form.
  std::unique_ptr<orvhttpd::Exchange> onInfluxProbe(InfluxRoute route, const orvhttpd::Request& req,
                                                    orvhttpd::Answer& a) const;
  bool needsAuth() const { return config.useBasicAuth || !config.token.empty(); }
  orv::Time startedAt = orv::Now();
};

namespace {

// One post: its body decoded while it arrives.
class PostExchange final : public orvhttpd::Exchange {
 public:
  PostExchange(HttpReceiver::Impl& im, const RecordDecoderOptions& o, bool gzip, bool influxForm)
      : im_(im),
        dec_(im.meta, o, [&im](std::vector<orvmetric::OrvMetricPtr>& b) { return im.put(b); }),
        influx_(influxForm) {
    if (gzip) inflater_ = std::make_unique<Inflater>();
  }

  bool OnBody(std::string_view piece, orvhttpd::Answer& a) override {
    if (!inflater_) {
      if (dec_.Push(piece)) return true;
      a = failed();
      return false;
    }
    if (inflater_->Feed(piece, [this](std::string_view out) { return dec_.Push(out); })) return true;
    a = dec_.Failure() || dec_.Stopped() ? failed() : refusal(400, "Bad Request: invalid gzip body");
    return false;
  }

  void OnEnd(orvhttpd::Answer& a) override {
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
    a = orvhttpd::Answer{influx_ ? 204 : 200, "", false};
    if (influx_) influxHeaders(a);
  }

 private:
  // InfluxDB keeps the good lines of a body and refuses the bad ones with
  // 400, which its clients report without sending the batch again (they
  // resend after a 5xx, which would store the good lines twice).
  orvhttpd::Answer partialWrite() {
    const int64_t n = dec_.Skipped();
    orv::CountDropped(im_.name, "decode error", static_cast<size_t>(n));
    std::string m = dec_.FirstSkipped().Message("ServerHttp: Failed to decode", " time stamp");
    orvlogger::ComponentError(im_.name, m, "(" + std::to_string(n) + " line(s) refused, " +
                                             std::to_string(dec_.Records()) + " accepted)");
    return influxError(400, "invalid", "partial write: " + m + " dropped=" + std::to_string(n));
  }

  orvhttpd::Answer failed() {
    if (dec_.Stopped()) return refusal(503, "Service Unavailable");
    // The line that failed is lost; the rest of the body is not read into
    // records, so it is not counted.
    orv::CountDropped(im_.name, "decode error");
    std::string m = dec_.Failure().Message("ServerHttp: Failed to decode", " time stamp");
    orvlogger::ComponentError(im_.name, m);
    if (influx_) return influxError(400, "invalid", "partial write: " + m + " dropped=" +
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

std::unique_ptr<orvhttpd::Exchange> HttpReceiver::Impl::onRequest(const orvhttpd::Request& req,
                                                                  orvhttpd::Answer& a) {
  const InfluxRoute route = config.influxdb_compatible ? influxRoute(req.Path()) : InfluxRoute::None;
  if (route != InfluxRoute::None && route != InfluxRoute::Write) {
    return onInfluxProbe(route, req, a);
  }
  if (route == InfluxRoute::None && !pathMatches(req.Path())) {
    a = refusal(404, "404 page not found");
    return nullptr;
  }
  if (req.Method() != "POST") {
    a = refusal(405, "Method Not Allowed");
    return nullptr;
  }
  if (needsAuth() && !authorized(req)) {
    a = refusal(401, "Unauthorized");
    return nullptr;
  }
  bool gzip = false;
  if (auto enc = req.Header("Content-Encoding")) {
    std::string_view e = *enc;
    if (strncasecmp(e.data(), "gzip", e.size()) == 0 && e.size() == 4) gzip = true;
    else if (e.size() == 6 && strncasecmp(e.data(), "x-gzip", 6) == 0) gzip = true;
    else if (!e.empty() && !(e.size() == 8 && strncasecmp(e.data(), "identity", 8) == 0)) {
      a = refusal(415, "Unsupported Media Type: content encoding " + orv::Quote(e) + " (only gzip is supported)");
      return nullptr;
    }
  }
  RecordDecoderOptions o = decodeOptions;
  if (auto p = req.Query("precision"); p && !p->empty()) {
    if (!parsePrecision(*p, o.precision)) {
      a = refusal(400, "Bad Request: invalid precision " + orv::Quote(*p) +
                           ": must be one of ns, us, ms, s (or n, u, m, h)");
      return nullptr;
    }
  }
  // A sender can wait and post again, a collector cannot: while the sinks
  // cannot take more, the body is refused before any of it becomes a record,
  // so that what a sink has to drop later is never something we accepted.
  if (!orv::AdmissionOpen()) {
    if (!refusing.exchange(true, std::memory_order_relaxed)) {
      std::string who;
      for (const auto& b : orv::AdmissionBlockers()) who += (who.empty() ? "" : ", ") + b;
      orvlogger::ComponentInfo(name, "refusing posts with 503 while the sinks cannot take more records:", who);
    }
    a = refusal(503, "Service Unavailable: the sinks cannot take more records now");
    a.retryAfterSeconds = orv::kAdmissionRetryAfter.count();
    return nullptr;
  }
  if (refusing.load(std::memory_order_relaxed) && refusing.exchange(false, std::memory_order_relaxed))
    orvlogger::ComponentInfo(name, "accepting posts again");
  const bool influxForm = route == InfluxRoute::Write || req.Query("bucket") || req.Query("org") || req.Query("db");
  o.skipBadLines = influxForm;
  return std::make_unique<PostExchange>(*this, o, gzip, influxForm);
}

std::unique_ptr<orvhttpd::Exchange> HttpReceiver::Impl::onInfluxProbe(InfluxRoute route, const orvhttpd::Request& req,
                                                                      orvhttpd::Answer& a) const {
  const std::string_view m = req.Method();
  const bool get = m == "GET" || m == "HEAD";
  if (!get && !(route == InfluxRoute::Query && m == "POST")) {
    a = refusal(405, "Method Not Allowed");
    return nullptr;
  }
  switch (route) {
    case InfluxRoute::Ping:
      if (req.Query("verbose").value_or("") == "true") {
        a = influxJson(200, orvconfig::json{{"version", kInfluxVersion}});
      } else {
        a = orvhttpd::Answer{204, "", false};
        influxHeaders(a);
      }
      return nullptr;
    case InfluxRoute::Health:
      a = influxJson(200, orvconfig::json{{"name", "influxdb"},
                                          {"message", "ready for writes"},
                                          {"status", "pass"},
                                          {"checks", orvconfig::json::array()},
                                          {"version", kInfluxVersion},
                                          {"commit", "orvmetricd"}});
      return nullptr;
    case InfluxRoute::Ready: {
      const orv::Duration up = std::chrono::duration_cast<orv::Duration>(orv::Now() - startedAt);
      a = influxJson(200, orvconfig::json{{"status", "ready"},
                                          {"started", orv::FormatTimeRFC3339Nano(startedAt)},
                                          {"up", orv::FormatDuration(up)}});
      return nullptr;
    }
    case InfluxRoute::Query: {
      if (needsAuth() && !authorized(req)) {
        a = influxError(401, "unauthorized", "authorization failed");
        return nullptr;
      }
      if (auto q = req.Query("q")) {
        answerQuery(*q, a);
        return nullptr;
      }
      // Clients of the 1.x interface may post the query as a form.
      if (m == "POST") return std::make_unique<QueryFormExchange>();
      answerQuery("", a);
      return nullptr;
    }
    default: break;
  }
  a = refusal(404, "404 page not found");
  return nullptr;
}

HttpReceiver::~HttpReceiver() { Close(); }

std::pair<std::unique_ptr<Receiver>, orv::Error> HttpReceiver::New(const std::string& name, const std::string& raw) {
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
  if (orv::Error err = b.BindText(raw, "HttpReceiver configuration")) {
    orvlogger::ComponentError(r->name, "Error reading config:", err.message());
    return {nullptr, err};
  }
  if (c.port.empty()) return {nullptr, orv::Error("not all configuration variables set required by HttpReceiver")};
  if (!c.idle_timeout.empty()) {
    if (auto d = orv::ParseDuration(c.idle_timeout)) {
      c.idleTimeout = *d;
      orvlogger::ComponentDebug(r->name, "idleTimeout", c.idleTimeout);
    }
  }
  if (!c.username.empty() || !c.password.empty()) {
    c.useBasicAuth = true;
    if (c.username.empty()) return {nullptr, orv::Error("basic authentication requires username")};
    if (c.password.empty()) return {nullptr, orv::Error("basic authentication requires password")};
  }
  // Limits: a wrong value is an error, not silently no limit.
  if (c.headerTimeout.count() < 0 || c.bodyTimeout.count() < 0)
    return {nullptr, orv::Error("header_timeout and body_timeout must not be negative")};
  for (auto [key, v] : {std::pair{"max_tags", c.max_tags}, std::pair{"max_fields", c.max_fields},
                        std::pair{"max_connections_per_address", c.max_connections_per_address}}) {
    if (v < 0 || v > (int64_t(1) << 31))
      return {nullptr, orv::Error(std::string("invalid ") + key + " " + std::to_string(v))};
  }
  im.decodeOptions.maxTags = static_cast<size_t>(c.max_tags);
  im.decodeOptions.maxFields = static_cast<size_t>(c.max_fields);
  im.meta.set("source", r->name);
  if (c.path.empty() || c.path.front() != '/') c.path.insert(c.path.begin(), '/');
  orvlogger::ComponentDebug(r->name, "INIT", "listen on:", c.address + ":" + c.port + c.path);
  im.startedAt = orv::Now();
  return {std::move(r), orv::Error()};
}

orv::Error HttpReceiver::Start() {
  Impl& im = *impl_;
  if (im.started || im.closed) return {};
  orvlogger::ComponentDebug(name, "START");
  im.started = true;
  im.sink = sink;
  const HttpReceiverConfig& c = im.config;
  orvhttpd::Options o;
  o.address = c.address;
  o.port = c.port;
  o.keepAlive = c.keep_alives_enabled;
  o.idleTimeout = c.idleTimeout;
  o.headerTimeout = c.headerTimeout;
  o.bodyTimeout = c.bodyTimeout;
  o.perAddressLimit = static_cast<unsigned>(c.max_connections_per_address);
  Impl* imp = &im;
  auto [srv, err] = orvhttpd::Server::Start(
      o, [imp](const orvhttpd::Request& req, orvhttpd::Answer& a) { return imp->onRequest(req, a); });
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
