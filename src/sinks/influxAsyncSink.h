#pragma once
// The InfluxDB async sink: turns every record into a line with a time stamp
// in whole seconds and queues it without waiting. A batch is handed to the
// delivery engine when it holds "batch_size" records, or "flush_interval"
// (or the earlier "custom_flush_interval") after its first record, when the
// sink manager calls Flush. The engine sends it on a sender thread and
// repeats a failed batch with growing pauses within the sink's retry
// options, which are limits: after them the batch is dropped and counted.
//
// Threading: Write, Flush, FlushDue and Close run on the sink manager's
// worker only, so the batch being filled needs no lock. send runs on the
// engine's sender threads, at most two at once for this sink; attemptsMu_
// guards the repeat counts it keeps for the failure entries.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/lineprotocol/encoder.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvCore/timeutil.h"
#include "sinks/deliveryEngine.h"
#include "sinks/metricSink.h"

namespace httpclient {
class Client;
}  // namespace httpclient

namespace sinks {

class InfluxAsyncSink final : public sink {
 public:
  struct Config {
    defaultSinkConfig common;
    std::string host;
    std::string port;
    std::string database;
    std::string user;
    std::string password;
    std::string organization;
    bool ssl = false;
    uint64_t batch_size = 0;
    uint64_t flush_interval = 0;
    std::string retry_interval;
    uint64_t retry_exponential_base = 0;
    uint64_t max_retries = 0;
    std::string max_retry_time;
    std::string custom_flush_interval;
    uint64_t max_retry_attempts = 1;
    DeliveryKeys delivery;
  };

  static std::pair<std::unique_ptr<Sink>, orvcore::Error> New(const std::string& name, const std::string& raw);

  ~InfluxAsyncSink() override;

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
  orvchan::SteadyClock::time_point FlushDue() const override { return due_; }

  // What a failed write of a batch comes to: whether it may be repeated
  // (it has been repeated at most "max_retry_attempts" times so far) and
  // the entry "Failed to write batch with %d metrics %d times (max: %d): %s".
  struct WriteFailure {
    bool repeat = false;
    std::string entry;
  };
  WriteFailure OnWriteFailed(std::string_view batch, unsigned retryAttempts, const orvcore::Error& err) const;

 private:
  InfluxAsyncSink() = default;
  orvcore::Error init(const std::string& name, const std::string& raw);
  orvcore::Error connect(DeliveryQueue::Options& qo);
  void submit();
  SendResult send(std::string_view body);

  Config config_;
  unsigned influxRetryInterval_ = 0;  // ms
  unsigned influxMaxRetryTime_ = 0;   // ms
  orvcore::Duration customFlushInterval_{0};

  std::string writeURL_;
  std::string authHeader_;
  std::unique_ptr<httpclient::Client> http_;
  std::unique_ptr<DeliveryQueue> queue_;
  uint64_t batchSize_ = 5000;
  orvcore::Duration flushEvery_{std::chrono::milliseconds(1000)};

  // The batch being filled.
  lineprotocol::Encoder encoder_;
  uint64_t records_ = 0;
  orvchan::SteadyClock::time_point due_ = orvchan::SteadyClock::time_point::max();
  std::vector<std::pair<std::string_view, std::string_view>> tagScratch_;
  bool closed_ = false;

  // Repeats so far of the batches that failed, by their text's hash.
  mutable orvcore::Mutex attemptsMu_;
  std::unordered_map<size_t, unsigned> attempts_ ORV_GUARDED_BY(attemptsMu_);
};

}  // namespace sinks
