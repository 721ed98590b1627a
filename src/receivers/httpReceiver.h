#pragma once
// The HTTP receiver: an HTTP server that accepts line protocol posted to one
// path and puts every decoded record into the receivers' queue. It speaks
// enough of InfluxDB's write interface for its clients: the "precision"
// query parameter; for requests in InfluxDB's form 204, and a partial write
// answered 400 with InfluxDB's error body; its probes and the credentials in
// the forms its clients send them.
//
// Threading: connections are served by the server's pool of threads, so
// several requests put records into the queue at once (the queue is safe for
// that). Start and Close run on the receiver manager's thread; Close stops
// listening, lets the requests under way finish (for a bounded time) and
// stops the pool.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"
#include "receivers/metricReceiver.h"

namespace receivers {

struct HttpReceiverConfig {
  std::string type;
  std::string address;
  std::string port = "8080";
  std::string path;
  std::string idle_timeout = "120s";
  bool keep_alives_enabled = true;
  std::string username;
  std::string password;
  // Accepted as "Authorization: Token <token>" or "Bearer <token>".
  std::string token;
  // Lines with more tags or fields are refused with 400.
  int64_t max_tags = 1024;
  int64_t max_fields = 1024;
  // Time a client may take over its request headers, and over its body
  // (waiting for the client only); connections open per client address.
  // ("header_timeout", "body_timeout"; zero means no limit.)
  orvcore::Duration headerTimeout{std::chrono::seconds(10)};
  orvcore::Duration bodyTimeout{std::chrono::seconds(60)};
  int64_t max_connections_per_address = 128;
  // Serves InfluxDB's own paths beside "path" (/write, /api/v2/write,
  // /ping, /health, /ready, /query), so that every client's default works.
  bool influxdb_compatible = false;
  // Parsed from idle_timeout; zero means connections may stay idle forever.
  orvcore::Duration idleTimeout{0};
  bool useBasicAuth = false;
};

class HttpReceiver final : public receiver {
 public:
  ~HttpReceiver() override;
  orvcore::Error Start() override;
  void Close() override;

  // Creates the receiver from its entry; nothing is opened before Start.
  static std::pair<std::unique_ptr<Receiver>, orvcore::Error> New(const std::string& name, const std::string& raw);

  struct Impl;

 private:
  HttpReceiver() = default;
  std::unique_ptr<Impl> impl_;
};

inline std::pair<std::unique_ptr<Receiver>, orvcore::Error> NewHttpReceiver(const std::string& name,
                                                                        const std::string& raw) {
  return HttpReceiver::New(name, raw);
}

}  // namespace receivers
