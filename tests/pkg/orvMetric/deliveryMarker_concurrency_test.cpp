// Delivery markers and their barrier: the outcome is decided by the last
// party, whichever thread that is, and a marker dropped on the way (never
// reached by the sink manager) reports its batch lost.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/orvMetric/deliveryMarker.h"

namespace {

using orvmetric::DeliveryBarrier;

TEST(DeliveryMarker, IsRecognisedByAddressAndCarriesItsBarrier) {
  auto b = std::make_shared<DeliveryBarrier>();
  auto m = orvmetric::MakeDeliveryMarker(b);
  EXPECT_TRUE(orvmetric::IsDeliveryMarker(m));
  EXPECT_EQ(orvmetric::BarrierOfMarker(m), b);
  auto [rec, err] = orvmetric::New("m", {}, {}, {}, orvcore::Time{});
  EXPECT_FALSE(orvmetric::IsDeliveryMarker(rec));
  EXPECT_EQ(orvmetric::BarrierOfMarker(rec), nullptr);
  EXPECT_FALSE(orvmetric::IsDeliveryMarker(orvmetric::OrvMetricPtr{}));
}

TEST(DeliveryMarker, Outcomes) {
  struct Case {
    const char* what;
    bool reach;
    std::vector<bool> arrivals;  // one per sink
    bool delivered;
  };
  const Case cases[] = {
      {"dropped before the sink manager", false, {}, false},
      {"reached, no sinks", true, {}, true},
      {"every sink delivered", true, {true, true, true}, true},
      {"one sink lost records", true, {true, false, true}, false},
  };
  for (const auto& c : cases) {
    auto b = std::make_shared<DeliveryBarrier>();
    auto m = orvmetric::MakeDeliveryMarker(b);
    auto copy = m;  // the router's copy for a second output
    if (c.reach) b->Expect(static_cast<int>(c.arrivals.size()));
    m.reset();
    EXPECT_FALSE(b->Done()) << c.what << ": a copy of the marker is still on its way";
    copy.reset();
    if (c.arrivals.empty()) {
      EXPECT_TRUE(b->Done()) << c.what;
    }
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      EXPECT_FALSE(b->Done()) << c.what;
      b->Arrive(c.arrivals[i]);
    }
    EXPECT_TRUE(b->Done()) << c.what;
    EXPECT_EQ(b->Delivered(), c.delivered) << c.what;
  }
}

// Sinks report on their sender threads while the marker's last copy goes
// away on the sink manager's: exactly one outcome, seen by a reader
// polling on a third thread, for every barrier.
TEST(DeliveryMarker, ConcurrentArrivalsAndReleaseDecideOnce) {
  constexpr int kRounds = 2000, kSinks = 4;
  for (int r = 0; r < kRounds; ++r) {
    auto b = std::make_shared<DeliveryBarrier>();
    auto m = orvmetric::MakeDeliveryMarker(b);
    b->Expect(kSinks);
    const bool loseOne = r % 7 == 0;
    std::vector<std::thread> ts;
    for (int s = 0; s < kSinks; ++s) ts.emplace_back([&b, s, loseOne] { b->Arrive(!(loseOne && s == 2)); });
    std::thread releaser([&m] { m.reset(); });
    bool seen = false;
    while (!(seen = b->Done())) std::this_thread::yield();
    for (auto& t : ts) t.join();
    releaser.join();
    ASSERT_TRUE(seen);
    ASSERT_EQ(b->Delivered(), !loseOne) << r;
  }
}

}  // namespace
