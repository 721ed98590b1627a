// The Redfish receiver's fan-out under stress: many hosts read by several
// workers that share one HTTP client and one small output queue drained by
// another thread, with Close arriving in the middle of polls.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "pkg/orvMetric/metricChan.h"
#include "receivers/redfishReceiver.h"
#include "support/harness.h"
#include "support/redfishService.h"
#include "support/testProcess.h"
#include "support/configEntry.h"

namespace {

TEST(RedfishReceiverConcurrencyTest, CloseDuringPollsOfManyHostsEndsEverySession) {
  if (!testsupport::RedfishService::Available()) GTEST_SKIP() << "python3 not installed";
  testsupport::RedfishService svc(6);
  ASSERT_TRUE(svc.Start());
  std::string hosts;
  for (int p : svc.ports()) {
    if (!hosts.empty()) hosts += ',';
    hosts += std::to_string(p);
  }
  harness::LogCapture log(false);
  for (int round = 0; round < 3; ++round) {
    // A queue of 4 makes the workers wait for the consumer now and then.
    auto q = orvmetric::MakeMetricChan(4);
    std::atomic<size_t> taken{0};
    std::thread consumer([&] {
      orvmetric::OrvMetricPtr m;
      while (q->Recv(m)) taken.fetch_add(1);
    });
    auto [r, err] = receivers::RedfishReceiver::New(
        "stress", support::Entry(R"({"type":"redfish","interval":"50ms","fanout":3,"username":"admin","password":")" +
                      svc.password() + R"(","endpoint":"http://127.0.0.1:%h","client_config":[{"host_list":")" +
                      hosts + "\"}]}"));
    ASSERT_TRUE(r) << err.message();
    r->SetSink(q);
    (void)r->Start();
    const size_t want = 6 * 10 * static_cast<size_t>(round + 1);
    testsupport::WaitFor([&] { return taken.load() >= want; }, std::chrono::seconds(10));
    r->Close();
    q->Close();
    consumer.join();
    EXPECT_GE(taken.load(), want);
  }
  for (int p : svc.ports()) EXPECT_EQ(svc.Stats(p)["sessions_open"], 0) << p;
  EXPECT_TRUE(log.Entries().error.empty()) << log.Entries().error.front();
}

}  // namespace
