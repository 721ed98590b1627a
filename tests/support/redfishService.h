#pragma once
// A loopback Redfish service for tests (tests/support/redfish_service.py):
// several hosts, each on a port of its own on 127.0.0.1, with session login
// and logout, a chassis with Thermal and Power, a system with three
// processors (CPU1 with metrics, CPU2 with ConsumedPowerWatt 65535, FPGA1
// whose ProcessorMetrics answer 404). Each host counts its requests and can
// be told to answer slowly, to refuse the login, with 404 or with broken
// JSON. Stopped by PID.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/testProcess.h"

namespace testsupport {

class RedfishService {
 public:
  // With tls, every host speaks HTTPS with a self-signed certificate for
  // 127.0.0.1 (made with openssl at Start).
  explicit RedfishService(int hosts = 1, bool tls = false, std::string user = "admin",
                          std::string password = "Hunter2-secret");
  ~RedfishService();
  RedfishService(const RedfishService&) = delete;
  RedfishService& operator=(const RedfishService&) = delete;

  bool Start();
  void Stop();

  const std::vector<int>& ports() const { return ports_; }
  const std::string& password() const { return password_; }
  const char* scheme() const { return tls_ ? "https" : "http"; }
  // Merges settings into a host's behaviour: {"delay_ms": 300},
  // {"login_status": 401}, {"missing": [path]}, {"broken": [path]}.
  bool Control(int port, const nlohmann::json& settings);
  // {"requests": {"GET /redfish/v1/Chassis": n, ...}, "sessions_created": n,
  //  "sessions_deleted": n, "sessions_open": n, "in_flight": n}
  nlohmann::json Stats(int port);
  int Requests(int port, const std::string& methodAndPath);

  static bool Available();

 private:
  int hosts_;
  bool tls_;
  std::string user_, password_;
  TempDir dir_;
  std::unique_ptr<TestProcess> proc_;
  std::vector<int> ports_;
};

}  // namespace testsupport
