// The fleet script's small mode: 20 node daemons in namespaces of their own,
// a three-server NATS cluster, aggregators and victoria-metrics, through a
// server, an aggregator, nodes and the database failing. What a node
// produced must be stored, every record of it: the aggregators acknowledge
// a message only once their sink has delivered its records, so neither the
// SIGKILLed aggregator nor the database outage loses any, and the nodes
// are stopped with one SIGTERM each, so each delivers its last batch.
// Duplicates (redelivery after the SIGKILL) are reported, not limited.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

bool onPath(const char* tool) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0;
}

TEST(FleetSmall, ProducedRecordsAreStoredThroughTheFaults) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  for (const char* t : {"nats-server", "victoria-metrics", "python3", "ip", "unshare", "curl"})
    if (!onPath(t)) GTEST_SKIP() << t << " not installed";
  const std::string cmd =
      fmt::format("timeout 280 bash {}/bench/fleet/fleet.sh --small --bin {} 2>&1", ORV_SOURCE_DIR, ORV_BINARY);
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
  // RE2, not std::regex: GCC 12 warns inside std::regex under AddressSanitizer.
  std::string stored, lostText, duplicated;
  long long produced = 0;
  ASSERT_TRUE(RE2::FullMatch(last, R"(produced (\d+) stored (\d+) lost (\d+) duplicated (\d+))", &produced, &stored,
                             &lostText, &duplicated))
      << out;
  const long long lost = std::stoll(lostText);
  EXPECT_GT(produced, 0) << out;
  EXPECT_EQ(lost, 0) << out;
  std::printf("[ fleet --small ] %s\n", last.c_str());
  RecordProperty("lost", lostText);
  RecordProperty("duplicated", duplicated);
}

}  // namespace
