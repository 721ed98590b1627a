#include "support/redfishService.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <httplib.h>

namespace testsupport {

namespace {
const char* kPython = "/usr/bin/python3";
std::string script() { return std::string(ORV_SOURCE_DIR) + "/tests/support/redfish_service.py"; }
}  // namespace

bool RedfishService::Available() { return ::access(kPython, X_OK) == 0; }

RedfishService::RedfishService(int hosts, std::string user, std::string password)
    : hosts_(hosts), user_(std::move(user)), password_(std::move(password)) {}

RedfishService::~RedfishService() { Stop(); }

bool RedfishService::Start() {
  if (proc_) return true;
  const std::string portsFile = dir_.file("ports");
  proc_ = std::make_unique<TestProcess>();
  if (!proc_->Start({kPython, script(), "--hosts", std::to_string(hosts_), "--ports-file", portsFile, "--user", user_,
                     "--password", password_},
                    dir_.file("out"), dir_.file("err"))) {
    proc_.reset();
    return false;
  }
  if (!WaitFor([&] { return std::filesystem::exists(portsFile) || !proc_->Running(); }, std::chrono::seconds(10),
               std::chrono::milliseconds(10)) ||
      !proc_->Running())
    return false;
  std::istringstream in(ReadFile(portsFile));
  for (int p; in >> p;) ports_.push_back(p);
  return static_cast<int>(ports_.size()) == hosts_;
}

void RedfishService::Stop() {
  if (!proc_) return;
  proc_->Stop(std::chrono::seconds(5));
  proc_.reset();
}

bool RedfishService::Control(int port, const nlohmann::json& settings) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(5));
  auto r = c.Post("/_control", settings.dump(), "application/json");
  return r && r->status == 200;
}

nlohmann::json RedfishService::Stats(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(5));
  auto r = c.Get("/_stats");
  if (!r || r->status != 200) return nlohmann::json::object();
  return nlohmann::json::parse(r->body, nullptr, false);
}

int RedfishService::Requests(int port, const std::string& methodAndPath) {
  nlohmann::json s = Stats(port);
  auto it = s["requests"].find(methodAndPath);
  return it == s["requests"].end() ? 0 : it->get<int>();
}

}  // namespace testsupport
