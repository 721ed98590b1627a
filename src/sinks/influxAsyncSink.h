#pragma once
// The InfluxDB async sink: hands every record, as a line with a time stamp
// in whole seconds, to the asynchronous InfluxDB write client, which queues
// it without waiting, sends batches on its own schedule and repeats failed
// batches with growing pauses. The sink reports what the client reports
// and may start extra flushes of its own ("custom_flush_interval").
//
// Threading: Write and Close run on the sink manager's worker; the client
// sends on its own thread; a thread of the sink logs the client's errors;
// the custom flush timer runs on its own thread.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/lineprotocol/encoder.h"
#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/timer.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvCore/timeutil.h"
#include "sinks/metricSink.h"

namespace influxclient {
class Client;
class AsyncWriter;
}  // namespace influxclient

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
  };

  static std::pair<std::unique_ptr<Sink>, orv::Error> New(const std::string& name, const std::string& raw);

  ~InfluxAsyncSink() override;

  void Close() override;
  orv::Error Flush() override;
  std::string Name() const override { return name; }
  orv::Error Write(const orvmetric::OrvMetricPtr& m) override;

  // The answer to a failed batch write: repeat it (true) while it has been
  // repeated at most "max_retry_attempts" times.
  bool OnWriteFailed(const std::string& batch, unsigned retryAttempts, const orv::Error& err);

 private:
  InfluxAsyncSink() = default;
  orv::Error init(const std::string& name, const std::string& raw);
  orv::Error connect();

  std::shared_ptr<influxclient::Client> client;
  std::unique_ptr<influxclient::AsyncWriter> writeApi;
  orvchan::ChanPtr<orv::Error> errors;
  Config config;
  unsigned influxRetryInterval = 0;  // ms
  unsigned influxMaxRetryTime = 0;   // ms
  orv::Duration customFlushInterval{0};

  orv::Mutex timerLock;
  std::unique_ptr<orvchan::OneShotTimer> flushTimer ORV_GUARDED_BY(timerLock);
  bool timerPending ORV_GUARDED_BY(timerLock) = false;

  std::thread errorThread;
  // Reused by Write for every record.
  lineprotocol::Encoder encoder;
  std::vector<std::pair<std::string_view, std::string_view>> tagScratch;
  bool closed = false;
};

}  // namespace sinks
