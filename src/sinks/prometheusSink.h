#pragma once
// The Prometheus remote-write sink: maps every record to series
// (pkg/prometheus/seriesMapping.h, docs/sinks/prometheus.md), collects them
// into one WriteRequest and hands its protobuf encoding to the delivery
// engine (deliveryEngine.h) when "batch_size" records are in or
// "flush_delay" after the first record since the last hand-over. The engine
// compresses it with snappy on its sender thread and posts it to "url".
//
// Within one request a series appears once, its samples in time order, and
// two samples of one series with one time stamp are sent once (the later
// one): Prometheus refuses a whole request for either. Requests go one at
// a time by default, so that a series' samples also arrive in order across
// requests; "parallel_requests" allows more for stores that take samples
// in any order.
//
// Threading: every call comes from the sink manager's worker, which also
// calls Flush when FlushDue has come; the request being filled and the
// mapper are the worker's alone. Posts run on the engine's sender threads
// and touch only the client and the settings.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvCore/timeutil.h"
#include "pkg/prometheus/seriesMapping.h"
#include "sinks/deliveryEngine.h"
#include "sinks/metricSink.h"

namespace httpclient {
class Client;
}
namespace sinks::remotewrite {
class WriteRequest;
}

namespace sinks {

class PrometheusSink : public sink {
 public:
  struct Config {
    std::vector<std::string> meta_as_tags;
    std::string url;
    std::string username;
    std::string password;
    std::string bearer_token;
    std::vector<std::pair<std::string, std::string>> extra_labels;
    int64_t batch_size = 1000;
    std::string flush_delay = "1s";
    std::string timeout = "10s";
    int64_t parallel_requests = 1;
    DeliveryKeys delivery;
    // Parsed from the texts above.
    orvcore::Duration flushDelay{0};
    orvcore::Duration timeoutD{0};
  };

  static std::pair<std::unique_ptr<Sink>, orvcore::Error> New(const std::string& name, const std::string& raw);

  ~PrometheusSink() override;

  void Close() override;
  orvcore::Error Flush() override;
  // Delivered once the engine settled everything written so far.
  void WhenDelivered(DeliveredFn done) override {
    (void)Flush();
    if (queue_) queue_->WhenSettled(std::move(done));
    else done(false);
  }
  std::string Name() const override { return name; }
  orvcore::Error Write(const orvmetric::ConstOrvMetricPtr& m) override;
  orvchan::SteadyClock::time_point FlushDue() const override { return flushDue_; }

  // For tests: what the mapping left out so far, and the samples dropped as
  // a second sample of a series at one time stamp.
  const prometheus::MappingCounts& MappingCounts() const { return mapper_->Counts(); }
  uint64_t DuplicateSamples() const { return duplicateSamples_; }

 private:
  PrometheusSink();
  orvcore::Error init(const std::string& name, const std::string& raw);
  void add(const prometheus::MappedRecord& r);
  void logCounts(bool force);
  // One post of a batch, on a sender thread.
  SendResult send(std::string_view body);

  Config config_;
  std::unique_ptr<httpclient::Client> client_;
  std::unique_ptr<DeliveryQueue> queue_;
  std::unique_ptr<prometheus::SeriesMapper> mapper_;
  std::unique_ptr<sinks::remotewrite::WriteRequest> request_;
  // The series of the request by a hash of their labels, for the samples
  // of a series seen again in the same batch: open addressing in two
  // arrays kept from batch to batch (a node map would allocate per series).
  // A value is the series' index + 1; 0 marks a free slot.
  std::vector<uint64_t> slotKey_;
  std::vector<uint32_t> slotVal_;
  size_t slotsUsed_ = 0;
  // The slot of key: its series' or the free one where it goes.
  size_t slotFor(uint64_t key);
  void growSlots();
  // Series whose samples came out of time order (or twice at one time).
  std::vector<uint32_t> unordered_;
  std::vector<int64_t> lastTime_;  // per series of the request: its latest sample's time
  uint64_t recordsInRequest_ = 0;
  uint64_t duplicateSamples_ = 0;
  prometheus::MappingCounts logged_;  // the counts last written to the log
  uint64_t loggedDuplicates_ = 0;
  orvchan::SteadyClock::time_point lastCountLog_{};
  orvchan::SteadyClock::time_point flushDue_ = orvchan::SteadyClock::time_point::max();
  bool closed_ = false;
};

}  // namespace sinks
