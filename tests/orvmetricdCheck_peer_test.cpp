// The configuration check and the version option through the binary: what an
// administrator runs before rolling a configuration out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkg/orvCore/compilerWarnings.h"
#include "support/testProcess.h"

using namespace std::chrono_literals;
using testsupport::RunResult;

namespace {

struct Files {
  testsupport::TempDir dir;
  std::string collectors = "{}";
  std::string router = "{}";
  std::string sinks;
  std::string receivers;  // empty: the central file names none
  std::string central;    // empty: a valid one naming the files above

  Files() { sinks = R"({"out": {"type": "stdout", "output_file": ")" + dir.file("records.lp") + R"("}})"; }

  std::string write() {
    testsupport::WriteFile(dir.file("collectors.json"), collectors);
    testsupport::WriteFile(dir.file("router.json"), router);
    testsupport::WriteFile(dir.file("sinks.json"), sinks);
    std::string c = central;
    if (c.empty()) {
      c = R"({"interval": "10s", "collectors": ")" + dir.file("collectors.json") + R"(", "router": ")" +
          dir.file("router.json") + R"(", "sinks": ")" + dir.file("sinks.json") + "\"";
      if (!receivers.empty()) {
        testsupport::WriteFile(dir.file("receivers.json"), receivers);
        c += R"(, "receivers": ")" + dir.file("receivers.json") + "\"";
      }
      c += "}";
    }
    testsupport::WriteFile(dir.file("config.json"), c);
    return dir.file("config.json");
  }
};

RunResult check(const std::string& config) { return testsupport::Run({ORV_BINARY, "-check", "-config", config}, 30s); }

size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(Check, ShippedConfigurationPasses) {
  testsupport::TempDir dir;
  ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
  std::string shipped = std::string(ORV_SOURCE_DIR) + "/config/";
  ORV_GCC12_STRING_FALSE_POSITIVE_END
  testsupport::WriteFile(dir.file("config.json"),
                         R"({"interval": "10s", "collectors": ")" + shipped + R"(collectors.json", "router": ")" +
                             shipped + R"(router.json", "sinks": ")" + shipped + R"(sinks.json"})");
  RunResult r = check(dir.file("config.json"));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("and the files it names are fine"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// One fault per file kind: exit 1, the fault named with its file, nothing
// written but the report.
TEST(Check, EachFaultNamesItsFile) {
  struct Case {
    std::string what;
    void (*set)(Files&);
    std::string file;
    std::string entry;
  } cases[] = {
      {"central: bad interval", [](Files& f) {
         f.central = R"({"interval": "ten", "collectors": "c", "router": "r", "sinks": "s"})";
       }, "config.json", "[Configuration value 'interval' no valid duration]"},
      {"central: unreadable", [](Files& f) { f.central = "{\"interval\": "; }, "config.json",
       "Error reading configuration file"},
      {"collectors: unknown collector", [](Files& f) { f.collectors = R"({"nosuch": {}})"; }, "collectors.json",
       "[CollectorManager] [SKIP unknown collector nosuch]"},
      {"collectors: wrong option type", [](Files& f) { f.collectors = R"({"loadavg": {"exclude_metrics": 5}})"; },
       "collectors.json", "[CollectorManager] [Collector loadavg initialization failed:"},
      {"router: not JSON", [](Files& f) { f.router = "{\"hostname_tag\": "; }, "router.json", "["},
      {"sinks: unknown type", [](Files& f) { f.sinks = R"({"out": {"type": "nosuch"}})"; }, "sinks.json",
       "[SinkManager] [SKIP out unknown sink: nosuch]"},
      {"receivers: unknown type", [](Files& f) { f.receivers = R"({"in": {"type": "nosuch"}})"; },
       "receivers.json", "nosuch"},
      // A password in an address passed the check and was logged on every poll.
      {"receivers: credentials in a Redfish endpoint", [](Files& f) {
         f.receivers = R"({"bmc": {"type": "redfish", "username": "u", "password": "p",
           "endpoint": "http://u:PW@%h", "client_config": [{"host_list": "n1"}]}})";
       }, "receivers.json", "client config number 0 has an endpoint with credentials in it"},
      {"receivers: a host list beyond its bound", [](Files& f) {
         f.receivers = R"({"bmc": {"type": "redfish", "username": "u", "password": "p",
           "endpoint": "http://%h", "client_config": [{"host_list": "n[0-99999999]"}]}})";
       }, "receivers.json", "hostlist too large: n[0-99999999]"},
  };
  for (const auto& c : cases) {
    Files f;
    c.set(f);
    std::string config = f.write();
    RunResult r = check(config);
    EXPECT_EQ(r.exitCode, 1) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(f.dir.file(c.file) + ": "), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(c.entry), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(" found\n"), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_NE(::access(f.dir.file("records.lp").c_str(), F_OK), 0) << c.what << ": the check created the sink's output file";
  }
}

TEST(Check, ReportsEveryFaultAtOnce) {
  Files f;
  f.collectors = R"({"nosuch": {}, "loadavg": {"exclude_metrics": 5}})";
  f.sinks = R"({"out": {"type": "nosuch"}})";
  f.receivers = R"({"in": {"type": "nosuch"}})";
  RunResult r = check(f.write());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(count(r.out, f.dir.file("collectors.json") + ": "), 2u) << r.out;
  EXPECT_GE(count(r.out, f.dir.file("sinks.json") + ": "), 1u) << r.out;
  EXPECT_GE(count(r.out, f.dir.file("receivers.json") + ": "), 1u) << r.out;
}

// The check contacts no peer: a NATS sink whose server does not exist is
// fine as a configuration.
TEST(Check, ContactsNoPeer) {
  Files f;
  f.sinks = R"({"bus": {"type": "nats", "host": "127.0.0.1", "port": ")" + std::to_string(testsupport::FreePort()) +
            R"(", "subject": "m"}})";
  RunResult r = check(f.write());
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(Version, PrintsVersionAndCommit) {
  RunResult r = testsupport::Run({ORV_BINARY, "-version"}, 10s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.rfind("orvmetricd ", 0) == 0) << r.out;
  EXPECT_NE(r.out.find("(commit "), std::string::npos) << r.out;
}
