// The fleet script's small mode: 20 node daemons in namespaces of their own,
// a three-server NATS cluster, aggregators and victoria-metrics, through a
// server, an aggregator, nodes and the database failing. Every record a node
// produced must be stored.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

bool onPath(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(FleetSmall, EveryProducedRecordIsStoredThroughTheFaults) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  for (const char* t : {"nats-server", "victoria-metrics", "python3", "ip", "unshare", "curl"})
    if (!onPath(t)) GTEST_SKIP() << t << " not installed";
  const std::string cmd = std::string("timeout 280 bash ") + ORV_SOURCE_DIR + "/bench/fleet/fleet.sh --small --bin " +
                          ORV_BINARY + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out, last;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    out += buf;
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.rfind("produced ", 0) == 0) last = line;
  }
  int rc = ::pclose(p);
  ASSERT_EQ(rc, 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(last, m, std::regex(R"(produced (\d+) stored (\d+) lost (\d+) duplicated (\d+))")))
      << out;
  EXPECT_GT(std::stoll(m[1]), 0) << out;
  EXPECT_EQ(m[3], "0") << out;
  std::printf("[ fleet --small ] %s\n", last.c_str());
  RecordProperty("duplicated", m[4].str());
}

}  // namespace
