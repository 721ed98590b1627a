// Configuration of the Prometheus remote-write sink: what creation refuses,
// with which message, and its registration.

#include <gtest/gtest.h>

#include <string>

#include "sinks/prometheusSink.h"
#include "support/harness.h"
#include "support/configEntry.h"

namespace {

// Each row is a fragment added to a bare entry, and the whole message is compared, so a reworded
// error fails here too. The last part makes a sink through the registry instead, which ties the
// type name to a working constructor.
TEST(PrometheusSinkConfig, RefusedEntries) {
  struct Case {
    std::string extra, error;
  } cases[] = {
      {"", "`url` config option is required for Prometheus sink"},
      {R"("url": "http://u:pw@127.0.0.1:1/api/v1/write")",
       "`url` holds credentials; give them as username and password"},
      {R"("url": "http://127.0.0.1:1/", "username": "u")", "basic authentication requires password"},
      {R"("url": "http://127.0.0.1:1/", "username": "u", "password": "p", "bearer_token": "t")",
       "both basic authentication and `bearer_token` are set: use one of them"},
      {R"("url": "http://127.0.0.1:1/", "batch_size": 0)", "`batch_size` must be at least 1"},
      {R"("url": "http://127.0.0.1:1/", "flush_delay": "soon")", "invalid `flush_delay`: \"soon\""},
      {R"("url": "http://127.0.0.1:1/", "timeout": "-1s")", "invalid `timeout`: \"-1s\""},
      {R"("url": "http://127.0.0.1:1/", "parallel_requests": 0)", "`parallel_requests` must be between 1 and 64"},
      {R"("url": "http://127.0.0.1:1/", "extra_labels": {"__x": "y"})",
       "`extra_labels`: the label name \"__x\" is not allowed"},
      {R"("url": "http://127.0.0.1:1/", "extra_labels": ["a"])",
       "json: cannot unmarshal array into field \"extra_labels\" of type map[string]string"},
      {R"("url": "http://127.0.0.1:1/", "jwt": "x")", "json: unknown field \"jwt\""},
  };
  for (const auto& c : cases) {
    harness::LogCapture log;
    // The comma is added only when there is a fragment: the first row gives {"type":
    // "prometheus"}, the second {"type": "prometheus", "url": ...}. A comma before the closing
    // brace would not be JSON, and the row would then fail in the parser instead of in the sink's
    // own checks.
    auto [s, err] = sinks::PrometheusSink::New(
        "p", support::Entry(R"({"type": "prometheus")" + std::string(c.extra.empty() ? "" : ", ") + c.extra + "}"));
    EXPECT_EQ(s, nullptr) << c.extra;
    EXPECT_EQ(err.message(), c.error) << c.extra;
  }
  auto it = sinks::AvailableSinks().find("prometheus");
  // This has to stop the test, since the iterator is dereferenced on the next line.
  ASSERT_NE(it, sinks::AvailableSinks().end());
  auto [s, err] = it->second("edge", support::Entry(R"({"type": "prometheus", "url": "http://127.0.0.1:1/api/v1/write"})"), {});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s->Name(), "PrometheusSink(edge)");
  s->Close();
}

}  // namespace
