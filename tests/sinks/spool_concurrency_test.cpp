// The disk spool under the delivery engine's sender threads: the engine
// hands the spool from thread to thread (one at a time, under its lock), so
// the hand-over is what ThreadSanitizer checks here.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/orvCore/dropCount.h"
#include "sinks/deliveryEngine.h"
#include "sinks/spool.h"
#include "support/testProcess.h"

using namespace std::chrono_literals;

namespace {

const char* kComp = "TestSink(spoolengine)";

std::string Body(int i) { return "m,id=" + std::to_string(i) + " v=" + std::to_string(i) + "i\n"; }

uint64_t Dropped() {
  uint64_t n = 0;
  for (const auto& d : orvcore::DroppedCounts())
    if (d.component == kComp) n += d.records;
  return n;
}

}  // namespace

// Batches for a peer that is down go to disk, Close leaves them there, and
// the next run sends them first, each once; in order for a sink with one
// send at a time (with several in flight, failed sends come back in the
// order they failed, which a sink that needs order does not allow).
TEST(SpoolEngine, NextRunSendsWhatTheLastRunSpooled) {
  for (int inFlight : {1, 4}) {
    SCOPED_TRACE(inFlight);
    orvcore::ResetDroppedCounts();
    testsupport::TempDir tmp;
    const std::string dir = tmp.path() + "/spool";
    sinks::InstallDiskSpool();
    auto options = [&] {
      sinks::DeliveryQueue::Options o;
      o.name = kComp;
      o.spool.path = dir;
      o.spool.maxBytes = 1 << 20;
      o.maxInFlight = inFlight;
      o.retry.initial = 5ms;
      o.retry.max = 5ms;
      return o;
    };
    const int n = 200;
    {
      auto [q, err] = sinks::DeliveryQueue::Open(
          options(), [](std::string_view, uint64_t) { return sinks::SendResult::Retry("peer down"); });
      ASSERT_FALSE(err) << err.message();
      for (int i = 0; i < n; ++i) q->Submit(std::string_view(Body(i)), 1);
      EXPECT_EQ(q->Close(std::chrono::steady_clock::now() + 200ms), 0u);
    }
    // A sender thread may let go of the closed queue (and so of the spool's
    // lock) a moment after Close returned.
    std::unique_ptr<sinks::Spool> s;
    sinks::Spool::Options so;
    so.dir = dir;
    so.component = kComp;
    ASSERT_TRUE(testsupport::WaitFor([&] { return (s = sinks::Spool::Open(so).first) != nullptr; }, 5s));
    EXPECT_EQ(s->Records(), uint64_t(n));
    s.reset();

    std::mutex mu;
    std::vector<std::string> got;
    auto [q, err] = sinks::DeliveryQueue::Open(options(), [&](std::string_view body, uint64_t) {
      std::lock_guard<std::mutex> lk(mu);
      got.emplace_back(body);
      return sinks::SendResult::Delivered();
    });
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(q->Close(std::chrono::steady_clock::now() + 20s), 0u);
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i) want.push_back(Body(i));
    std::lock_guard<std::mutex> lk(mu);
    if (inFlight > 1) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(Dropped(), 0u);
  }
}
