#pragma once
// The HTTP receiver: an HTTP server that accepts line protocol posted to one
// path and puts every decoded record into the receivers' queue.
//
// Threading: each connection is served on a thread of its own, so several
// requests put records into the queue at once (the queue is safe for that).
// Start and Close run on the receiver manager's thread; Close stops listening,
// lets the requests under way finish and joins the server's threads.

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
  // Parsed from idle_timeout; zero means connections may stay idle forever.
  orv::Duration idleTimeout{0};
  bool useBasicAuth = false;
};

class HttpReceiver final : public receiver {
 public:
  ~HttpReceiver() override;
  void Start() override;
  void Close() override;

  // Creates the receiver from its entry; the server is built but not listening.
  static std::pair<std::unique_ptr<Receiver>, orv::Error> New(const std::string& name, const std::string& raw);

  struct Impl;

 private:
  HttpReceiver() = default;
  std::unique_ptr<Impl> impl_;
};

inline std::pair<std::unique_ptr<Receiver>, orv::Error> NewHttpReceiver(const std::string& name,
                                                                        const std::string& raw) {
  return HttpReceiver::New(name, raw);
}

}  // namespace receivers
