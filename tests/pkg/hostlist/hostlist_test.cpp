// Host list expansion: every form of the grammar and every error, as a table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/hostlist/hostlist.h"

namespace {

struct Case {
  std::string text;
  std::vector<std::string> names;  // expected names when error is empty
  std::string error;               // expected error message, or empty
};

std::vector<std::string> seq(const std::string& prefix, int from, int to, const std::string& suffix = "") {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(prefix + std::to_string(i) + suffix);
  return v;
}

TEST(HostlistTest, ExpansionsAndErrors) {
  const std::vector<Case> cases = {
      {"", {}, ""},
      {" ,, ,\t", {}, ""},
      {"node1", {"node1"}, ""},
      {"node[01-04]", {"node01", "node02", "node03", "node04"}, ""},
      {"node[1-3,7],login1", {"login1", "node1", "node2", "node3", "node7"}, ""},
      {"node[1-10]", {"node1", "node10", "node2", "node3", "node4", "node5", "node6", "node7", "node8", "node9"}, ""},
      {"node[8-12]", {"node10", "node11", "node12", "node8", "node9"}, ""},
      {"node[08-12]", {"node08", "node09", "node10", "node11", "node12"}, ""},
      {"node[008-12]", {"node10", "node11", "node12", "node8", "node9"}, ""},
      {"node[05]", {"node05"}, ""},
      {"node[007-009]", {"node007", "node008", "node009"}, ""},
      {"rack[1-2]-bmc", {"rack1-bmc", "rack2-bmc"}, ""},
      {"node1, node1 ,node2", {"node1", "node2"}, ""},
      {"  ,node2 node1", {"node1", "node2"}, ""},
      {"n[3-3]", {"n3"}, ""},
      {"n[1-2,2,1]", {"n1", "n2"}, ""},
      {"a-b-[9-10]-c", {"a-b-10-c", "a-b-9-c"}, ""},
      {"node[0-18446744073709551615]", {}, "hostlist too large: node[0-18446744073709551615]"},
      {"node[1-18446744073709551616]", {}, "hostlist range number out of range: 18446744073709551616"},
      {"node1.cluster", {}, "not a hostlist: .cluster"},
      {"node[1-2]x[1-2]", {}, "not a hostlist: [1-2]"},
      {"node[1,]", {}, "not at hostlist range: [1,]"},
      {"node[]", {}, "not at hostlist range: []"},
      {"node[,1]", {}, "not at hostlist range: [,1]"},
      {"node[1-]", {}, "not at hostlist range: [1-]"},
      {"node[-1]", {}, "not at hostlist range: [-1]"},
      {"node[1-2-3]", {}, "not at hostlist range: [1-2-3]"},
      {"node[1,,2]", {}, "not at hostlist range: [1,,2]"},
      {"node[3-1]", {}, "single range start is greater than end: 3-1"},
      {"node[1,5-4]", {}, "single range start is greater than end: 5-4"},
      {"[1-3]", {}, "not a hostlist: [1-3]"},
      {"node[1-3", {}, "not a hostlist: [1-3"},
      {"node[1, 2]", {}, "not a hostlist: [1, 2]"},
      {"node_1", {}, "not a hostlist: _1"},
      {"good1,bad.2,good3", {}, "not a hostlist: .2,good3"},
  };
  for (const Case& c : cases) {
    auto [names, err] = hostlist::Expand(c.text);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.message();
      EXPECT_EQ(names, c.names) << c.text;
    } else {
      EXPECT_EQ(err.message(), c.error) << c.text;
      EXPECT_TRUE(names.empty()) << c.text;
    }
  }
}

TEST(HostlistTest, LargeRangeIsSortedAndComplete) {
  auto [names, err] = hostlist::Expand("c[0001-2000],c0500");
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> want;
  for (int i = 1; i <= 2000; ++i) {
    char b[16];
    std::snprintf(b, sizeof b, "c%04d", i);
    want.push_back(b);
  }
  EXPECT_EQ(names, want);
  EXPECT_EQ(hostlist::Expand("n[1-3]").value, seq("n", 1, 3));
}

// Memory is bounded by the names' count and bytes after duplicates are
// removed; messages never carry a megabyte of input.
TEST(HostlistTest, BoundsCountDistinctNamesAndBytes) {
  const std::string longPrefix(1 << 20, 'n');
  auto [a, aerr] = hostlist::Expand(longPrefix + "[0-4194303]");
  EXPECT_EQ(aerr.message(), "hostlist too large: " + longPrefix.substr(0, 200) + "...");

  std::string repeated = "node[";
  for (size_t i = 0; i < hostlist::kMaxHosts + 10; ++i) repeated += "7,";
  repeated += "8]";
  auto [b, berr] = hostlist::Expand(repeated);
  ASSERT_FALSE(berr) << berr.message().substr(0, 100);
  EXPECT_EQ(b, (std::vector<std::string>{"node7", "node8"}));

  // Names of 100 bytes: kMaxBytes allows fewer than kMaxHosts of them.
  const std::string p100(94, 'x');
  EXPECT_TRUE(hostlist::Expand(p100 + "[0-999999]").err);
  EXPECT_FALSE(hostlist::Expand(p100 + "[0-99999]").err);

  EXPECT_EQ(hostlist::ExpandPattern("https://%h-bmc:%h", "n1").value, "https://n1-bmc:n1");
  std::string many;
  for (int i = 0; i < 2001; ++i) many += "%h";
  EXPECT_EQ(hostlist::ExpandPattern(many, "node0001").err.message(),
            "address too long for host node0001: more than 4096 bytes");
}

}  // namespace
