#pragma once
// A small client of the InfluxDB v2 HTTP write interface: health check and
// blocking writes of line protocol bodies.
//
// Thread safety: Ping and BlockingWriter::WriteRecord may be called from
// several threads at once; each request uses an HTTP connection of its own.
// The token is sent in the "Authorization" header and never appears in
// error texts.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/result.h"
#include "pkg/orvCore/timeutil.h"

namespace httpclient {
class Client;
}

namespace influxclient {

// Settings of the write client. The blocking write makes one request per
// call; the retry and batching settings are kept for writers that queue.
struct WriteOptions {
  unsigned batchSize = 5000;
  unsigned flushIntervalMs = 1000;
  orvcore::Duration precision{1};
  bool useGZip = false;
  unsigned retryBufferLimit = 50000;
  unsigned maxRetries = 5;
  unsigned retryIntervalMs = 5000;
  unsigned maxRetryIntervalMs = 125000;
  unsigned maxRetryTimeMs = 180000;
  unsigned exponentialBase = 2;
};

struct Options {
  WriteOptions write;
  // Time limit of one request in whole seconds; 0 means no limit.
  unsigned httpRequestTimeoutSec = 20;
};

class BlockingWriter;

class Client {
 public:
  // serverURL: "http://host:port" or "https://host:port". An empty token
  // sends no "Authorization" header.
  Client(std::string serverURL, std::string token, Options o);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& ServerURL() const { return serverURL_; }
  const Options& GetOptions() const { return opts_; }

  // GET "./ping" below the server URL: healthy when the status is below 300;
  // the error is set when no answer came.
  orvcore::Result<bool> Ping();

  // The blocking writer for one organization and bucket; it shares this
  // client's connections and may outlive neither the client nor Close.
  std::unique_ptr<BlockingWriter> WriteAPIBlocking(const std::string& org, const std::string& bucket);

  // Closes the idle connections.
  void Close();

 private:
  friend class BlockingWriter;
  orvcore::Error write(const std::string& writeURL, std::string_view body, long* status = nullptr,
                   orvcore::Duration* retryAfter = nullptr);

  std::string serverURL_;
  std::string token_;
  Options opts_;
  std::unique_ptr<httpclient::Client> http_;
};

class BlockingWriter {
 public:
  // One POST of body (complete lines, each ending in a line feed) to
  // "api/v2/write"; returns when the server has answered. A status outside
  // 2xx, or no answer within the time limit, is an error carrying the cause.
  orvcore::Error WriteRecord(std::string_view body);
  // The same, telling the answer's status (0: no answer) and its
  // "Retry-After", for a caller that decides about repeating.
  orvcore::Error WriteRecord(std::string_view body, long& status, orvcore::Duration& retryAfter);

 private:
  friend class Client;
  BlockingWriter(Client* c, std::string url) : client_(c), url_(std::move(url)) {}
  Client* client_;
  std::string url_;
};

// Query escaping as HTML forms use it (blank as "+").
std::string QueryEscape(std::string_view s);

}  // namespace influxclient
