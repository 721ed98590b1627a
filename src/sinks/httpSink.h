#pragma once
// The HTTP sink: encodes records into a line protocol buffer and posts the
// buffer to one endpoint "flush_delay" after the first record since the
// last post (at once with no delay), with a bearer token or basic
// credentials. A post that fails on the network is repeated, up to
// "max_retries" attempts, with a growing pause; any answer other than 200
// loses the batch.
//
// Threading: Write and Close run on the sink manager's worker; the timer's
// post runs on the timer's thread (with no delay, on the caller's thread).
// The encoder's lock is never held during a post.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/lineprotocol/encoder.h"
#include "pkg/orvChan/timer.h"
#include "sinks/metricSink.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace orvhttp {
class Client;
}

namespace sinks {

class HttpSink : public sink {
 public:
  struct Config {
    std::vector<std::string> meta_as_tags;
    std::string url;
    std::string jwt;
    std::string username;
    std::string password;
    std::string timeout = "5s";
    std::string idle_connection_timeout = "120s";
    std::string flush_delay = "5s";
    int64_t max_retries = 3;
    // Parsed from the texts above.
    orv::Duration timeoutD{0};
    orv::Duration idleConnTimeout{0};
    orv::Duration flushDelay{0};
    bool useBasicAuth = false;
  };

  static std::pair<std::unique_ptr<Sink>, orv::Error> New(const std::string& name, const std::string& raw);

  ~HttpSink() override;

  void Close() override;
  orv::Error Flush() override;
  std::string Name() const override { return name; }
  orv::Error Write(const orvmetric::OrvMetricPtr& m) override;

 private:
  HttpSink() = default;
  orv::Error init(const std::string& name, const std::string& raw);
  void onFlushTimer();
  void releaseTimerLock() { timerLock.store(false, std::memory_order_release); }

  std::unique_ptr<orvhttp::Client> client;
  Config config;
  std::vector<std::string> metaKeys;  // "meta_as_tags" in list order, each once

  orv::Mutex encoderLock;
  lineprotocol::Encoder encoder ORV_GUARDED_BY(encoderLock);
  std::vector<std::pair<std::string_view, std::string_view>> extended_tag_list ORV_GUARDED_BY(encoderLock);

  // Held exactly while a flush timer is pending; taken by Write, released
  // on the timer's thread, so a flag rather than a mutex.
  std::atomic<bool> timerLock{false};
  std::unique_ptr<orvchan::OneShotTimer> flushTimer;  // touched by Write and Close only
  bool closed = false;
  // Records of posts that failed for good, since start.
  std::atomic<int64_t> droppedRecords{0};
};

}  // namespace sinks
