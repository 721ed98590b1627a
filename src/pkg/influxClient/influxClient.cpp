/*
 * Sends one body per call to the InfluxDB v2 write endpoint on the caller's thread and returns the
 * outcome, without queueing or repeating. A BlockingWriter holds just the finished URL and a
 * pointer to its Client, whose write adds the token, optional gzip and error text, so the Client
 * must outlive its writers. QueryEscape prepares names for the query string.
 */
#include "pkg/influxClient/influxClient.h"

#include <chrono>

#include "pkg/httpClient/httpClient.h"

namespace influxclient {

namespace {

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

Client::Client(std::string serverURL, std::string token, Options o)
    : serverURL_(std::move(serverURL)), token_(std::move(token)), opts_(o) {
  while (!serverURL_.empty() && serverURL_.back() == '/') serverURL_.pop_back();
  httpclient::ClientOptions ho;
  ho.timeout = std::chrono::seconds(opts_.httpRequestTimeoutSec);
  // Concurrent sends each hold a connection; a few stay for reuse.
  ho.maxIdleConnections = 4;
  ho.idleConnTimeout = std::chrono::seconds(90);
  http_ = std::make_unique<httpclient::Client>(ho);
}

Client::~Client() = default;

orvcore::Result<bool> Client::Ping() {
  httpclient::Request req;
  req.method = "GET";
  req.url = serverURL_ + "/ping";
  httpclient::Response resp;
  if (auto err = http_->Do(req, resp)) return {false, err};
  // A failed request gives false with an error; an answer of 300 or above gives false with an
  // empty one.
  return {resp.status < 300, orvcore::Error()};
}

std::unique_ptr<BlockingWriter> Client::WriteAPIBlocking(const std::string& org, const std::string& bucket) {
  // With precision=ns the server reads the timestamps in the body as nanoseconds.
  std::string url = serverURL_ + "/api/v2/write?bucket=" + QueryEscape(bucket) + "&org=" + QueryEscape(org) +
                    "&precision=ns";
  return std::unique_ptr<BlockingWriter>(new BlockingWriter(this, std::move(url)));
}

void Client::Close() { http_->CloseIdleConnections(); }

orvcore::Error Client::write(const std::string& writeURL, std::string_view body, long* status,
                         orvcore::Duration* retryAfter) {
  httpclient::Request req;
  req.method = "POST";
  req.url = writeURL;
  req.headers.push_back("Content-Type: text/plain; charset=utf-8");
  req.headers.push_back("User-Agent: orvmetricd");
  if (!token_.empty()) req.headers.push_back("Authorization: Token " + token_);
  std::string compressed;
  if (opts_.write.useGZip) {
    if (auto err = httpclient::Gzip(body, compressed)) return err;
    req.headers.push_back("Content-Encoding: gzip");
    req.body = compressed;
  } else {
    req.body = body;
  }
  httpclient::Response resp;
  // Reset before the request, so that a status of 0 after a failed Do means no answer came.
  if (status) *status = 0;
  if (retryAfter) *retryAfter = orvcore::Duration(0);
  if (auto err = http_->Do(req, resp)) return err;
  if (status) *status = resp.status;
  if (retryAfter) *retryAfter = resp.retryAfter;
  if (resp.status >= 200 && resp.status < 300) return {};
  // The server's explanation follows the status text when the body has one; a body of blanks adds
  // nothing.
  std::string msg = resp.statusText;
  std::string detail = trimRight(resp.body);
  if (!detail.empty()) msg += ": " + detail;
  return orvcore::Error(msg);
}

orvcore::Error BlockingWriter::WriteRecord(std::string_view body) { return client_->write(url_, body); }

orvcore::Error BlockingWriter::WriteRecord(std::string_view body, long& status, orvcore::Duration& retryAfter) {
  return client_->write(url_, body, &status, &retryAfter);
}

// "my org/1" becomes "my+org%2F1". The plus for a space holds in a query string, not in a path; a
// literal plus becomes "%2B".
std::string QueryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: a negative char would give a negative index into hex. UTF-8 is
  // escaped byte by byte, so C3 A9 becomes "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace influxclient
