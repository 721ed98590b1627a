// The stream keys shared by the NATS sink and receiver.

#include <gtest/gtest.h>

#include <string>

#include "pkg/natsClient/natsClient.h"

namespace {

using natsclient::Connection;

TEST(NatsStreamLimits, DefaultsValuesAndRefusals) {
  // Untouched settings serve as the yardstick: a max_bytes of 0 and an empty max_age must leave
  // these defaults standing.
  Connection::StreamSettings dflt;
  struct Case {
    int64_t replicas, maxBytes;
    std::string maxAge, err;
    int wantReplicas;
    int64_t wantBytes;
    std::chrono::seconds wantAge;
  } cases[] = {
      {1, 0, "", "", 1, dflt.maxBytes, dflt.maxAge},
      {3, 4096, "90m", "", 3, 4096, std::chrono::minutes(90)},
      {5, 1, "1s", "", 5, 1, std::chrono::seconds(1)},
      {0, 0, "", "\"replicas\" must be between 1 and 5", 0, 0, {}},
      {6, 0, "", "\"replicas\" must be between 1 and 5", 0, 0, {}},
      {1, -1, "", "\"max_bytes\" must be positive", 0, 0, {}},
      {1, 0, "soon", "invalid \"max_age\" \"soon\"", 0, 0, {}},
      {1, 0, "500ms", "invalid \"max_age\" \"500ms\"", 0, 0, {}},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so values set by an earlier one cannot make a later one pass.
    Connection::StreamSettings st;
    orvcore::Error err = natsclient::StreamLimits(c.replicas, c.maxBytes, c.maxAge, st);
    EXPECT_EQ(err.message(), c.err) << c.replicas << " " << c.maxBytes << " " << c.maxAge;
    // For a refusal only the message counts; the wanted values in those rows are fillers.
    if (!c.err.empty()) continue;
    EXPECT_EQ(st.replicas, c.wantReplicas);
    EXPECT_EQ(st.maxBytes, c.wantBytes);
    // Durations compare across units: "90m" must come out as 5400 seconds.
    EXPECT_EQ(st.maxAge, c.wantAge);
  }
}

}  // namespace
