/*
 * Runs a Python Redfish service as a child process and talks to it over HTTP or HTTPS for control
 * and statistics. Start makes a certificate when TLS is wanted, launches the script and reads back
 * the ports it chose to report, expecting one per host. The control calls take one of those ports
 * and, with TLS, rely on the cert.pem that Start left in the object's directory.
 */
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

RedfishService::RedfishService(int hosts, bool tls, std::string user, std::string password)
    : hosts_(hosts), tls_(tls), user_(std::move(user)), password_(std::move(password)) {}

RedfishService::~RedfishService() { Stop(); }

bool RedfishService::Start() {
  if (proc_) return true;
  const std::string portsFile = dir_.file("ports");
  std::vector<std::string> argv = {kPython, script(), "--hosts", std::to_string(hosts_), "--ports-file", portsFile,
                                   "--user", user_, "--password", password_};
  if (tls_) {
    RunResult r = Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                       "-keyout", dir_.file("key.pem"), "-out", dir_.file("cert.pem")},
                      std::chrono::seconds(20));
    if (r.exitCode != 0) return false;
    argv.insert(argv.end(), {"--tls-cert", dir_.file("cert.pem"), "--tls-key", dir_.file("key.pem")});
  }
  proc_ = std::make_unique<TestProcess>();
  if (!proc_->Start(argv, dir_.file("out"), dir_.file("err"))) {
    proc_.reset();
    return false;
  }
  // The wait also ends when the script exits, so a failed launch does not use up the ten seconds.
  // Running is asked again afterwards because the wait succeeds in both cases.
  if (!WaitFor([&] { return std::filesystem::exists(portsFile) || !proc_->Running(); }, std::chrono::seconds(10),
               std::chrono::milliseconds(10)) ||
      !proc_->Running())
    return false;
  std::istringstream in(ReadFile(portsFile));
  // Ports are separated by white space: starting from an empty list, "8001 8002" gives two
  // entries, which passes with hosts_ at 2 and fails with 3.
  for (int p; in >> p;) ports_.push_back(p);
  return static_cast<int>(ports_.size()) == hosts_;
}

void RedfishService::Stop() {
  if (!proc_) return;
  proc_->Stop(std::chrono::seconds(5));
  proc_.reset();
}

namespace {
// The service's own client for control and statistics; over TLS it trusts
// the test's certificate and nothing else.
std::unique_ptr<httplib::Client> client(int port, bool tls, const std::string& cert) {
  auto c = std::make_unique<httplib::Client>(std::string(tls ? "https" : "http") + "://127.0.0.1:" +
                                             std::to_string(port));
  if (tls) c->set_ca_cert_path(cert);
  c->set_connection_timeout(std::chrono::seconds(5));
  return c;
}
}  // namespace

bool RedfishService::Control(int port, const nlohmann::json& settings) {
  auto r = client(port, tls_, dir_.file("cert.pem"))->Post("/_control", settings.dump(), "application/json");
  // The result is empty when no response arrived, so it must be tested before status is read.
  return r && r->status == 200;
}

nlohmann::json RedfishService::Stats(int port) {
  auto r = client(port, tls_, dir_.file("cert.pem"))->Get("/_stats");
  if (!r || r->status != 200) return nlohmann::json::object();
  // With exceptions switched off, a body that is not JSON gives a discarded value instead of a
  // throw.
  return nlohmann::json::parse(r->body, nullptr, false);
}

int RedfishService::Requests(int port, const std::string& methodAndPath) {
  nlohmann::json s = Stats(port);
  // If Stats came back as an empty object, the [] adds a null entry, and find on null gives end().
  // A failed query therefore counts as 0, just like a key the service has not counted yet. The []
  // may insert, so s cannot be const.
  auto it = s["requests"].find(methodAndPath);
  return it == s["requests"].end() ? 0 : it->get<int>();
}

}  // namespace testsupport
