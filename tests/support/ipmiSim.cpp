/*
 * Runs ipmi_sim as a child process on files written to a temporary directory, and reports success
 * only once ipmi-sensors can read it. Start writes the LAN configuration, compiles the sensor
 * records, launches the simulator and then polls it with the real tool; Stop ends the process and
 * also runs from the destructor. Port and password go into both the simulator's configuration and
 * the probe, so the two must stay in step.
 */
#include "support/ipmiSim.h"

#include <unistd.h>

#include <filesystem>

namespace testsupport {

namespace {
const char* kSim = "/usr/bin/ipmi_sim";
const char* kSdrcomp = "/usr/bin/sdrcomp";
const char* kSensors = "/usr/sbin/ipmi-sensors";
}  // namespace

bool IpmiSim::Available() {
  return ::access(kSim, X_OK) == 0 && ::access(kSdrcomp, X_OK) == 0 && ::access(kSensors, X_OK) == 0;
}

IpmiSim::IpmiSim(std::string password) : password_(std::move(password)) {}

IpmiSim::~IpmiSim() { Stop(); }

std::string IpmiSim::log() const { return ReadFile(dir_.file("sim.log")); }

bool IpmiSim::Start() {
  if (proc_) return true;
  const std::string fixtures = std::string(ORV_FIXTURES) + "/ipmisim";
  // Picked before the launch because lan.conf has to name the port; address() later hands the same
  // number to the probe.
  port_ = FreePort(true);
  // One "addr" per "startlan": a second one makes ipmi_sim exit.
  WriteFile(dir_.file("lan.conf"),
            "name \"testbmc\"\n"
            "set_working_mc 0x20\n"
            "  startlan 1\n"
            "    addr 127.0.0.1 " + std::to_string(port_) + "\n"
            "    priv_limit admin\n"
            "    allowed_auths_callback none md2 md5 straight\n"
            "    allowed_auths_user none md2 md5 straight\n"
            "    allowed_auths_operator none md2 md5 straight\n"
            "    allowed_auths_admin none md2 md5 straight\n"
            "    guid a123456789abcdefa123456789abcdef\n"
            "  endlan\n"
            "  user 2 true  \"admin\" \"" + password_ + "\" admin 10 none md2 md5 straight\n");
  // The SDRs are compiled with -8: without it all-capital names come out garbled.
  const std::string state = dir_.file("state");
  // The directory testbmc repeats the name set in lan.conf, and the 20 in the file name below is
  // the controller address 0x20 from set_working_mc. Change them together, or the simulator does
  // not find its sensor records.
  std::filesystem::create_directories(state + "/ipmi_sim/testbmc");
  RunResult rc = Run({kSdrcomp, "-8", "-o", state + "/ipmi_sim/testbmc/sdr.20.main", fixtures + "/sim.sdrs"},
                     std::chrono::seconds(10));
  if (rc.exitCode != 0) return false;
  proc_ = std::make_unique<TestProcess>();
  if (!proc_->Start({kSim, "-c", dir_.file("lan.conf"), "-f", fixtures + "/sim.emu", "-s", state, "-n"},
                    dir_.file("sim.log"), dir_.file("sim.err"))) {
    proc_.reset();
    return false;
  }
  // Ready when the tool reads it; credentials from a file, as the receiver does.
  const std::string conf = dir_.file("probe.conf");
  // Mode 0600 because the file holds the password in plain text.
  WriteFile(conf, "username admin\npassword \"" + password_ + "\"\n", 0600);
  std::filesystem::create_directories(dir_.file("cache"));
  return WaitFor(
      [&] {
        // A simulator that has exited cannot answer, so the probe, which may take up to three
        // seconds, is skipped.
        if (!proc_->Running()) return false;
        RunResult r = Run({kSensors, "--hostname", address(), "--config-file", conf, "-D", "LAN_2_0", "-W",
                           "opensesspriv", "--session-timeout=1000", "--retransmission-timeout=200",
                           "--sdr-cache-directory", dir_.file("cache"), "--quiet-cache"},
                          std::chrono::seconds(3));
        return r.exitCode == 0;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
}

void IpmiSim::Stop() {
  // Makes a Stop by hand followed by the destructor harmless; the reset below lets a later Start
  // launch a new process.
  if (!proc_) return;
  proc_->Stop(std::chrono::seconds(5));
  proc_.reset();
}

}  // namespace testsupport
