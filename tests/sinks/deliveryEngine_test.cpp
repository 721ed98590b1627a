// Size texts of the delivery keys and the kinds of HTTP answers.

#include <gtest/gtest.h>

#include "pkg/orvCore/compilerWarnings.h"
#include "sinks/deliveryEngine.h"

namespace {

// KB, MB and GB count in powers of 1000 and KiB, MiB and GiB in powers of 1024, so "2KB" is 2000
// but "3KiB" is 3072. The last two rows overflow differently: one has too many digits for 64 bits,
// the other fits until it is multiplied by 2^30.
TEST(DeliveryEngine, ParseByteSize) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"512", 512},
      {"512B", 512},
      {"64MiB", 64ull << 20},
      {"1 GiB", 1ull << 30},
      {"3KiB", 3072},
      {"2KB", 2000},
      {"5MB", 5000000},
      {"1GB", 1000000000},
      {"", std::nullopt},
      {"MiB", std::nullopt},
      {"1.5MiB", std::nullopt},
      {"-1", std::nullopt},
      {"10mib", std::nullopt},
      {"10 TiB", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"18446744073709551615GiB", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sinks::ParseByteSize(c.text), c.want) << c.text;
}

TEST(DeliveryEngine, DeliveryKeysRefuseBadSizes) {
  sinks::DeliveryQueue::Options o;
  sinks::DeliveryKeys k;
  EXPECT_FALSE(sinks::ApplyDeliveryKeys(k, o));
  EXPECT_EQ(o.bufferMaxBytes, 64ull << 20);
  EXPECT_EQ(o.spool.maxBytes, 1ull << 30);
  k.buffer_max_size = "lots";
  EXPECT_EQ(sinks::ApplyDeliveryKeys(k, o).message(), "invalid size in 'buffer_max_size': \"lots\"");
  // A valid buffer size clears the first error, so the next message can only come from the spool
  // key. "0" parses as a size, yet it is refused as a spool limit.
  k.buffer_max_size = "1MiB";
  // GCC 12 at -O3 takes the one-character assignment for a copy of up to
  // SIZE_MAX bytes (its bug 105329).
  ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
  k.spool_max_size = "0";
  ORV_GCC12_STRING_FALSE_POSITIVE_END
  EXPECT_EQ(sinks::ApplyDeliveryKeys(k, o).message(), "invalid size in 'spool_max_size': \"0\"");
}

TEST(DeliveryEngine, KindOfStatus) {
  using R = sinks::SendResult;
  for (long st : {200L, 204L, 299L}) EXPECT_EQ(R::KindOfStatus(st), R::kDelivered) << st;
  // 408 and 429 are the client errors worth another attempt; other 4xx answers in these lists are
  // refused.
  for (long st : {408L, 429L, 500L, 503L, 100L}) EXPECT_EQ(R::KindOfStatus(st), R::kRetry) << st;
  for (long st : {300L, 400L, 401L, 404L, 413L}) EXPECT_EQ(R::KindOfStatus(st), R::kRefused) << st;
}

}  // namespace
