#pragma once
// The NATS sink: publishes records as line protocol (time stamps in whole
// seconds, lines of at most 1024 bytes) on one subject of a NATS server.
// Records are encoded into a buffer as they arrive; the buffer goes out as
// one message (several when it exceeds the server's largest payload)
// "flush_delay" after the first record since the last publish, or at once
// for every record when the delay is 0. Close publishes what is left.
//
// Threading: Write and Close run on the sink manager's worker; the flush
// timer runs Flush on its own thread. mu_ guards the encoder, the buffer and
// whether a timer is pending; it is never held while publishing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <utility>

#include "pkg/lineprotocol/encoder.h"
#include "pkg/natsClient/natsClient.h"
#include "pkg/orvChan/timer.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"
#include "sinks/metricSink.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace sinks {

struct NatsSinkConfig {
  std::string type;
  std::string host;
  std::string port;
  std::string subject;
  std::string user;
  std::string password;
  std::string flush_delay;
  // Publish into a JetStream stream and count a batch as sent only when the
  // server has stored it.
  bool jetstream = false;
  std::string stream = "ORVMETRICD";
  // NATS servers of a cluster, "nats://host:port" each; when given, they
  // stand for host and port.
  std::vector<std::string> servers;
  // For a stream the sink creates: copies on that many servers, and its
  // limits (0 / empty: 1 GiB, 24 h).
  int64_t replicas = 1;
  int64_t max_bytes = 0;
  std::string max_age;
};

class NatsSink final : public sink {
 public:
  ~NatsSink() override;
  void Close() override;
  orv::Error Flush() override;
  orv::Error Write(const orvmetric::OrvMetricPtr& m) override;

  static std::pair<std::unique_ptr<Sink>, orv::Error> New(const std::string& name, const std::string& raw);

 private:
  NatsSink();
  orv::Error publish(std::string_view batch);
  orv::Error publishStored(std::string_view message, const std::string& msgId);

  std::unique_ptr<natsclient::Connection> client_;
  NatsSinkConfig config_;
  orv::Duration flushDelay_ = std::chrono::seconds(10);

  orv::Mutex mu_;
  std::string buffer_ ORV_GUARDED_BY(mu_);
  lineprotocol::RecordEncoder encoder_ ORV_GUARDED_BY(mu_);  // writes into buffer_
  bool timerPending_ ORV_GUARDED_BY(mu_) = false;
  std::unique_ptr<orvchan::OneShotTimer> flushTimer_;  // created under mu_ by the first Write needing it
  bool closed_ = false;
  std::atomic<bool> closing_{false};  // set by Close: retries are cut short
  std::string msgIdPrefix_;           // unique to this sink in this process
  // Flush runs on the timer's thread and on the sink manager's (a zero
  // delay, Close): two batches must never share an id, or the stream would
  // keep only the first.
  std::atomic<uint64_t> batchSeq_{0};
};

inline std::pair<std::unique_ptr<Sink>, orv::Error> NewNatsSink(const std::string& name, const std::string& raw) {
  return NatsSink::New(name, raw);
}

}  // namespace sinks
