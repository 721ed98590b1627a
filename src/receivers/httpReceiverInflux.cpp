#include "receivers/httpReceiverInflux.h"

#include <strings.h>

#include <chrono>

#include "pkg/orvConfig/configBinder.h"
#include "receivers/httpReceiverAuth.h"

namespace receivers {

namespace {

// What InfluxDB's probes and its clients read of the version; the build
// names this daemon so that an administrator can tell who answered.
constexpr const char* kInfluxVersion = "1.8.10";
constexpr const char* kInfluxBuild = "OSS (orvmetricd)";

}  // namespace

void InfluxHeaders(httpserver::Answer& a) {
  a.headers.emplace_back("X-Influxdb-Version", kInfluxVersion);
  a.headers.emplace_back("X-Influxdb-Build", kInfluxBuild);
}

namespace {

httpserver::Answer influxJson(int status, const orvconfig::json& body) {
  httpserver::Answer a{status, body.dump() + "\n", false};
  a.contentType = "application/json; charset=utf-8";
  InfluxHeaders(a);
  return a;
}

}  // namespace

httpserver::Answer InfluxError(int status, const char* code, const std::string& message) {
  return influxJson(status, orvconfig::json{{"code", code}, {"error", message}, {"message", message}});
}

InfluxRoute InfluxRouteOf(std::string_view p) {
  if (p == "/write" || p == "/api/v2/write") return InfluxRoute::Write;
  if (p == "/ping") return InfluxRoute::Ping;
  if (p == "/health") return InfluxRoute::Health;
  if (p == "/ready") return InfluxRoute::Ready;
  if (p == "/query") return InfluxRoute::Query;
  return InfluxRoute::None;
}

namespace {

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
void answerQuery(std::string_view q, httpserver::Answer& a) {
  if (q.empty()) {
    a = InfluxError(400, "invalid", "missing required parameter \"q\"");
    return;
  }
  // There is nothing to create here, so it succeeds as it does on a server
  // where the database exists.
  while (!q.empty() && (q.front() == ' ' || q.front() == '\t' || q.front() == '\n')) q.remove_prefix(1);
  if (q.size() >= 16 && strncasecmp(q.data(), "CREATE DATABASE ", 16) == 0) {
    a = influxJson(200, orvconfig::json{{"results", orvconfig::json::array({{{"statement_id", 0}}})}});
    return;
  }
  a = InfluxError(501, "not implemented", "queries are not served here: this endpoint of orvmetricd takes writes only");
}

// A query posted as a form ("q=CREATE+DATABASE+..."); a database creation
// is short, so a body over the bound is refused rather than read.
class QueryFormExchange final : public httpserver::Exchange {
 public:
  bool OnBody(std::string_view piece, httpserver::Answer& a) override {
    if (body_.size() + piece.size() > kMaxBody) {
      a = InfluxError(413, "request too large", "query body over 64 KiB");
      return false;
    }
    body_.append(piece);
    return true;
  }
  void OnEnd(httpserver::Answer& a) override {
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

std::unique_ptr<httpserver::Exchange> InfluxProbe(InfluxRoute route, const httpserver::Request& req,
                                                const HttpReceiverConfig& config, orvcore::Time startedAt,
                                                httpserver::Answer& a) {
  const std::string_view m = req.Method();
  const bool get = m == "GET" || m == "HEAD";
  if (!get && !(route == InfluxRoute::Query && m == "POST")) {
    a = httpserver::Answer{405, "Method Not Allowed\n", false};
    return nullptr;
  }
  switch (route) {
    case InfluxRoute::Ping:
      if (req.Query("verbose").value_or("") == "true") {
        a = influxJson(200, orvconfig::json{{"version", kInfluxVersion}});
      } else {
        a = httpserver::Answer{204, "", false};
        InfluxHeaders(a);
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
      const orvcore::Duration up = std::chrono::duration_cast<orvcore::Duration>(orvcore::Now() - startedAt);
      a = influxJson(200, orvconfig::json{{"status", "ready"},
                                          {"started", orvcore::FormatTimeRFC3339Nano(startedAt)},
                                          {"up", orvcore::FormatDuration(up)}});
      return nullptr;
    }
    case InfluxRoute::Query: {
      if (HttpAuthRequired(config) && !HttpAuthorized(config, req)) {
        a = InfluxError(401, "unauthorized", "authorization failed");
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
  a = httpserver::Answer{404, "404 page not found\n", false};
  return nullptr;
}

}  // namespace receivers
