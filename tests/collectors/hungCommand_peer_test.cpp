// Through the binary: a collector whose command never ends neither stops
// the other collectors nor holds up the shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/fakeCommand.h"
#include "support/harness.h"

using namespace std::chrono_literals;

namespace {

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// lctl runs through a fake sudo, so the test needs no root; it answers at
// start-up and hangs once armed. Run as root, mmpmon hangs alongside.
TEST(HungCommand, OtherCollectorsDeliverAndSigtermEndsTheDaemon) {
  testsupport::TempDir d, state;
  testsupport::WriteTool(d.path(), "sudo", "exec \"$@\"\n");
  const std::string records = d.file("records.lp");
  const bool root = ::geteuid() == 0;
  testsupport::WriteFile(d.file("collectors.json"), R"({"loadavg": {}, "lustrestat": {"use_sudo": true,
      "send_abs_values": true, "command_timeout": "600ms"})" +
                                                        std::string(root ? R"(, "gpfs": {"command_timeout": "600ms"})" : "") +
                                                        "}");
  testsupport::WriteFile(d.file("router.json"), "{}");
  testsupport::WriteFile(d.file("sinks.json"), R"({"out": {"type": "stdout", "output_file": ")" + records + R"("}})");
  testsupport::WriteFile(d.file("config.json"), R"({"interval": "1s", "collectors": ")" + d.file("collectors.json") +
                                                    R"(", "router": ")" + d.file("router.json") + R"(", "sinks": ")" +
                                                    d.file("sinks.json") + R"("})");
  const std::string path =
      harness::Fixture("lustrestat/bin") + ":" + harness::Fixture("gpfs/bin") + ":" + d.path() + ":/usr/bin:/bin";
  testsupport::TestProcess p;
  ASSERT_TRUE(p.Start({ORV_BINARY, "-config", d.file("config.json")}, d.file("out"), d.file("err"),
                      {{"PATH", path}, {"ORV_FAKE_STATE", state.path()}}));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        std::string r = testsupport::ReadFile(records);
        return r.find("lustre_open,") != std::string::npos && r.find("load_one") != std::string::npos &&
               (!root || r.find("gpfs_num_opens,") != std::string::npos);
      },
      15s))
      << testsupport::ReadFile(d.file("err"));

  testsupport::WriteFile(state.file("mode"), "hang\n");
  const size_t before = count(testsupport::ReadFile(records), "load_one");
  // Three more readings of loadavg while every lctl run hangs.
  EXPECT_TRUE(testsupport::WaitFor([&] { return count(testsupport::ReadFile(records), "load_one") >= before + 3; },
                                   20s))
      << testsupport::ReadFile(d.file("err"));
  const std::string err = testsupport::ReadFile(d.file("err"));
  // Reported once is the unit tests' business; a loaded machine may have
  // timed out a start-up run already.
  EXPECT_GE(count(err, "lctl get_param llite.scratch-ab12.stats\" did not end within 600ms: killed"), 1u) << err;
  if (root) {
    EXPECT_GE(count(err, "mmpmon -p -s\" did not end within 600ms: killed"), 1u) << err;
  }

  p.Signal(SIGTERM);
  auto st = p.Wait(10s);
  ASSERT_TRUE(st.has_value()) << "the daemon did not end after SIGTERM";
  EXPECT_EQ(testsupport::ExitCode(*st), 0);
}

}  // namespace
