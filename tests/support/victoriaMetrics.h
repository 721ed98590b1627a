#pragma once
// victoria-metrics on 127.0.0.1 as an InfluxDB v2 write peer: started in a
// test's temp dir on a port chosen once (so a stopped server restarts on the
// same port), its series read back through its export.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/testProcess.h"

namespace testsupport {

class VictoriaMetrics {
 public:
  explicit VictoriaMetrics(const TempDir& dir);
  ~VictoriaMetrics();
  VictoriaMetrics(const VictoriaMetrics&) = delete;
  VictoriaMetrics& operator=(const VictoriaMetrics&) = delete;

  // Starts the server and waits (bounded) until it answers.
  bool Start();
  void Stop();
  int port() const { return port_; }

  // Posts a body of line protocol to path ("/write", "/api/v2/write?...");
  // returns the HTTP status, -1 when there was no answer.
  int Post(const std::string& path, const std::string& body);

  // The exported series whose names match the regex, polled until there
  // are at least n of them (or samples, with countSamples).
  std::vector<nlohmann::json> Export(const std::string& nameRegex, size_t n, bool countSamples = false);

 private:
  const TempDir& dir_;
  int port_;
  std::unique_ptr<TestProcess> proc_;
};

// Every time stamp (ms) of the exported series, each sample once per copy.
std::vector<int64_t> Timestamps(const std::vector<nlohmann::json>& series);

}  // namespace testsupport
