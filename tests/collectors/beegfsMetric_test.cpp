#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "collectors/beegfsMetaMetric.h"
#include "collectors/beegfsStorageMetric.h"
#include "collectors/pfsTestUtil.h"

namespace {

using harness::Drain;
using harness::Queue;
using Values = std::map<std::string, std::string>;  // "mount point/name" -> value
using Names = std::vector<std::string>;

Values read(collectors::MetricCollector& c, const std::string& group, size_t* records = nullptr) {
  auto q = Queue();
  c.Read(orvcore::Duration(0), q);
  Values v;
  auto all = Drain(q);
  for (const auto& m : all) {
    EXPECT_EQ(harness::Tag(m, "type"), "node");
    EXPECT_EQ(harness::Meta(m, "group"), group);
    EXPECT_EQ(harness::Meta(m, "source"), c.Name());
    v[harness::Tag(m, "filesystem") + "/" + m->Name()] = pfstest::Value(m);
  }
  if (records) *records = all.size();
  return v;
}

struct Env {
  pfstest::FakeTool ctl{"beegfs/bin"};
  harness::FixtureRoot root{harness::Fixture("beegfs")};
  harness::LogCapture log;
};

template <class C>
orvcore::Error init(C& c, const std::string& cfg, pfstest::UserFn user = pfstest::Root) {
  c.SetUserLookup(user);
  return c.Init(cfg);
}

// Only on-demand mounts that are not excluded are asked, one run each, and
// every entry is sent; operations without an entry of their own count under
// "other". The second reading sees the grown counts.
TEST(BeegfsCollector, MetaCountsOfTheSummaryLine) {
  Env e;
  collectors::BeegfsMetaCollector c;
  ASSERT_FALSE(init(c, R"({"exclude_filesystem": ["/mnt/scratch"]})"));
  EXPECT_EQ(c.Name(), "BeegfsMetaCollector");
  EXPECT_TRUE(c.Parallel());
  size_t n = 0;
  Values v = read(c, "BeegfsMeta", &n);
  EXPECT_EQ(n, 40u);  // 39 operations and "other"
  EXPECT_EQ(v["/mnt/beeond/beegfs_cmeta_sum"], "f:120");
  EXPECT_EQ(v["/mnt/beeond/beegfs_cmeta_ack"], "f:100");
  EXPECT_EQ(v["/mnt/beeond/beegfs_cmeta_close"], "f:20");
  EXPECT_EQ(v["/mnt/beeond/beegfs_cmeta_mkdir"], "f:1");
  EXPECT_EQ(v["/mnt/beeond/beegfs_cmeta_refrEn"], "f:3");
  EXPECT_EQ(v["/mnt/beeond/beegfs_cmeta_mirror"], "f:0");
  EXPECT_EQ(v["/mnt/beeond/beegfs_cmeta_other"], "f:2");
  v = read(c, "BeegfsMeta");
  EXPECT_EQ(v["/mnt/beeond/beegfs_cmeta_sum"], "f:240");
  EXPECT_EQ(v["/mnt/beeond/beegfs_cmeta_other"], "f:4");
  EXPECT_EQ(e.ctl.Calls(), (Names{"--clientstats --nodetype=meta --mount=/mnt/beeond --allstats",
                                   "--clientstats --nodetype=meta --mount=/mnt/beeond --allstats"}));
  EXPECT_TRUE(e.log.Errors().empty());
}

TEST(BeegfsCollector, StorageNamesAndExcludedOperations) {
  Env e;
  collectors::BeegfsStorageCollector c;
  ASSERT_FALSE(init(c, R"({"exclude_metrics": ["ops-wr", "gendbg"], "beegfs_path": "beegfs-ctl"})"));
  EXPECT_EQ(c.Name(), "BeegfsStorageCollector");
  size_t n = 0;
  Values v = read(c, "BeegfsStorage", &n);
  EXPECT_EQ(n, 2u * 17u);  // two mounts, 16 operations and "other"
  EXPECT_EQ(v["/mnt/beeond/beegfs_cstorage_MiB-rd/s"], "f:3");
  EXPECT_EQ(v["/mnt/scratch/beegfs_cstorage_MiB-wr/s"], "f:4");  // the second run of the fake
  EXPECT_EQ(v["/mnt/beeond/beegfs_cstorage_other"], "f:50");
  EXPECT_EQ(v.count("/mnt/beeond/beegfs_cstorage_ops-wr"), 0u);
  EXPECT_EQ(v.count("/mnt/beeond/beegfs_cstorage_gendbg"), 0u);
  EXPECT_EQ(e.ctl.Calls()[1], "--clientstats --nodetype=storage --mount=/mnt/scratch --allstats");
}

// Summary lines as beegfs-ctl may print them, read one after the other by
// the same collector.
TEST(BeegfsCollector, SummaryLinesInTurn) {
  Env e;
  collectors::BeegfsMetaCollector c;
  ASSERT_FALSE(init(c, "{}"));
  struct Case {
    std::string output;
    size_t records;
    std::string name, value;  // one entry to check
  };
  const std::vector<Case> cases = {
      {"Sum:  5 [sum] 7 [ack] 3 [close]\n", 39, "beegfs_cmeta_ack", "f:7"},
      // A later line without ack: ack keeps its value.
      {"header\nSum: 6 [sum]  1 [close]\n", 39, "beegfs_cmeta_ack", "f:7"},
      // Single precision: 2^24 + 1 is not representable.
      {"Sum: 16777217 [sum]\n", 39, "beegfs_cmeta_sum", "f:1.6777216e+07"},
      {"Sum: 1 [sum] | 2 [ack] 9\n", 39, "beegfs_cmeta_ack", "f:2"},  // a last word without a partner is ignored
      {"no summary here\n10.0.0.7 5 [sum]\n", 0, "", ""},
      {"Sum: lots [of] garbage\nSum:\n", 0, "", ""},
      {std::string(70000, 'x') + "\nSum: 8 [sum]\n", 0, "", ""},  // an over-long line ends the output
      {"Sum: 4 [sum] x [unknownOp]\n", 39, "beegfs_cmeta_sum", "f:4"},
      {"Sum: 4 [sum] 1e99 [unknownOp] 2x [unknownOp]\n", 39, "beegfs_cmeta_sum", "f:4"},
      // beegfs-ctl's spelling of the refresh-entry operation, and the listed one.
      {"Sum: 9 [sum] 11 [refrEnt]\n", 39, "beegfs_cmeta_refrEn", "f:11"},
      {"Sum: 9 [sum] 12 [refrEn]\n", 39, "beegfs_cmeta_refrEn", "f:12"},
  };
  for (const auto& k : cases) {
    auto q = Queue();
    c.ReadOutput("/mnt/x", k.output, q);
    auto all = Drain(q);
    EXPECT_EQ(all.size(), k.records) << k.output.substr(0, 80);
    if (!k.name.empty()) {
      EXPECT_EQ(pfstest::Value(harness::Select(all, k.name).at(0)), k.value) << k.output;
    }
  }
  // The conversion's own error, not one text for every failure.
  EXPECT_EQ(e.log.CountError("Metric (other): Failed to convert str written 'x' to float: parsing \"x\": invalid "
                             "syntax"),
            1u);
  EXPECT_EQ(e.log.CountError("Metric (other): Failed to convert str written '1e99' to float: parsing \"1e99\": "
                             "value out of range"),
            1u);
  EXPECT_EQ(e.log.CountError("Metric (other): Failed to convert str written '2x' to float: parsing \"2x\": "
                             "invalid syntax (trailing \"x\")"),
            1u);
  // Neither spelling fell into "other".
  auto q = Queue();
  c.ReadOutput("/mnt/x", "Sum: 1 [sum]\n", q);
  EXPECT_TRUE(harness::Select(Drain(q), "beegfs_cmeta_other").empty());
}

// Excluding the operation under either spelling excludes it.
TEST(BeegfsCollector, RefreshEntryExcludedUnderEitherName) {
  Env e;
  for (const char* name : {"refrEn", "refrEnt"}) {
    collectors::BeegfsMetaCollector c;
    ASSERT_FALSE(init(c, std::string(R"({"exclude_metrics": [")") + name + R"("]})"));
    auto q = Queue();
    c.ReadOutput("/mnt/x", "Sum: 9 [sum] 11 [refrEnt]\n", q);
    auto all = Drain(q);
    EXPECT_TRUE(harness::Select(all, "beegfs_cmeta_refrEn").empty()) << name;
    ASSERT_EQ(harness::Select(all, "beegfs_cmeta_other").size(), 1u) << name;
    EXPECT_EQ(pfstest::Value(harness::Select(all, "beegfs_cmeta_other")[0]), "f:11") << name;
  }
}

// A failing beegfs-ctl on the first mount ends the reading with four lines
// on the standard error stream; one that never ends is killed and reported
// once. Neither sends anything.
TEST(BeegfsCollector, FailingAndHungBeegfsCtl) {
  Env e;
  collectors::BeegfsStorageCollector c;
  ASSERT_FALSE(init(c, R"({"command_timeout": "1s"})"));
  e.ctl.Mode("fail");
  size_t n = 1;
  testing::internal::CaptureStderr();
  read(c, "BeegfsStorage", &n);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 0u);
  const std::string cmd = "beegfs-ctl --clientstats --nodetype=storage --mount=/mnt/beeond --allstats";
  EXPECT_EQ(err, "BeegfsStorageCollector.Read(): Failed to execute command \"" + cmd + "\": exit status 1\n" +
                     "BeegfsStorageCollector.Read(): command exit code: \"1\"\n"
                     "BeegfsStorageCollector.Read(): command stderr: \"Unable to connect to management node\n\"\n"
                     "BeegfsStorageCollector.Read(): command stdout: \"partial\n\"\n");
  EXPECT_EQ(e.ctl.Calls().size(), 1u);

  // Output without a summary line: nothing sent, nothing said.
  e.ctl.Mode("garbage");
  testing::internal::CaptureStderr();
  read(c, "BeegfsStorage", &n);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(e.log.Errors().empty());

  e.ctl.Mode("hang");
  for (int i = 0; i < 2; ++i) {
    read(c, "BeegfsStorage", &n);
    EXPECT_EQ(n, 0u);
  }
  EXPECT_EQ(e.log.Errors().size(), 1u);
  EXPECT_EQ(e.log.CountError("command \"" + cmd + "\" did not end within 1s: killed"), 1u);
  e.ctl.Mode("ok");
  read(c, "BeegfsStorage", &n);
  EXPECT_EQ(n, 2u * 18u);
  EXPECT_EQ(e.log.Infos().size(), 1u);
}

TEST(BeegfsCollector, InitFailuresAndMounts) {
  testsupport::TempDir empty;
  struct Case {
    std::string config;
    pfstest::UserFn user;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{}", pfstest::User, "BeegfsMetaCollector.Init(): BeeGFS file system statistics can only be queried by user root"},
      {"{}", pfstest::NoUser, "BeegfsMetaCollector.Init(): Failed to get current user: user: unknown userid 4711"},
      {R"({"beegfs_path": "/opt/beegfs/sbin/beegfs-ctl"})", pfstest::Root,
       "BeegfsMetaCollector.Init(): Failed to find beegfs-ctl binary '/opt/beegfs/sbin/beegfs-ctl': exec: "
       "\"/opt/beegfs/sbin/beegfs-ctl\": no such file or directory"},
      {R"({"exclude_metrics": "sum"})", pfstest::Root, "exclude_metrics"},
  };
  for (const auto& k : cases) {
    Env e;
    collectors::BeegfsMetaCollector c;
    orvcore::Error err = init(c, k.config, k.user);
    ASSERT_TRUE(err) << k.config;
    EXPECT_NE(err.message().find(k.error), std::string::npos) << err.message();
    EXPECT_FALSE(c.Initialized());
    EXPECT_EQ(err.unavailable(), k.error.find("Failed to find") != std::string::npos) << k.config;
  }
  {
    // No on-demand mount: nothing run, nothing sent, nothing logged.
    Env e;
    e.root.Switch(harness::Fixture("empty"));
    collectors::BeegfsMetaCollector c;
    ASSERT_FALSE(init(c, "{}"));
    size_t n = 1;
    read(c, "BeegfsMeta", &n);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(e.ctl.Calls().empty());
    EXPECT_TRUE(e.log.Errors().empty());
    // A second Init changes nothing.
    ASSERT_FALSE(init(c, R"({"beegfs_path": "/nowhere"})"));
  }
}

}  // namespace
