#include "support/fakeCommand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace orvtest {

TempDir::TempDir() {
  std::string tmpl = ::testing::TempDir() + "orvtest.XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  return p.string();
}

std::string TempDir::WriteTool(const std::string& name, const std::string& body) const {
  std::string p = Write(name, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

PathGuard::PathGuard(const std::string& dir, bool replace) {
  const char* o = std::getenv("PATH");
  had_ = o != nullptr;
  if (o) old_ = o;
  std::string v = dir;
  if (!replace && had_) v += ":" + old_;
  ::setenv("PATH", v.c_str(), 1);
}

PathGuard::~PathGuard() {
  if (had_) ::setenv("PATH", old_.c_str(), 1);
  else ::unsetenv("PATH");
}

}  // namespace orvtest
