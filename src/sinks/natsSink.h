#pragma once
// The NATS sink: publishes records as line protocol (time stamps in whole
// seconds, lines of at most 1024 bytes) on one subject of a NATS server.
// Records are encoded into a buffer as they arrive; the buffer is handed to
// the delivery engine as one batch "flush_delay" after the first record
// since the last flush (the sink manager calls Flush when FlushDue has
// come), or at once for every record when the delay is 0. The engine
// publishes it on a sender thread, as several messages when it exceeds the
// server's largest payload, and repeats it while the server is away. Close
// hands over what is left and gives the engine the rest of the shutdown
// budget.
//
// A server that is down at start does not keep the sink out: the
// connection keeps trying in the background and the engine holds the
// batches until it is up.
//
// Threading: Write, Flush, FlushDue and Close run on the sink manager's
// worker only, so the buffer needs no lock. send runs on a sender thread
// of the engine, one at a time for this sink; it touches only the
// connection (thread-safe) and streamBound_.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <utility>

#include "pkg/lineprotocol/encoder.h"
#include "pkg/natsClient/natsClient.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"
#include "sinks/deliveryEngine.h"
#include "sinks/metricSink.h"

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
  DeliveryKeys delivery;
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
  orvcore::Error Flush() override;
  // Delivered when the engine has settled every batch so far.
  void WhenDelivered(DeliveredFn done) override {
    (void)Flush();
    if (queue_) queue_->WhenSettled(std::move(done));
    else done(false);
  }
  orvcore::Error Write(const orvmetric::ConstOrvMetricPtr& m) override;
  orvchan::SteadyClock::time_point FlushDue() const override { return due_; }

  static std::pair<std::unique_ptr<Sink>, orvcore::Error> New(const std::string& name, const std::string& raw);

 private:
  NatsSink();
  SendResult send(std::string_view batch);
  orvcore::Error publishPiece(std::string_view piece, const std::string& msgId);

  std::unique_ptr<natsclient::Connection> client_;
  NatsSinkConfig config_;
  std::vector<std::string> servers_;
  std::string url_;  // the servers, for messages
  natsclient::Connection::StreamSettings streamLimits_;  // replicas and limits of a stream we create
  orvcore::Duration flushDelay_ = std::chrono::seconds(10);
  std::unique_ptr<DeliveryQueue> queue_;

  std::string buffer_;
  lineprotocol::RecordEncoder encoder_;  // writes into buffer_
  uint64_t bufferedLines_ = 0;
  orvchan::SteadyClock::time_point due_ = orvchan::SteadyClock::time_point::max();
  bool closed_ = false;

  // JetStream: whether the connection is bound to the stream yet (a server
  // down at start is bound at the first send that finds it up).
  std::atomic<bool> streamBound_{false};
  std::string msgIdPrefix_;  // unique to this sink in this process
  uint64_t batchSeq_ = 0;
};

inline std::pair<std::unique_ptr<Sink>, orvcore::Error> NewNatsSink(const std::string& name, const std::string& raw) {
  return NatsSink::New(name, raw);
}

}  // namespace sinks
