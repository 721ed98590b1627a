#pragma once
// Drives a sink as the sink manager does: calls Flush when the sink's
// FlushDue has come, and serialises every call, so that a test can write to
// a sink directly and still see its flush delay at work.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "pkg/orvLogger/orvLogger.h"
#include "sinks/metricSink.h"

namespace testsupport {

class DrivenSink final : public sinks::Sink {
 public:
  explicit DrivenSink(std::unique_ptr<sinks::Sink> s) : s_(std::move(s)), th_([this] { run(); }) {}
  ~DrivenSink() override {
    stopDriver();
    std::lock_guard<std::mutex> lk(m_);
    s_.reset();
  }

  void Close() override {
    stopDriver();
    std::lock_guard<std::mutex> lk(m_);
    s_->Close();
  }
  orvcore::Error Flush() override {
    std::lock_guard<std::mutex> lk(m_);
    return s_->Flush();
  }
  std::string Name() const override { return s_->Name(); }
  orvcore::Error Write(const orvmetric::ConstOrvMetricPtr& m) override {
    std::lock_guard<std::mutex> lk(m_);
    orvcore::Error err = s_->Write(m);
    cv_.notify_all();
    return err;
  }
  orvchan::SteadyClock::time_point FlushDue() const override {
    std::lock_guard<std::mutex> lk(m_);
    return s_->FlushDue();
  }
  sinks::Sink* Inner() { return s_.get(); }

 private:
  void stopDriver() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }
  // The manager's flush step, with its log entries.
  void run() {
    std::unique_lock<std::mutex> lk(m_);
    while (!stop_) {
      const auto due = s_->FlushDue();
      if (due <= orvchan::SteadyClock::now()) {
        orvlogger::ComponentDebug(s_->Name(), "Starting flush triggered by flush timer");
        if (orvcore::Error err = s_->Flush())
          orvlogger::ComponentError(s_->Name(), "Flush triggered by flush timer: flush failed:", err.message());
        continue;
      }
      if (due == orvchan::SteadyClock::time_point::max()) cv_.wait(lk);
      else cv_.wait_until(lk, due);
    }
  }

  std::unique_ptr<sinks::Sink> s_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

inline std::unique_ptr<sinks::Sink> Driven(std::unique_ptr<sinks::Sink> s) {
  if (!s) return nullptr;
  return std::make_unique<DrivenSink>(std::move(s));
}

}  // namespace testsupport
