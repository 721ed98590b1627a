// The daemon against tools and controllers that misbehave on purpose: a tool
// that writes to its error stream without end, tools that hang with children
// of their own, Redfish controllers that answer 16 MiB of "[", a collection
// of 200000 members, an address with a line break and a forged entry in it,
// and a reading of 400 digits. The daemon's peak memory stays bounded, a
// SIGTERM ends it within the shutdown budget, no process it started
// outlives it, no password file is left behind and the log holds neither a
// forged line nor a password.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/redfishService.h"
#include "support/testProcess.h"

using namespace std::chrono_literals;

namespace {

// The peak resident memory of a process (VmHWM), in KiB; 0 when unknown.
long peakKiB(pid_t pid) {
  std::istringstream in(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::vector<pid_t> pidsIn(const std::string& path) {
  std::vector<pid_t> v;
  std::istringstream in(testsupport::ReadFile(path));
  for (long p; in >> p;) v.push_back(static_cast<pid_t>(p));
  return v;
}

size_t lines(const std::string& path) { return pidsIn(path).size(); }

TEST(HostilePeers, MemoryChildrenCredentialsAndLogStayBounded) {
  if (!testsupport::RedfishService::Available()) GTEST_SKIP() << "python3 missing";
  testsupport::RedfishService svc(4);
  ASSERT_TRUE(svc.Start());
  const auto& ports = svc.ports();
  ASSERT_TRUE(svc.Control(ports[0], {{"hostile", {{"/redfish/v1/Chassis", "deep"}}}}));
  ASSERT_TRUE(svc.Control(ports[1], {{"hostile", {{"/redfish/v1/Chassis", "members"}}}}));
  ASSERT_TRUE(svc.Control(ports[2], {{"hostile", {{"/redfish/v1/Chassis", "crlf"}}}}));
  ASSERT_TRUE(svc.Control(ports[3], {{"hostile", {{"/redfish/v1/Chassis/1U/Thermal", "hugenumber"}}}}));

  testsupport::TempDir d;
  const std::string tmp = d.file("tmp");
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(d.file("bin"));
  // Each tool notes its pid (the leader of its process group) and then
  // misbehaves. ipmi-sensors: endless error output for the first receiver,
  // a hang with a child for the second.
  testsupport::WriteFile(d.file("bin/ipmi-sensors"),
                         "#!/bin/sh\necho $$ >> " + d.file("pids") +
                             "\ncase \"$*\" in *noisy*) exec yes 'ipmi-sensors: failure' >&2 ;; esac\n"
                             "echo $$ >> " + d.file("hung") + "\nsleep 300 & sleep 300\n",
                         0755);
  // customcmd: quick at start-up, then hanging with a child of its own.
  testsupport::WriteFile(d.file("bin/sitecmd"),
                         "#!/bin/sh\nif [ -e " + d.file("armed") + " ]; then echo $$ >> " + d.file("pids") +
                             "; sleep 300 & sleep 300; fi\ntouch " + d.file("armed") + "\necho site value=1\n",
                         0755);

  testsupport::WriteFile(d.file("collectors.json"),
                         R"({"loadavg": {}, "customcmd": {"command_timeout": "60s", "commands": [")" +
                             d.file("bin/sitecmd") + R"( x"]}})");
  testsupport::WriteFile(d.file("router.json"), "{}");
  testsupport::WriteFile(d.file("sinks.json"),
                         R"({"out": {"type": "stdout", "output_file": ")" + d.file("records.lp") + R"("}})");
  std::string redfishClients;
  for (size_t i = 0; i < ports.size(); ++i)
    redfishClients += std::string(i ? "," : "") + R"({"host_list": "bmc)" + std::to_string(i) +
                      R"(", "endpoint": "http://127.0.0.1:)" + std::to_string(ports[i]) + R"("})";
  testsupport::WriteFile(
      d.file("receivers.json"),
      R"({"noisy": {"type": "ipmi", "interval": "1s", "username": "u", "password": "p",
                    "endpoint": "ipmi-sensors://%h-bmc", "client_config": [{"host_list": "n[1-2]",
                    "cli_options": ["--comment=noisy"]}]},
          "hung": {"type": "ipmi", "interval": "1s", "username": "u", "password": "PWsecret9",
                   "endpoint": "ipmi-sensors://%h-bmc", "client_config": [{"host_list": "m1"}]},
          "bmc": {"type": "redfish", "interval": "1s", "http_timeout": "5s", "username": "admin",
                  "password": ")" + svc.password() + R"(", "client_config": [)" + redfishClients + "]}}");
  testsupport::WriteFile(d.file("config.json"),
                         R"({"interval": "1s", "collectors": ")" + d.file("collectors.json") + R"(", "router": ")" +
                             d.file("router.json") + R"(", "sinks": ")" + d.file("sinks.json") +
                             R"(", "receivers": ")" + d.file("receivers.json") + R"("})");

  const char* path = std::getenv("PATH");
  testsupport::TestProcess p;
  ASSERT_TRUE(p.Start({ORV_BINARY, "-config", d.file("config.json"), "-log", d.file("daemon.log")}, d.file("out"),
                      d.file("err"), {{"TMPDIR", tmp}, {"PATH", d.file("bin") + ":" + (path ? path : "/usr/bin:/bin")}}));
  const std::string log = d.file("daemon.log");
  // Three runs of the noisy tool (each killed at its output bound), the hung
  // tool and the site command hanging, every controller asked twice.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        if (lines(d.file("pids")) < 5 || lines(d.file("hung")) < 1) return false;
        for (int port : ports)
          if (svc.Requests(port, "GET /redfish/v1/Chassis") < 2) return false;
        return testsupport::ReadFile(d.file("records.lp")).find("temperature_name=Fine") != std::string::npos;
      },
      60s))
      << testsupport::ReadFile(log);
  // The other collectors go on meanwhile: a new load_one each interval.
  auto loadRecords = [&] {
    const std::string r = testsupport::ReadFile(d.file("records.lp"));
    size_t n = 0;
    for (size_t p = r.find("load_one"); p != std::string::npos; p = r.find("load_one", p + 1)) ++n;
    return n;
  };
  const size_t before = loadRecords();
  ASSERT_TRUE(testsupport::WaitFor([&] { return loadRecords() >= before + 2; }, 10s));
  const long peak = peakKiB(p.pid());
  // The bounds documented in docs/bounds.md: far below the
  // gigabytes the same peers cost before.
  RecordProperty("vmhwm_kib", std::to_string(peak));
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 256 * 1024) << "VmHWM " << peak << " KiB";
  EXPECT_EQ(std::filesystem::is_empty(tmp), false) << "the credential directories exist while running";

  p.Signal(SIGTERM);
  auto st = p.Wait(12s);
  ASSERT_TRUE(st.has_value()) << "no exit within the shutdown budget\n" << testsupport::ReadFile(log);

  for (pid_t pg : pidsIn(d.file("pids")))
    EXPECT_TRUE(testsupport::WaitFor([&] { return !testsupport::ProcessGroupLives(pg); }, 2s))
        << "process group " << pg << " outlived the daemon";
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a credential directory was left behind";

  const std::string text = testsupport::ReadFile(log) + testsupport::ReadFile(d.file("out"));
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.rfind("FORGED", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("ipmi-sensors: failure", 0), std::string::npos) << "a line of the tool's own";
    EXPECT_EQ(line.find("PWsecret9"), std::string::npos) << line;
    EXPECT_EQ(line.find(svc.password()), std::string::npos) << line;
  }
  // The reading of 400 digits spoils only itself: the other one arrives.
  EXPECT_NE(testsupport::ReadFile(d.file("records.lp")).find("temperature_name=Fine"), std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(d.file("records.lp")).find("temperature_name=Huge"), std::string::npos);
}

}  // namespace
