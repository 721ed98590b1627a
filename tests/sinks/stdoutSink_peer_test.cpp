// What the stdout sink writes is line protocol a real server takes: the odd
// records of the shared table, written to a file, posted to victoria-metrics
// and exported back, come back as the series their names, tags and fields
// make.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "sinks/stdoutSink.h"
#include "support/oddRecords.h"
#include "support/testProcess.h"
#include "support/victoriaMetrics.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// name{tag=value,...} in label order -> value
using Series = std::map<std::string, double>;

std::string seriesKey(const std::string& name, std::map<std::string, std::string> labels) {
  std::string key = name + "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    key += (first ? "" : ",") + k + "=" + v;
    first = false;
  }
  return key + "}";
}

}  // namespace

TEST(StdoutSinkVictoria, OddRecordsReadBack) {
  testsupport::TempDir dir;
  testsupport::VictoriaMetrics vm(dir);
  ASSERT_TRUE(vm.Start());
  const std::string path = dir.file("odd.lp");
  auto [s, err] = sinks::StdoutSink::New("vm", R"({"output_file": ")" + path + R"(", "meta_as_tags": ["unit"]})");
  ASSERT_FALSE(err);
  // A recent time stamp in whole milliseconds, which the server keeps.
  const int64_t now = orvcore::UnixNano(orvcore::Now()) / 1000000000 * 1000000000 - 60000000000LL;
  const auto cases = testsupport::OddRecords("lpvm_");
  Series want;
  for (const auto& c : cases) {
    auto [m, e] = orvmetric::New(c.name, c.tags, c.meta, c.fields, orvcore::FromUnixNano(now));
    EXPECT_EQ(static_cast<bool>(s->Write(m)), !c.writable) << c.what;
    if (!c.writable) continue;
    std::map<std::string, std::string> labels(c.readBack.begin(), c.readBack.end());
    for (const auto& [k, v] : c.fields) {
      if (k.find('\0') != std::string::npos) continue;  // left out of the line
      double value = 0;  // texts: a series with value 0
      if (const auto* i = std::get_if<int64_t>(&v)) value = static_cast<double>(*i);
      if (const auto* b = std::get_if<bool>(&v)) value = *b ? 1 : 0;
      want[seriesKey(c.name + "_" + k, labels)] = value;
    }
  }
  s->Close();

  ASSERT_EQ(vm.Post("/write", readFile(path)), 204);
  Series got;
  for (const auto& j : vm.Export("lpvm_.*", want.size())) {
    std::map<std::string, std::string> labels;
    for (const auto& [k, v] : j["metric"].items())
      if (k != "__name__") labels[k] = v.get<std::string>();
    const std::string key = seriesKey(j["metric"]["__name__"].get<std::string>(), labels);
    ASSERT_EQ(j["values"].size(), 1u) << key;
    EXPECT_EQ(j["timestamps"][0].get<int64_t>(), now / 1000000) << key;
    got[key] = j["values"][0].get<double>();
  }
  EXPECT_EQ(got, want);
  // Nothing was refused: every line of the file was a line the server took.
  EXPECT_EQ(readFile(dir.file("vm.log")).find("cannot"), std::string::npos) << readFile(dir.file("vm.log"));
}
