// The IPMI receiver's polling thread against Start and Close from another
// thread, while a consumer drains a small queue: no race, no lost wake-up,
// and Close returns after the run under way.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "pkg/orvMetric/metricChan.h"
#include "receivers/ipmiReceiver.h"
#include "support/fakeCommand.h"
#include "support/harness.h"
#include "support/testProcess.h"
#include "support/configEntry.h"

namespace {

TEST(IpmiReceiverConcurrencyTest, StartAndCloseWhilePollsDeliverIntoASmallQueue) {
  testsupport::TempDir dir;
  std::string body;
  for (int i = 0; i < 20; ++i)
    body += "echo 'n" + std::to_string(i % 2 + 1) + ": " + std::to_string(i) + ",T" + std::to_string(i) +
            ",Temperature,4" + std::to_string(i % 10) + ".00,degrees C,OK'\n";
  testsupport::WriteTool(dir.path(), "ipmi-sensors", body);
  testsupport::PathGuard path(dir.path());
  harness::LogCapture log(false);
  for (int round = 0; round < 5; ++round) {
    auto q = orvmetric::MakeMetricChan(3);
    std::atomic<size_t> taken{0};
    std::thread consumer([&] {
      orvmetric::OrvMetricPtr m;
      while (q->Recv(m)) taken.fetch_add(1);
    });
    auto [r, err] = receivers::IPMIReceiver::New(
        "stress", support::Entry(R"({"type":"ipmi","interval":"20ms","username":"u","password":"p","endpoint":"ipmi-sensors://%h",
          "client_config":[{"host_list":"n[1-2]"},{"host_list":"n[1-2]"}]})"));
    ASSERT_TRUE(r) << err.message();
    r->SetSink(q);
    (void)r->Start();
    testsupport::WaitFor([&] { return taken.load() >= 40u * static_cast<size_t>(round % 3); },
                         std::chrono::seconds(10), std::chrono::milliseconds(2));
    r->Close();
    q->Close();
    consumer.join();
    // Close kills the run under way, so the last poll may end part-way
    // (whole outputs are not promised); what was waited for arrived.
    EXPECT_GE(taken.load(), 40u * static_cast<size_t>(round % 3));
  }
  EXPECT_TRUE(log.Entries().error.empty()) << log.Entries().error.front();
}

}  // namespace
