#pragma once
// The InfluxDB sink: encodes every record into one shared line protocol
// buffer and sends the buffer as one InfluxDB v2 write request when it holds
// "batch_size" records or "flush_delay" after the first record since the
// last send, whichever comes first.
//
// Threading: Write and Close run on the sink manager's worker; the flush
// timer runs on its own thread; every send runs on a thread of its own, so
// Write never waits for the network. Close stops the timer, sends what is
// buffered and returns after every send has been answered or timed out.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/lineprotocol/encoder.h"
#include "pkg/orvChan/timer.h"
#include "pkg/orvChan/waitGroup.h"
#include "sinks/metricSink.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace influxclient {
class Client;
class BlockingWriter;
}  // namespace influxclient

namespace sinks {

class InfluxSink : public sink {
 public:
  struct Config {
    std::vector<std::string> meta_as_tags;
    std::string host;
    std::string port;
    std::string database;
    std::string user;
    std::string password;
    std::string organization;
    bool ssl = false;
    int64_t batch_size = 1000;
    std::string flush_delay = "1s";
    std::string http_request_timeout;
    std::string retry_interval;
    std::string max_retry_interval;
    uint64_t retry_exponential_base = 0;
    uint64_t max_retries = 0;
    std::string max_retry_time;
    bool use_gzip = false;
  };

  // The registry's constructor: parses the entry, connects and checks the
  // server's health.
  static std::pair<std::unique_ptr<Sink>, orv::Error> New(const std::string& name, const std::string& raw);

  ~InfluxSink() override;

  void Close() override;
  orv::Error Flush() override;
  std::string Name() const override { return name; }
  orv::Error Write(const orvmetric::OrvMetricPtr& m) override;

 private:
  InfluxSink() = default;
  orv::Error init(const std::string& name, const std::string& raw);
  orv::Error connect();
  void onFlushTimer();
  void send(std::string body, int64_t count);
  void releaseTimerLock() { timerLock.store(false, std::memory_order_release); }
  void joinSenders(bool all);

  std::shared_ptr<influxclient::Client> client;
  std::unique_ptr<influxclient::BlockingWriter> writeApi;
  Config config;
  orv::Duration flushDelay{0};
  // The "meta_as_tags" keys in list order, each once.
  std::vector<std::string> metaKeys;

  orv::Mutex encoderLock;
  lineprotocol::Encoder encoder ORV_GUARDED_BY(encoderLock);
  int64_t numRecordsInEncoder ORV_GUARDED_BY(encoderLock) = 0;
  // Views into the record being encoded, reused for every record.
  std::vector<std::pair<std::string_view, std::string_view>> extended_tag_list ORV_GUARDED_BY(encoderLock);

  // Held exactly while a flush timer is pending. A flag rather than a mutex:
  // it is taken by Write and released on the timer's thread.
  std::atomic<bool> timerLock{false};
  // Created by the first Write that needs it; touched by Write and Close only.
  std::unique_ptr<orvchan::OneShotTimer> flushTimer;

  orvchan::WaitGroup sendWaitGroup;
  struct Sender {
    std::thread thread;
    // Guarded by sendersLock, as the element of senders it is (the analysis
    // cannot name the outer object's lock here).
    bool finished = false;
  };
  orv::Mutex sendersLock;
  std::list<Sender> senders ORV_GUARDED_BY(sendersLock);
  bool closed = false;
};

}  // namespace sinks
