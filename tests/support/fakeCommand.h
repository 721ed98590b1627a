#pragma once
// Helpers for tests that run components against fake external tools: small
// executable scripts and PATH pointed at their directory first for the
// lifetime of a guard. Directories come from testsupport::TempDir.

#include <string>

namespace testsupport {

// Writes dir/name as an executable script "#!/bin/sh\n" + body; returns the path.
std::string WriteTool(const std::string& dir, const std::string& name, const std::string& body);

// Puts dir in front of PATH (or, with replace, makes it the whole PATH) and
// restores the old value on destruction.
class PathGuard {
 public:
  explicit PathGuard(const std::string& dir, bool replace = false);
  ~PathGuard();
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace testsupport
