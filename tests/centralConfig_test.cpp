#include "centralConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/orvConfig/configBinder.h"
#include "support/harness.h"
#include "support/testProcess.h"

namespace {

using orvmetricd::ConfigPart;

// The files the central configuration names are read once, by the daemon:
// a file that cannot be read or parsed is reported under the component it
// configures, as that component reported it when it read its own file.
TEST(ConfigPartReading, FilesThatCannotBeReadOrParsed) {
  struct Case {
    const char* what;
    ConfigPart part;
    const char* content;  // nullptr: no file
    std::string message;  // the start of the error's text; empty: none
    const char* component;  // in the error entry; nullptr: no component
  };
  testsupport::TempDir dir;
  const std::string path = dir.file("part.json");
  const std::vector<Case> cases = {
      {"router, missing", ConfigPart::kRouter, nullptr, "open " + path + ": no such file or directory", "MetricRouter"},
      {"sinks, missing", ConfigPart::kSinks, nullptr, "open " + path + ": no such file or directory", "SinkManager"},
      {"collectors, missing", ConfigPart::kCollectors, nullptr, "open " + path + ": no such file or directory",
       nullptr},
      {"receivers, missing", ConfigPart::kReceivers, nullptr, "open " + path + ": no such file or directory",
       "ReceiveManager"},
      {"router, no JSON", ConfigPart::kRouter, R"({ "max_forward": )", "[json.exception.parse_error", "MetricRouter"},
      {"sinks, no JSON", ConfigPart::kSinks, R"({"x": )", "[json.exception.parse_error", "SinkManager"},
      {"collectors, no JSON", ConfigPart::kCollectors, "{not json", "[json.exception.parse_error", nullptr},
      {"receivers, no JSON", ConfigPart::kReceivers, R"({"a": )", "[json.exception.parse_error", "ReceiveManager"},
      // The collectors and sinks files are read up to their first value;
      // the router and receivers files must be one value throughout.
      {"sinks, trailing text", ConfigPart::kSinks, R"({"a": {"type": "stdout"}} trailing text)", "", nullptr},
      {"collectors, trailing text", ConfigPart::kCollectors, "{} trailing", "", nullptr},
      {"router, trailing text", ConfigPart::kRouter, "{} trailing", "[json.exception.parse_error", "MetricRouter"},
      {"receivers, trailing text", ConfigPart::kReceivers, "{} trailing", "[json.exception.parse_error",
       "ReceiveManager"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.content) testsupport::WriteFile(path, c.content);
    else ::unlink(path.c_str());
    harness::LogCapture log;
    orvcore::Error err;
    if (c.part == ConfigPart::kReceivers) {
      orvconfig::ordered_json doc;
      err = orvmetricd::ReadConfigPart(c.part, path, doc);
    } else {
      orvconfig::json doc;
      err = orvmetricd::ReadConfigPart(c.part, path, doc);
    }
    log.Stop();
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(log.Errors().empty());
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.message, 0), 0u) << err.message();
    ASSERT_EQ(log.Errors().size(), 1u);
    const std::string& entry = log.Errors()[0];
    EXPECT_NE(entry.find(err.message()), std::string::npos) << entry;
    if (c.component) EXPECT_NE(entry.find(std::string("[") + c.component + "|"), std::string::npos) << entry;
    else EXPECT_EQ(entry.find("Manager|"), std::string::npos) << entry;
  }
}

// A reload parses the text it compared with what runs: the same values and
// the same errors as a reading of the file, and no entry of its own.
TEST(ConfigPartReading, TextReadAlreadyParsesAsTheFileDoes) {
  harness::LogCapture log;
  orvconfig::json sinks;
  ASSERT_FALSE(orvmetricd::ParseConfigPart(ConfigPart::kSinks, "s.json", R"({"a": {"type": "x"}} more)", sinks));
  EXPECT_EQ(sinks, orvconfig::json::parse(R"({"a": {"type": "x"}})"));
  orvconfig::ordered_json receivers;
  ASSERT_FALSE(orvmetricd::ParseConfigPart(ConfigPart::kReceivers, "r.json", R"({"z": {}, "a": {}})", receivers));
  EXPECT_EQ(receivers.begin().key(), "z");
  orvconfig::json router;
  EXPECT_TRUE(orvmetricd::ParseConfigPart(ConfigPart::kRouter, "r.json", "{} more", router));
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  orvcore::Error err = orvmetricd::ParseConfigPart(ConfigPart::kCollectors, "c.json", deep, router);
  EXPECT_EQ(err.message(), "c.json: nested deeper than 64 levels");
  log.Stop();
  EXPECT_TRUE(log.Errors().empty());
}

}  // namespace
