/*
 * Runs a victoria-metrics child process and talks to it over HTTP on loopback. Start must succeed
 * before Post and Export can get answers; written samples are then read back by polling the export
 * until enough have arrived. Port and data directory stay the same across Stop and Start, so a
 * restarted server opens the same storage.
 */
#include "support/victoriaMetrics.h"

#include <httplib.h>

#include <chrono>

#include "support/recordingServer.h"

namespace testsupport {

using namespace std::chrono_literals;

// Only a reference to dir is kept, so the TempDir must outlive this object.
VictoriaMetrics::VictoriaMetrics(const TempDir& dir) : dir_(dir), port_(FreePort()) {}

VictoriaMetrics::~VictoriaMetrics() { Stop(); }

bool VictoriaMetrics::Start() {
  proc_ = std::make_unique<TestProcess>();
  if (!proc_->Start({"victoria-metrics", "-httpListenAddr=127.0.0.1:" + std::to_string(port_),
                     "-storageDataPath=" + dir_.file("vm"), "-retentionPeriod=100y", "-loggerLevel=ERROR"},
                    dir_.file("vm.log"), dir_.file("vm.log")))
    return false;
  // A refused connection gives an empty result, which counts as not ready yet and is retried for
  // up to 10 seconds.
  return WaitFor(
      [&] {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(1);
        auto r = c.Get("/health");
        return r && r->status == 200;
      },
      10s, 20ms);
}

void VictoriaMetrics::Stop() {
  if (proc_) proc_->Stop();
  proc_.reset();
}

int VictoriaMetrics::Post(const std::string& path, const std::string& body) {
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(2);
  c.set_read_timeout(5);
  auto r = c.Post(path, body, "text/plain");
  return r ? r->status : -1;
}

// On timeout this returns whatever the last poll collected, possibly fewer than n, so callers must
// check the size. Two series of three samples each satisfy n = 5 with countSamples (6 samples),
// but not without it (2 series).
std::vector<nlohmann::json> VictoriaMetrics::Export(const std::string& nameRegex, size_t n, bool countSamples) {
  std::vector<nlohmann::json> out;
  WaitFor(
      [&] {
        // Each poll reads the whole export again, so earlier results must go or series would
        // appear twice.
        out.clear();
        httplib::Client c("127.0.0.1", port_);
        // Makes recently written samples visible to the export without waiting for the server's
        // own flush.
        c.Get("/internal/force_flush");
        auto r = c.Get("/api/v1/export", httplib::Params{{"match[]", "{__name__=~\"" + nameRegex + "\"}"}},
                       httplib::Headers{});
        if (!r || r->status != 200) return false;
        size_t samples = 0;
        for (const auto& l : Lines(r->body))
          if (!l.empty()) {
            out.push_back(nlohmann::json::parse(l));
            samples += out.back()["values"].size();
          }
        return (countSamples ? samples : out.size()) >= n;
      },
      10s, 100ms);
  return out;
}

// The stamps follow series order and are not sorted across series.
std::vector<int64_t> Timestamps(const std::vector<nlohmann::json>& series) {
  std::vector<int64_t> out;
  for (const auto& s : series)
    for (const auto& t : s["timestamps"]) out.push_back(t.get<int64_t>());
  return out;
}

}  // namespace testsupport
