#pragma once
// Helpers for tests that run collectors against fake external tools: a
// private temporary directory, small executable scripts in it, and PATH
// pointed at it first for the lifetime of a guard.

#include <string>

namespace orvtest {

// A fresh directory under the test temp dir, removed with its content when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file (creating parent directories) and returns its path.
  std::string Write(const std::string& rel, const std::string& content) const;
  // Writes an executable script "#!/bin/sh\n" + body and returns its path.
  std::string WriteTool(const std::string& name, const std::string& body) const;

 private:
  std::string path_;
};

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

}  // namespace orvtest
