#include "pkg/orvModule/orvModule.h"

#include <gtest/gtest.h>

#include <string>

#include "sinks/metricSink.h"
#include "support/configEntry.h"

namespace {

std::string fake(const std::string& name) {
  std::string path = ORV_TEST_BIN_DIR;
  path += "/fakelibs/";
  path += name;
  return path;
}

// A module of another build, a library without the entry point and a
// missing file are refused with messages that name what was wrong.
TEST(OrvModule, RefusesWhatIsNotThisBuildsModule) {
  const std::string stale = fake("staleNetModule.so");
  EXPECT_EQ(orvmodule::LoadModuleFile(stale, orvmodule::kNetEntry).message(),
            "network support not available: " + stale +
                " is from another build (module build \"orvmetricd 0123456789ab GNU-10.2.1 old build\", daemon "
                "build \"" + orvmodule::BuildStamp() + "\")");
  EXPECT_EQ(orvmodule::LoadModuleFile(fake("noEntryModule.so"), orvmodule::kNetEntry).message(),
            "network support not available: the module lacks its entry points");
  const std::string absent = fake("absent.so");
  const std::string msg = orvmodule::LoadModuleFile(absent, orvmodule::kNetEntry).message();
  EXPECT_EQ(msg.rfind("network support not available: " + absent, 0), 0u) << msg;
}

// The tests link the network code in: the module's types come from the
// program itself, through the same entry point and stamp check.
TEST(OrvModule, LinkedInModuleRegistersItsTypes) {
  ASSERT_FALSE(orvmodule::LoadNetModule());
  const auto& sinks = sinks::AvailableSinks();
  ASSERT_TRUE(sinks.count("influxdb"));
  auto [s, err] = sinks.at("influxdb")("db", support::Entry(R"({"type": "influxdb", "bogus": 1})"), {});
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.message(), "json: unknown field \"bogus\"");
}

}  // namespace
