#pragma once
// The HTTP sink: encodes records into a line protocol buffer and hands the
// buffer to the delivery engine (deliveryEngine.h) "flush_delay" after the
// first record since the last hand-over (at once with no delay), to be posted
// to one endpoint with a bearer token or basic credentials. A post that fails
// on the network is tried again at once, up to "max_retries" attempts with
// pauses of 0.5 s times the attempt's number; if all fail, the batch waits in
// the engine's buffer and is posted again with a growing pause. Batches are
// posted one at a time, in order. An answer of 408, 429 or 5xx is repeated
// the same way; any other answer than 2xx drops the batch.
//
// Threading: every call comes from the sink manager's worker, which also
// calls Flush when FlushDue has come; posts run on the engine's sender
// threads and touch only the client and the settings.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/lineprotocol/encoder.h"
#include "sinks/deliveryEngine.h"
#include "sinks/metricSink.h"

namespace httpclient {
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
    DeliveryKeys delivery;
    // Parsed from the texts above.
    orvcore::Duration timeoutD{0};
    orvcore::Duration idleConnTimeout{0};
    orvcore::Duration flushDelay{0};
    bool useBasicAuth = false;
  };

  static std::pair<std::unique_ptr<Sink>, orvcore::Error> New(const std::string& name, const std::string& raw);

  ~HttpSink() override;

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
  orvchan::SteadyClock::time_point FlushDue() const override { return flushDue_; }

 private:
  HttpSink() = default;
  orvcore::Error init(const std::string& name, const std::string& raw);
  // One batch's attempts, on a sender thread.
  SendResult post(std::string_view body);

  std::unique_ptr<httpclient::Client> client_;
  std::unique_ptr<DeliveryQueue> queue_;
  Config config_;
  std::vector<std::string> metaKeys_;  // "meta_as_tags" in list order, each once

  lineprotocol::Encoder encoder_;
  uint64_t numRecordsInEncoder_ = 0;
  std::vector<std::pair<std::string_view, std::string_view>> extended_tag_list_;
  orvchan::SteadyClock::time_point flushDue_ = orvchan::SteadyClock::time_point::max();
  bool timerUsed_ = false;  // for the debug entries' wording only
  bool closed_ = false;
};

}  // namespace sinks
