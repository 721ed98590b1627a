#pragma once
// Helpers for the parallel file system collector tests: the fake lctl,
// mmpmon and beegfs-ctl of tests/fixtures/<collector>/bin put first on PATH,
// with their state (mode, counters, call log) in a private directory named
// by ORV_FAKE_STATE.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/orvCore/result.h"
#include "support/fakeCommand.h"
#include "support/harness.h"

namespace pfstest {

class FakeTool {
 public:
  // bin: the fixture directory holding the fake, e.g. "lustrestat/bin".
  explicit FakeTool(const std::string& bin) : path_(harness::Fixture(bin)) {
    ::setenv("ORV_FAKE_STATE", state_.path().c_str(), 1);
  }
  ~FakeTool() { ::unsetenv("ORV_FAKE_STATE"); }
  FakeTool(const FakeTool&) = delete;
  FakeTool& operator=(const FakeTool&) = delete;

  // "ok", "fail", "garbage" or "hang".
  void Mode(const std::string& m) { Set("mode", m); }
  void Set(const std::string& file, const std::string& content) {
    testsupport::WriteFile(state_.file(file), content + "\n");
  }
  void Remove(const std::string& file) { std::remove(state_.file(file).c_str()); }
  // The argument lists the fake was called with, one per line.
  std::vector<std::string> Calls() const {
    std::vector<std::string> v;
    std::string all;
    if (FILE* f = std::fopen(state_.file("calls").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
      std::fclose(f);
    }
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      if (nl == std::string::npos) nl = all.size();
      v.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    return v;
  }
  const std::string& Bin() const { return path_; }
  const std::string& State() const { return state_.path(); }

 private:
  testsupport::TempDir state_;
  std::string path_;
  testsupport::PathGuard path_guard_{path_};
};

using UserFn = collectors::support::UserLookup;
inline orvcore::Result<std::string> Root() { return {"0", {}}; }
inline orvcore::Result<std::string> User() { return {"1000", {}}; }
inline orvcore::Result<std::string> NoUser() { return {"", orvcore::Error("user: unknown userid 4711")}; }

// The value of a record as text in its default form, with its kind: "i:5"
// for a signed integer, "f:2.5" for a float.
inline std::string Value(const orvmetric::OrvMetricPtr& m) {
  const orvmetric::FieldValue* f = m->FindField("value");
  if (!f) return "<none>";
  std::string s;
  if (std::holds_alternative<int64_t>(*f))
    s = "i:";
  else if (std::holds_alternative<double>(*f))
    s = "f:";
  else
    s = "?:";
  orvmetric::AppendValue(s, *f);
  return s;
}

}  // namespace pfstest
