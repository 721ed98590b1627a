#pragma once
// A real IPMI controller for tests: OpenIPMI's ipmi_sim on 127.0.0.1 with a
// UDP port of its own, serving the sensors of tests/fixtures/ipmisim (CPU
// temperature 45 degrees C, FAN1 3000 RPM, 12V 12.1 V, PS1 Power 320 W and
// an "Absent Temp" that has no reading). One user "admin" with the password
// given. Stopped by PID.

#include <memory>
#include <string>

#include "support/testProcess.h"

namespace testsupport {

class IpmiSim {
 public:
  explicit IpmiSim(std::string password = "Hunter2-secret");
  ~IpmiSim();
  IpmiSim(const IpmiSim&) = delete;
  IpmiSim& operator=(const IpmiSim&) = delete;

  // Starts the simulator and waits (bounded) until ipmi-sensors reads it.
  bool Start();
  void Stop();

  int port() const { return port_; }
  // The address as ipmi-sensors takes it and prefixes its lines with.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& password() const { return password_; }
  std::string log() const;

  // ipmi_sim, sdrcomp and ipmi-sensors are all installed.
  static bool Available();

 private:
  std::string password_;
  TempDir dir_;
  std::unique_ptr<TestProcess> proc_;
  int port_ = -1;
};

}  // namespace testsupport
