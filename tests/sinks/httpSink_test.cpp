// Configuration of the HTTP sink: what creation refuses, with which message.

#include <gtest/gtest.h>

#include <string>

#include "sinks/httpSink.h"
#include "support/harness.h"
#include "support/configEntry.h"

namespace {

// A refused configuration yields no sink and an exact message. Unknown keys and values of the
// wrong type are also logged as read errors; missing or conflicting options are only returned to
// the caller.
TEST(HttpSinkConfig, RefusedEntries) {
  struct Case {
    std::string cfg, error;
    bool readError;  // also an "Error reading config:" entry
  } cases[] = {
      {R"({"type": "http"})", "`url` config option is required for HTTP sink", false},
      {R"({"type": "http", "url": "http://u:PW@127.0.0.1:1/write"})",
       "`url` holds credentials; give them as username and password", false},
      {R"({"type": "http", "url": "http://127.0.0.1:1/", "username": "u"})",
       "basic authentication requires password", false},
      {R"({"type": "http", "url": "http://127.0.0.1:1/", "password": "p"})",
       "basic authentication requires username", false},
      {R"({"type": "http", "url": "http://127.0.0.1:1/", "output": "x"})", "json: unknown field \"output\"", true},
      {R"({"type": "http", "url": "http://127.0.0.1:1/", "max_retries": "3"})",
       "json: cannot unmarshal string into field \"max_retries\" of type int", true},
      {R"({"type": "http", "url": 5})", "json: cannot unmarshal number into field \"url\" of type string", true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the entries of one case out of the count of the next.
    harness::LogCapture log(true);
    auto [s, err] = sinks::HttpSink::New("h", support::Entry(c.cfg));
    EXPECT_EQ(s, nullptr) << c.cfg;
    EXPECT_EQ(err.message(), c.error) << c.cfg;
    auto errs = log.ErrorsWith("Error reading config:");
    ASSERT_EQ(errs.size(), c.readError ? 1u : 0u) << c.cfg;
    if (c.readError) {
      // The log entry starts with the sink's name, built from the "h" given to New, and carries
      // the same text as the returned error.
      EXPECT_EQ(errs[0].rfind("[HttpSink(h)|", 0), 0u) << errs[0];
      EXPECT_NE(errs[0].find(c.error), std::string::npos) << errs[0];
    }
  }
}

// The idle timeout is not configured, so the 2m0s announced is its default, while the flush delay
// shows the configured 2s. The unparsable timeout must not make creation fail.
TEST(HttpSinkConfig, KeysMatchWithoutRegardToCaseAndDurationsAreAnnounced) {
  harness::LogCapture log(true);
  auto [s, err] = sinks::HttpSink::New(
      "h", support::Entry(R"({"Type": "http", "URL": "http://127.0.0.1:1/", "Flush_Delay": "2s", "timeout": "bogus"})"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s->Name(), "HttpSink(h)");
  auto& d = log.Entries().debug;
  // Compares whole entries, so a changed prefix or duration format fails the test too.
  auto has = [&](const std::string& t) {
    for (const auto& e : d)
      if (e == t) return true;
    return false;
  };
  EXPECT_TRUE(has("[HttpSink(h)] [Init()]"));
  EXPECT_TRUE(has("[HttpSink(h)] [Init(): idleConnTimeout 2m0s]"));
  EXPECT_TRUE(has("[HttpSink(h)] [Init(): flushDelay 2s]"));
  EXPECT_EQ(log.CountDebug("Init(): timeout"), 0u);  // unparsable: ignored without an entry
  s->Close();
}

}  // namespace

namespace {

TEST(HttpSinkConfig, RegisteredAsHttp) {
  // Looks the sink up by the name used as "type" in a configuration. The check against end() must
  // be fatal, because the iterator is dereferenced right after it.
  auto it = sinks::AvailableSinks().find("http");
  ASSERT_NE(it, sinks::AvailableSinks().end());
  auto [s, err] = it->second("edge", support::Entry(R"({"type": "http", "url": "http://127.0.0.1:1/"})"), {});
  ASSERT_FALSE(err) << err.message();
  // The name comes from the first argument of the creation function, not from the configuration.
  EXPECT_EQ(s->Name(), "HttpSink(edge)");
  s->Close();
}

}  // namespace
