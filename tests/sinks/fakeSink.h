#pragma once
// A sink for the sink manager's tests: records what it is given in a shared
// journal and can be told to fail or to hold its Write until released.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sinks/metricSink.h"
#include "sinks/sinkConfig.h"

namespace sinktest {

struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // "<name> write <record name>", "<name> close"
  bool hold = false;                // Write waits while set
  int waiting = 0;                  // Writes currently held

  void add(std::string e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lk(mu);
    return events;
  }
  size_t count(const std::string& e) {
    std::lock_guard<std::mutex> lk(mu);
    size_t n = 0;
    for (const auto& x : events) n += x == e;
    return n;
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    hold = false;
    cv.notify_all();
  }
};

class FakeSink final : public sinks::sink {
 public:
  FakeSink(std::string entry, Journal* j, bool failing, std::chrono::milliseconds flushDelay = {})
      : entry_(std::move(entry)), j_(j), failing_(failing), flushDelay_(flushDelay) {
    name = "FakeSink(" + entry_ + ")";
  }
  // With a flush delay, buffered records are due that long after the first.
  orvchan::SteadyClock::time_point FlushDue() const override { return due_; }
  orvcore::Error Write(const orvmetric::ConstOrvMetricPtr& m) override {
    if (closed_) j_->add(entry_ + " write after close");
    if (inWrite_.exchange(true)) j_->add(entry_ + " concurrent write");
    {
      std::unique_lock<std::mutex> lk(j_->mu);
      ++j_->waiting;
      j_->cv.notify_all();
      j_->cv.wait(lk, [&] { return !j_->hold; });
      --j_->waiting;
      j_->events.push_back(entry_ + " write " + m->Name());
    }
    inWrite_ = false;
    if (flushDelay_.count() > 0 && due_ == orvchan::SteadyClock::time_point::max())
      due_ = orvchan::SteadyClock::now() + flushDelay_;
    return failing_ ? orvcore::Error("boom") : orvcore::Error();
  }
  orvcore::Error Flush() override {
    if (inWrite_) j_->add(entry_ + " flush during write");
    if (due_ > orvchan::SteadyClock::now()) j_->add(entry_ + " flush before due");
    due_ = orvchan::SteadyClock::time_point::max();
    j_->add(entry_ + " flush");
    return {};
  }
  void Close() override {
    if (inWrite_) j_->add(entry_ + " close during write");
    closed_ = true;
    j_->add(entry_ + " close");
  }
  std::string Name() const override { return name; }

 private:
  std::string entry_;
  Journal* j_;
  bool failing_;
  std::chrono::milliseconds flushDelay_;
  orvchan::SteadyClock::time_point due_ = orvchan::SteadyClock::time_point::max();
  std::atomic<bool> inWrite_{false};
  bool closed_ = false;
};

// "fake" and "failing" sink types; an entry may carry a "label" key of its own.
inline std::map<std::string, sinks::SinkConstructor> Registry(Journal* j) {
  auto make = [j](bool failing, std::chrono::milliseconds flushDelay = {}) {
    return [j, failing, flushDelay](const std::string& name, const std::string& raw)
               -> std::pair<std::unique_ptr<sinks::Sink>, orvcore::Error> {
      sinks::defaultSinkConfig common;
      std::string label;
      auto err = sinks::ReadSinkConfig("FakeSink(" + name + ")", raw, common,
                                       [&](orvconfig::Binder& b) { b.String("label", label); });
      if (err) return {nullptr, err};
      return {std::make_unique<FakeSink>(name, j, failing, flushDelay), orvcore::Error()};
    };
  };
  // "buffering": due for a flush 30 ms after the first record since the last.
  return {{"fake", make(false)}, {"failing", make(true)}, {"buffering", make(false, std::chrono::milliseconds(30))}};
}

}  // namespace sinktest
