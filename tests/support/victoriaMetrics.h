#pragma once
// A victoria-metrics server on loopback for the tests of what reaches a line
// protocol peer: started on a free port with its own data directory (and a
// retention that keeps any time stamp), and read back through its export.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/testProcess.h"

namespace testsupport {

class Victoria {
 public:
  explicit Victoria(const TempDir& dir);
  ~Victoria() { Stop(); }

  // Starts the server and waits (bounded) until it answers its health check.
  bool Start();
  void Stop();
  int port() const { return port_; }

  // Posts a body of line protocol to path ("/write", "/api/v2/write?...");
  // returns the HTTP status, -1 when there was no answer.
  int Post(const std::string& path, const std::string& body);

  // The exported series whose names match the regex, polled (bounded) until
  // there are at least n of them.
  std::vector<nlohmann::json> Export(const std::string& nameRegex, size_t n);

 private:
  const TempDir& dir_;
  int port_;
  std::unique_ptr<TestProcess> proc_;
};

}  // namespace testsupport
