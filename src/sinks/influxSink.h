#pragma once
// The InfluxDB sink: encodes every record into one line protocol buffer and
// hands the buffer as one InfluxDB v2 write request to the delivery engine
// (deliveryEngine.h) when it holds "batch_size" records or "flush_delay"
// after the first record since the last hand-over, whichever comes first.
//
// Threading: every call comes from the sink manager's worker, which also
// calls Flush when FlushDue has come; the sink has no timer and no lock of
// its own. The engine sends on its shared sender threads, several requests
// of this sink at once (one per sender thread: a server parses a request on
// one processor; docs/sinks/influxdb.md), repeats failed ones with the back-off of "retry_interval",
// "max_retry_interval" and "retry_exponential_base", and keeps up to
// "buffer_max_size" bytes waiting. A server that cannot be reached at start
// is logged once and used as soon as it answers. Close hands over what is
// buffered and returns once it is sent, or at the shutdown deadline,
// counting what was left.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/lineprotocol/encoder.h"
#include "sinks/deliveryEngine.h"
#include "sinks/metricSink.h"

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
    DeliveryKeys delivery;
  };

  // The registry's constructor: parses the entry, connects and checks the
  // server's health.
  static std::pair<std::unique_ptr<Sink>, orvcore::Error> New(const std::string& name, const std::string& raw);

  ~InfluxSink() override;

  void Close() override;
  orvcore::Error Flush() override;
  // Delivered when the engine has settled every batch so far.
  void WhenDelivered(DeliveredFn done) override {
    (void)Flush();
    if (queue_) queue_->WhenSettled(std::move(done));
    else done(false);
  }
  std::string Name() const override { return name; }
  orvcore::Error Write(const orvmetric::ConstOrvMetricPtr& m) override;
  void WriteMany(const orvmetric::ConstOrvMetricPtr* ms, size_t n, const WriteErrorFn& onError) override;
  orvchan::SteadyClock::time_point FlushDue() const override { return flushDue_; }

  // Engine settings taken from the entry (for tests).
  const DeliveryQueue::Options& DeliveryOptions() const { return deliveryOpts_; }

 private:
  InfluxSink() = default;
  orvcore::Error init(const std::string& name, const std::string& raw);
  // Builds the client and checks the server's health; a server that does
  // not answer is not an error (*reachable false).
  orvcore::Error connect(bool* reachable, std::string* cause);
  // Write's steps: encodes the record and counts it; true when the buffer
  // is to be handed over now (the batch is full, or there is no delay).
  bool encode(const orvmetric::ConstOrvMetricPtr& m, orvcore::Error* err);
  orvcore::Error flushFull();
  // One request of a batch, on a sender thread.
  SendResult send(std::string_view body, uint64_t count);

  std::shared_ptr<influxclient::Client> client_;
  std::unique_ptr<influxclient::BlockingWriter> writeApi_;
  std::unique_ptr<DeliveryQueue> queue_;
  DeliveryQueue::Options deliveryOpts_;
  Config config_;
  orvcore::Duration flushDelay_{0};
  // The "meta_as_tags" keys in list order, each once.
  std::vector<std::string> metaKeys_;

  lineprotocol::Encoder encoder_;
  int64_t numRecordsInEncoder_ = 0;
  // Views into the record being encoded, reused for every record.
  std::vector<std::pair<std::string_view, std::string_view>> extended_tag_list_;
  // When the buffer is due, set by the first record after a hand-over.
  orvchan::SteadyClock::time_point flushDue_ = orvchan::SteadyClock::time_point::max();
  bool timerUsed_ = false;  // for the debug entries' wording only
  // The server did not answer at start: its first answer is logged.
  std::atomic<bool> unreachableAtStart_{false};
  bool closed_ = false;
};

}  // namespace sinks
