/*
 * Tests the temperature collector on small hwmon trees, either a fixture or a temporary copy that
 * a test may damage. Init searches the tree below the scope's root for temperature inputs and
 * settles names, tags and the optional limits; Read then sends the current values. A Scope has to
 * be in place before Init, as it sets the root and captures the log. The tests compare short "name
 * value" forms, so the order of the records is checked too.
 */
#include "collectors/tempMetric.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "support/harness.h"
#include "support/testProcess.h"

namespace {

using harness::Briefs;
using harness::Drain;
using Names = std::vector<std::string>;

// Each call has its own queue, so the result belongs to a single Read.
std::vector<orvmetric::OrvMetricPtr> readOnce(collectors::TempCollector& c) {
  auto q = harness::Queue();
  c.Read(orvcore::Duration(0), q);
  return Drain(q);
}

TEST(TempCollector, NamesValuesTagsAndMetaFromTheHwmonTree) {
  harness::Scope s(harness::Fixture("tempstat"));
  collectors::TempCollector c;
  ASSERT_FALSE(c.Init("{}"));
  EXPECT_EQ(c.Name(), "TempCollector");
  EXPECT_TRUE(c.Parallel());
  auto ms = readOnce(c);
  // coretemp labels keep their own words; other devices get name_label; a
  // device without label its name; an input with neither is not reported.
  EXPECT_EQ(Briefs(ms), (Names{"temp_package_id_0 45", "temp_core_0 43", "temp_core_3 47", "temp_nvme_composite 38",
                               "temp_acpitz 27"}));
  for (const auto& m : ms) {
    EXPECT_EQ(orvmetric::MapString(m->Tags()), "map[type:node]");
    EXPECT_EQ(orvmetric::MapString(m->Meta()), "map[group:IPMI source:TempCollector unit:degC]");
    // hwmon files hold thousandths of a degree, while the records carry whole degrees as integers.
    EXPECT_TRUE(std::holds_alternative<int64_t>(*m->FindField("value")));
    EXPECT_FALSE(orvcore::IsZero(m->Time()));
  }
  EXPECT_TRUE(s.log.Errors().empty());
}

// Limits follow directly after the temperature they belong to, in the order value, max, crit. Five
// inputs, four maxima and five critical limits make 14 records.
TEST(TempCollector, MaximumAndCriticalTemperaturesWhenAsked) {
  harness::Scope s(harness::Fixture("tempstat"));
  collectors::TempCollector c;
  ASSERT_FALSE(c.Init(R"({"report_max_temperature": true, "report_critical_temperature": true})"));
  // acpitz has no _max file: no max record for it, its critical one still.
  EXPECT_EQ(Briefs(readOnce(c)),
            (Names{"temp_package_id_0 45", "max_temp_package_id_0 100", "crit_temp_package_id_0 100", "temp_core_0 43",
                   "max_temp_core_0 100", "crit_temp_core_0 100", "temp_core_3 47", "max_temp_core_3 100",
                   "crit_temp_core_3 100", "temp_nvme_composite 38", "max_temp_nvme_composite 84",
                   "crit_temp_nvme_composite 84", "temp_acpitz 27", "crit_temp_acpitz 119"}));

  collectors::TempCollector onlyMax;
  ASSERT_FALSE(onlyMax.Init(R"({"report_max_temperature": true})"));
  auto ms = readOnce(onlyMax);
  // Five temperatures and four maxima, as acpitz has none.
  EXPECT_EQ(ms.size(), 9u);
  for (const auto& m : ms) EXPECT_EQ(m->Name().find("crit_"), std::string::npos) << m->Name();
}

TEST(TempCollector, TagOverrideReplacesTheWholeTagMap) {
  harness::Scope s(harness::Fixture("tempstat"));
  collectors::TempCollector c;
  // The key is the name of the hwmon directory, and here hwmon1 is the nvme device. Its new map
  // must hold all the tags that are wanted, because nothing of the default map is merged in.
  ASSERT_FALSE(c.Init(R"({"tag_override": {"hwmon1": {"type": "socket", "type-id": "0"}},
                          "exclude_metrics": ["temp_acpitz"]})"));
  for (const auto& m : readOnce(c)) {
    // exclude_metrics is accepted but sends everything.
    if (m->Name() == "temp_nvme_composite")
      EXPECT_EQ(orvmetric::MapString(m->Tags()), "map[type:socket type-id:0]");
    else
      EXPECT_EQ(orvmetric::MapString(m->Tags()), "map[type:node]") << m->Name();
  }
}

// Covers a tree without inputs, inputs that cannot be named and two bad configurations on a good
// tree. In each case the collector must stay uninitialised and a later Read must send nothing.
TEST(TempCollector, InitFailures) {
  testsupport::TempDir d;
  struct Case {
    std::string root;  // relative to d
    std::string config;
    std::string error;
  } cases[] = {
      {"none", "{}", "unable to find any files with pattern '/sys/class/hwmon/*/temp*_input'"},
      {"anon", "{}", "no temperature sensors found"},
      {"ok", R"({"report_max_temperature": "yes"})", ""},  // wrong type: some error
      {"ok", "{", ""},
  };
  // A device that has a name but no input file, so the search pattern matches nothing.
  testsupport::WriteFile(d.file("none/sys/class/hwmon/hwmon0/name"), "x\n");
  // An input with neither label nor device name: the pattern matches, but no record name can be
  // formed, which leads to the second message.
  testsupport::WriteFile(d.file("anon/sys/class/hwmon/hwmon0/temp1_input"), "1000\n");
  harness::CopyFixture("tempstat", d.file("ok"));
  for (const auto& tc : cases) {
    harness::Scope s(d.file(tc.root));
    collectors::TempCollector c;
    orvcore::Error err = c.Init(tc.config);
    ASSERT_TRUE(err) << tc.root << " " << tc.config;
    // Rows with an empty text only require that Init fails, without fixing the wording.
    if (!tc.error.empty()) {
      EXPECT_EQ(err.message(), tc.error);
    }
    EXPECT_FALSE(c.Initialized());
    auto q = harness::Queue();
    c.Read(orvcore::Duration(0), q);
    EXPECT_TRUE(Drain(q).empty());
  }
}

TEST(TempCollector, UnreadableOrGarbledInputCostsOnlyItsRecords) {
  testsupport::TempDir d;
  // Works on a copy, since the test deletes and overwrites files that other tests read from the
  // fixture.
  std::string root = harness::CopyFixture("tempstat", d.file("root"));
  harness::Scope s(root);
  collectors::TempCollector c;
  ASSERT_FALSE(c.Init(R"({"report_max_temperature": true})"));
  // Done after Init, so the collector already knows both inputs and meets the damage only in Read.
  std::filesystem::remove(root + "/sys/class/hwmon/hwmon0/temp1_input");
  testsupport::WriteFile(root + "/sys/class/hwmon/hwmon1/temp1_input", "garbage\n");

  // A failed input also loses its maximum: both package records and both nvme records are gone,
  // while the remaining inputs are sent as usual.
  EXPECT_EQ(Briefs(readOnce(c)), (Names{"temp_core_0 43", "max_temp_core_0 100", "temp_core_3 47",
                                        "max_temp_core_3 100", "temp_acpitz 27"}));
  // One error per damaged input, in reading order: the deleted file first, then the garbled one.
  ASSERT_EQ(s.log.Errors().size(), 2u);
  EXPECT_NE(s.log.Errors()[0].find("[TempCollector|"), std::string::npos) << s.log.Errors()[0];
  // The path is logged as seen from inside the root, without the temporary directory in front.
  EXPECT_NE(s.log.Errors()[0].find("Read(): Failed to read file '/sys/class/hwmon/hwmon0/temp1_input': open "
                                "/sys/class/hwmon/hwmon0/temp1_input: no such file or directory"),
            std::string::npos)
      << s.log.Errors()[0];
  EXPECT_NE(s.log.Errors()[1].find("Read(): Failed to convert temperature 'garbage' to int64: "
                                "parsing \"garbage\": invalid syntax"),
            std::string::npos)
      << s.log.Errors()[1];

  // A second Init keeps the inputs fixed at the first one.
  EXPECT_FALSE(c.Init("{}"));
  // After Close the inputs found earlier are no longer read, so the last Read is empty although
  // most of the files still exist.
  c.Close();
  EXPECT_FALSE(c.Initialized());
  EXPECT_TRUE(readOnce(c).empty());
}

}  // namespace
