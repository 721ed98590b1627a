#pragma once
// Test helpers for the router, the interval cache and the aggregation
// engine: a ticker driven by hand, record building and bounded waits.

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/multiChanTicker/multiChanTicker.h"
#include "pkg/orvMetric/metricChan.h"
#include "pkg/orvMetric/orvMetric.h"
#include "support/testProcess.h"

namespace routertest {

// A ticker whose ticks the test hands over itself, to the registered queues
// in registration order and waiting for each consumer, as the real one does.
class ManualTicker final : public multichanticker::MultiChanTicker {
 public:
  void AddChannel(multichanticker::TickChan ch) override {
    std::lock_guard<std::mutex> lk(mu_);
    channels_.push_back(std::move(ch));
  }
  void Close() override {}
  void Init(orvcore::Duration) override {}

  void Tick(orvcore::Time t) {
    std::vector<multichanticker::TickChan> chans;
    {
      std::lock_guard<std::mutex> lk(mu_);
      chans = channels_;
    }
    for (auto& c : chans) c->Send(t);
  }
  // The first hand-over of a tick only, as when the ticker is closed
  // between a queue registered twice and its repeat.
  void HalfTick(orvcore::Time t) {
    multichanticker::TickChan first;
    {
      std::lock_guard<std::mutex> lk(mu_);
      first = channels_.at(0);
    }
    first->Send(t);
  }
  size_t Channels() {
    std::lock_guard<std::mutex> lk(mu_);
    return channels_.size();
  }

 private:
  std::mutex mu_;
  std::vector<multichanticker::TickChan> channels_;
};

// Writes a file into the directory and returns its path.
inline std::string Write(const testsupport::TempDir& dir, const std::string& name, const std::string& content) {
  std::string p = dir.file(name);
  testsupport::WriteFile(p, content);
  return p;
}

inline std::string ShortHostname() {
  char hn[256] = {0};
  gethostname(hn, sizeof hn - 1);
  std::string h = hn;
  if (auto d = h.find('.'); d != std::string::npos) h.resize(d);
  return h;
}

inline orvmetric::OrvMetricPtr Metric(const std::string& name, orvmetric::TagMap tags, orvmetric::MetaMap meta,
                                      orvmetric::FieldValue value, int64_t unixNano = 1000) {
  orvmetric::FieldMap f;
  if (value.index() != 0) f.set("value", std::move(value));
  return orvmetric::New(name, std::move(tags), std::move(meta), std::move(f), orvcore::FromUnixNano(unixNano)).value;
}

// Receives one record, waiting at most timeout; nullptr when none came.
inline orvmetric::OrvMetricPtr RecvWithin(const orvmetric::MetricChan& c,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  orvmetric::OrvMetricPtr m;
  while (std::chrono::steady_clock::now() < deadline) {
    if (c->TryRecv(m) == 1) return m;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return nullptr;
}

// Counts the captured lines that contain text.
inline int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace routertest
