// Real InfluxDB client libraries of both API generations through the daemon
// into victoria-metrics: Debian's python3-influxdb (1.x) and the JavaScript
// @influxdata/influxdb-client (2.x) ping, create their database, write in
// every precision with each form of credentials, and send a batch with one
// malformed line, which they must report without sending it again. The
// receiver's secrets come from files. victoria-metrics then holds every
// valid line exactly once.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "pkg/orvCore/compilerWarnings.h"
#include "support/testProcess.h"
#include "support/victoriaMetrics.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RunResult;

// The daemon with one HTTP receiver in InfluxDB's mode (basic credentials
// and a token, both from files) and an InfluxDB sink into victoria-metrics.
class Pipeline {
 public:
  Pipeline() : vm_(dir_), port_(testsupport::FreePort()) {}

  bool Start() {
    if (!vm_.Start()) return false;
    testsupport::WriteFile(dir_.file("password"), "s3cret\n", 0600);
    testsupport::WriteFile(dir_.file("token"), "t0ken\n", 0600);
    testsupport::WriteFile(dir_.file("collectors.json"), "{}");
    testsupport::WriteFile(dir_.file("router.json"), "{}");
    testsupport::WriteFile(dir_.file("sinks.json"),
                           R"({"vm": {"type": "influxdb", "host": "127.0.0.1", "port": ")" +
                               std::to_string(vm_.port()) +
                               R"(", "database": "db", "organization": "o", "password": "x", "flush_delay": "100ms"}})");
    testsupport::WriteFile(dir_.file("receivers.json"),
                           R"({"influx": {"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(port_) +
                               R"(", "path": "/orvmetricd", "influxdb_compatible": true, "username": "metrics", )" +
                               R"("password_file": ")" + dir_.file("password") + R"(", "token_file": ")" +
                               dir_.file("token") + R"("}})");
    testsupport::WriteFile(dir_.file("config.json"),
                           R"({"interval": "1s", "collectors": ")" + dir_.file("collectors.json") + R"(", "router": ")" +
                               dir_.file("router.json") + R"(", "sinks": ")" + dir_.file("sinks.json") +
                               R"(", "receivers": ")" + dir_.file("receivers.json") + R"("})");
    if (!daemon_.Start({ORV_BINARY, "-config", dir_.file("config.json")}, dir_.file("daemon.out"),
                       dir_.file("daemon.err")))
      return false;
    return testsupport::WaitFor([&] { return testsupport::TcpOpen(port_); }, 10s, 10ms);
  }
  ~Pipeline() { daemon_.Stop(); }

  int port() const { return port_; }
  testsupport::VictoriaMetrics& vm() { return vm_; }
  std::string log() const { return testsupport::ReadFile(dir_.file("daemon.err")); }

  // Samples per series of the metrics matching nameRegex with the label
  // run, keyed by the series' labels.
  std::map<std::string, size_t> Samples(const std::string& nameRegex, size_t want, const std::string& run) {
    std::map<std::string, size_t> out;
    for (const auto& s : vm_.Export(nameRegex, want)) {
      const auto& m = s["metric"];
      if (m.value("run", "") != run) continue;
      std::string key = m.value("__name__", "");
      for (const char* label : {"prec", "form", "line"})
        if (m.contains(label)) key += std::string(",") + label + "=" + m[label].get<std::string>();
      out[key] += s["values"].size();
    }
    return out;
  }

 private:
  testsupport::TempDir dir_;
  testsupport::VictoriaMetrics vm_;
  int port_;
  testsupport::TestProcess daemon_;
};

// A whole hour an hour ago: exact in every precision and within the
// server's retention.
std::string lastHour() { return std::to_string((std::time(nullptr) / 3600 - 1) * 3600); }

std::string clientScript(const std::string& name) {
  ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
  std::string dir = std::string(ORV_SOURCE_DIR) + "/tests/receivers/influxClients/";
  ORV_GCC12_STRING_FALSE_POSITIVE_END
  return dir + name;
}

void expectOnce(const std::map<std::string, size_t>& got, const std::vector<std::string>& want) {
  std::map<std::string, size_t> w;
  for (const auto& k : want) w[k] = 1;
  EXPECT_EQ(got, w);
}

}  // namespace

TEST(HttpReceiverInfluxClients, PythonInfluxDB1Client) {
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      testsupport::Run({"/usr/bin/python3", "-c", "import influxdb"}, 30s).exitCode != 0)
    GTEST_SKIP() << "python3-influxdb is not installed (make deps installs it)";
  Pipeline p;
  ASSERT_TRUE(p.Start()) << p.log();
  RunResult r = testsupport::Run(
      {"/usr/bin/python3", clientScript("influx1_client.py"), std::to_string(p.port()), "py", lastHour()}, 120s);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  expectOnce(p.Samples("py_prec_value", 6, "py"),
             {"py_prec_value,prec=h", "py_prec_value,prec=m", "py_prec_value,prec=ms", "py_prec_value,prec=n",
              "py_prec_value,prec=s", "py_prec_value,prec=u"});
  expectOnce(p.Samples("py_auth_value", 4, "py"), {"py_auth_value,form=basic", "py_auth_value,form=query",
                                                   "py_auth_value,form=token", "py_auth_value,form=userpass"});
  expectOnce(p.Samples("py_batch_value", 2, "py"), {"py_batch_value,line=1", "py_batch_value,line=3"});
  const std::string log = p.log();
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("t0ken"), std::string::npos) << log;
}

TEST(HttpReceiverInfluxClients, JavaScriptInfluxDB2Client) {
  if (testsupport::Run({"sh", "-c", "command -v npm && command -v node"}, 30s).exitCode != 0)
    GTEST_SKIP() << "npm is not installed: the JavaScript InfluxDB client cannot be fetched";
  // The client is installed once into the build tree and kept there.
  ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
  const std::string modules = std::string(ORV_TEST_BIN_DIR) + "/npm-influxdb-client";
  ORV_GCC12_STRING_FALSE_POSITIVE_END
  struct stat st{};
  if (::stat((modules + "/node_modules/@influxdata/influxdb-client-apis/package.json").c_str(), &st) != 0) {
    RunResult inst = testsupport::Run({"npm", "install", "--prefix", modules, "--no-audit", "--no-fund",
                                       "--no-save", "@influxdata/influxdb-client@1.35.0",
                                       "@influxdata/influxdb-client-apis@1.35.0"},
                                      300s);
    ASSERT_EQ(inst.exitCode, 0) << "npm install failed:\n" << inst.out << inst.err;
  }
  Pipeline p;
  ASSERT_TRUE(p.Start()) << p.log();
  RunResult r = testsupport::Run(
      {"node", clientScript("influx2_client.cjs"), std::to_string(p.port()), "js", lastHour(), modules}, 120s);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  expectOnce(p.Samples("js_prec_value", 4, "js"),
             {"js_prec_value,prec=ms", "js_prec_value,prec=ns", "js_prec_value,prec=s", "js_prec_value,prec=us"});
  expectOnce(p.Samples("js_auth_value", 2, "js"), {"js_auth_value,form=token", "js_auth_value,form=userpass"});
  expectOnce(p.Samples("js_batch_value", 2, "js"), {"js_batch_value,line=1", "js_batch_value,line=3"});
}
