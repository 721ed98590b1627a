// The Ganglia form of records (built-in table, conversion rules, names) and
// what both Ganglia sinks refuse or report, without a gmond.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sinks/gangliaCommon.h"
#include "sinks/gangliaSink.h"
#include "sinks/libgangliaSink.h"
#include "support/fakeCommand.h"
#include "support/harness.h"
#include "support/testProcess.h"

namespace {

using orvmetric::FieldValue;

// Returns the record by value because the form functions take it directly; the tests that call
// Write wrap it in a shared pointer. The type passed as v matters, since it selects the Ganglia
// type where the table has no row.
orvmetric::OrvMetric rec(const std::string& name, FieldValue v, orvmetric::TagMap tags = {},
                         orvmetric::MetaMap meta = {}) {
  orvmetric::OrvMetric m(name, std::move(tags), std::move(meta), {}, orvcore::FromUnixNano(1));
  m.AddField("value", std::move(v));
  return m;
}

TEST(GangliaForm, RecordsToGangliaMetrics) {
  // A table row fixes name, type, unit, slope, tmax and group, whatever the record's value type:
  // an int64 77 for mem_free becomes type float with the text "77". Without a row the type follows
  // the value, unit and group come from the meta data, and slope and tmax are "both" and 300. An
  // int64 is labelled int32 but its text is not cut, as -9000000000 shows. A bool yields an empty
  // value in both situations, and the type "invalid" when no row supplies one.
  struct Case {
    std::string what;
    orvmetric::OrvMetric m;
    std::string name, type, value, unit, slope;
    int tmax;
    std::string group;
  } cases[] = {
      {"renamed table row", rec("net_bytes_in", 1234.5), "bytes_in", "float", "1234.500000", "bytes/sec", "both", 300,
       "network"},
      {"cpu_iowait", rec("cpu_iowait", 2.0), "cpu_wio", "float", "2.000000", "%", "both", 90, "cpu"},
      {"oldname wins", rec("memory_free", int64_t(77), {}, {{"oldname", "mem_free"}}), "mem_free", "float", "77",
       "KB", "both", 180, "memory"},
      {"zero slope, uint row", rec("cpu_num", uint64_t(16)), "cpu_num", "uint32", "16", "CPUs", "zero", 1200, "cpu"},
      {"longest tmax", rec("cpu_idle", 99.25f), "cpu_idle", "float", "99.250000", "%", "both", 3800, "cpu"},
      {"empty unit", rec("load_one", 0.5), "load_one", "float", "0.500000", "", "both", 70, "load"},
      {"double row", rec("disk_total", 931.5), "disk_total", "double", "931.500000", "GB", "both", 1200, "disk"},
      {"text row", rec("os_name", std::string("Linux")), "os_name", "string", "Linux", "", "zero", 1200, "system"},
      {"bool in a row", rec("mtu", true), "mtu", "uint32", "", "", "both", 1200, "system"},
      {"own meta, float64", rec("gpu_temp", 41.5, {}, {{"group", "Temperature"}, {"unit", "degC"}}), "gpu_temp",
       "double", "41.500000", "degC", "both", 300, "Temperature"},
      {"float32", rec("x_ratio", 0.25f), "x_ratio", "float", "0.250000", "", "both", 300, ""},
      {"int64", rec("x_count", int64_t(-9000000000)), "x_count", "int32", "-9000000000", "", "both", 300, ""},
      {"int32", rec("x_small", int32_t(-7)), "x_small", "int32", "-7", "", "both", 300, ""},
      {"plain uint", rec("x_u", orvmetric::PlainUint{42}), "x_u", "uint32", "42", "", "both", 300, ""},
      {"text", rec("x_state", std::string("up")), "x_state", "string", "up", "", "both", 300, ""},
      {"bool", rec("x_flag", true), "x_flag", "invalid", "", "", "both", 300, ""},
      {"net_bytes_out not in meta group", rec("net_bytes_out", uint64_t(5), {}, {{"group", "net"}}), "bytes_out",
       "float", "5", "bytes/sec", "both", 300, "network"},
  };
  for (const auto& c : cases) {
    // A fresh config for each case, so that no field can pass by keeping the value of the case
    // before.
    sinks::GangliaMetricConfig g;
    ASSERT_FALSE(sinks::GetGangliaConfig(c.m, g)) << c.what;
    EXPECT_EQ(g.Name, c.name) << c.what;
    EXPECT_EQ(g.Type, c.type) << c.what;
    EXPECT_EQ(g.Value, c.value) << c.what;
    EXPECT_EQ(g.Unit, c.unit) << c.what;
    EXPECT_EQ(g.Slope, c.slope) << c.what;
    EXPECT_EQ(g.Tmax, c.tmax) << c.what;
    EXPECT_EQ(g.Group, c.group) << c.what;
  }

  // The record has a field, but not the one that is looked up. The message carries both names
  // because cpu_iowait is translated to cpu_wio through the table.
  orvmetric::OrvMetric noValue("cpu_iowait", {}, {}, {}, orvcore::FromUnixNano(1));
  noValue.AddField("other", 1.0);
  sinks::GangliaMetricConfig g;
  EXPECT_EQ(sinks::GetGangliaConfig(noValue, g).message(),
            "metric \"cpu_iowait\" (Ganglia name \"cpu_wio\") has no 'value' field");
}

TEST(GangliaForm, BuiltInTableHasEveryStandardMetricOnce) {
  // The views point into the table itself, which both loops walk by reference, so they stay valid
  // while the set is used.
  std::set<std::string_view> names;
  size_t rows = 0;
  for (const auto& group : sinks::CommonGangliaMetrics)
    for (const auto& m : group.Metrics) {
      ++rows;
      names.insert(m.Name);
      EXPECT_TRUE(m.Slope == "zero" || m.Slope == "both") << m.Name;
    }
  EXPECT_EQ(rows, 40u);
  // The set drops repeated names, so equal sizes prove that no name occurs twice, even in
  // different groups. Adding a row to the table means changing the 40 above.
  EXPECT_EQ(names.size(), rows);
}

// Where the type occurs in the name, each occurrence gets the id appended: cpu_cpu_x with cpu and
// 1 becomes cpu1_cpu1_x. Where it does not occur, type and id become a prefix, as in
// socket0_mem_bw; an empty type leaves just the id, giving 2_x. A device goes to the end of the
// name, with or without the type "node", and a record without tags keeps its name.
TEST(GangliaForm, TypedNames) {
  struct Case {
    orvmetric::OrvMetric m;
    std::string want;
  } cases[] = {
      {rec("cpu_load", 1.0, {{"type", "cpu"}, {"type-id", "3"}}), "cpu3_load"},
      {rec("cpu_cpu_x", 1.0, {{"type", "cpu"}, {"type-id", "1"}}), "cpu1_cpu1_x"},
      {rec("mem_bw", 1.0, {{"type", "socket"}, {"type-id", "0"}}), "socket0_mem_bw"},
      {rec("ib_recv", 1.0, {{"device", "mlx5_0"}}), "ib_recv_mlx5_0"},
      {rec("ib_recv", 1.0, {{"type", "node"}, {"device", "mlx5_0"}}), "ib_recv_mlx5_0"},
      {rec("x", 1.0, {{"type", ""}, {"type-id", "2"}}), "2_x"},
      {rec("net_bytes_in", 1.0), "net_bytes_in"},
  };
  for (const auto& c : cases) EXPECT_EQ(sinks::GangliaMetricName(c.m), c.want);
}

TEST(GangliaSink, RunsGmetricWithTheArgumentsInOrder) {
  testsupport::TempDir dir;
  std::string out = dir.file("args");
  std::string tool = testsupport::WriteTool(dir.path(), "gmetric",
                                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + out +
                                                "\ncase \"$*\" in *fail*) echo 'bad value' >&2; exit 1;; esac\n");
  // The entry below gives no gmetric_path, so the tool has to be found through PATH, and the guard
  // must be in place before New runs.
  testsupport::PathGuard path(dir.path());
  auto [s, err] = sinks::GangliaSink::New(
      "g", R"({"type": "ganglia", "add_units": true, "cluster_name": "c1", "gmetric_config": "/x/gmond.conf",
               "add_ganglia_group": true, "add_tags_as_desc": true, "meta_as_tags": ["unit"]})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s->Name(), "GangliaSink(g)");
  auto m = std::make_shared<orvmetric::OrvMetric>(rec("net_bytes_in", 1234.5));
  ASSERT_FALSE(s->Write(m));
  // A text with blanks and a quote reaches gmetric as one argument.
  auto t = std::make_shared<orvmetric::OrvMetric>(rec("x_state", std::string("a \"b\" $HOME;")));
  ASSERT_FALSE(s->Write(t));
  // The second call has no --units although add_units is set, because x_state has no unit, whereas
  // an empty group is still passed as --group=. The blanks, quotes and $HOME arrive unchanged,
  // which shows that no shell expands the value.
  EXPECT_EQ(testsupport::ReadFile(out),
            "--group=network\n--units=bytes/sec\n--cluster=c1\n--conf=/x/gmond.conf\n--name=bytes_in\n"
            "--slope=both\n--value=1234.500000\n--type=float\n--tmax=300\n"
            "--group=\n--cluster=c1\n--conf=/x/gmond.conf\n--name=x_state\n--slope=both\n"
            "--value=a \"b\" $HOME;\n--type=string\n--tmax=300\n");
  // The name puts "fail" into --name=fail and so triggers the tool's error branch. The message
  // joins the exit status with the tool's stderr, without its trailing newline.
  auto bad = std::make_shared<orvmetric::OrvMetric>(rec("fail", 1.0));
  EXPECT_EQ(s->Write(bad).message(), "exit status 1: bad value");
  s->Close();
}

TEST(GangliaSink, RefusedEntries) {
  testsupport::TempDir dir;
  testsupport::PathGuard path(dir.path(), true);  // no gmetric anywhere
  struct Case {
    std::string cfg, error;
    // Tells the two stages of refusal apart: an entry that cannot be read is logged as "Error
    // reading config:", while a missing executable is only noticed after the entry was read and is
    // not logged that way.
    bool readError;
  } cases[] = {
      {R"({"type": "ganglia"})", "cannot find executable 'gmetric'", false},
      {R"({"type": "ganglia", "gmetric_path": "/nonexistent/gmetric"})", "cannot find executable 'gmetric'", false},
      {R"({"type": "ganglia", "gmetric_conf": "x"})", "json: unknown field \"gmetric_conf\"", true},
      {R"({"type": "ganglia", "add_units": "yes"})", "", true},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count below to the messages of that one entry.
    harness::LogCapture log(true);
    auto [s, err] = sinks::GangliaSink::New("g", c.cfg);
    EXPECT_EQ(s, nullptr) << c.cfg;
    // An empty error text means that only the refusal and the log line are checked, not the
    // wording.
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error) << c.cfg;
    }
    EXPECT_EQ(log.CountError("Error reading config:"), c.readError ? 1u : 0u) << c.cfg;
  }
}

TEST(LibgangliaSink, RefusedEntriesAndConfigurationsLeaveTheProcessRunning) {
  testsupport::TempDir dir;
  // The three files fail at different points: the first breaks the syntax, the second is well
  // formed but sets an unknown option, and the third is readable but has no channel to send on.
  testsupport::WriteFile(dir.file("garbage.conf"), "garbage { = \n");
  testsupport::WriteFile(dir.file("unknown.conf"), "globals { no_such_option = 1 }\n");
  testsupport::WriteFile(dir.file("nosend.conf"), "globals { daemonize = no }\n");
  struct Case {
    std::string cfg, error;
  } cases[] = {
      {R"({"libganglia_path": "/nonexistent/libganglia.so"})", "error opening /nonexistent/libganglia.so: "},
      {R"({"gmond_config": ""})", "no gmond_config: refusing libganglia's built-in multicast defaults"},
      {R"({"gmond_config": ")" + dir.file("missing.conf") + R"("})",
       "open " + dir.file("missing.conf") + ": no such file or directory"},
      {R"({"gmond_config": ")" + dir.path() + R"("})", "open " + dir.path() + ": not a regular file"},
      {R"({"gmond_config": ")" + dir.file("garbage.conf") + R"("})",
       "libganglia cannot read " + dir.file("garbage.conf")},
      {R"({"gmond_config": ")" + dir.file("unknown.conf") + R"("})",
       "libganglia cannot read " + dir.file("unknown.conf") + ": "},
      {R"({"gmond_config": ")" + dir.file("nosend.conf") + R"("})",
       dir.file("nosend.conf") + " names no usable udp_send_channel"},
      {R"({"gmond_conf": "x"})", "json: unknown field \"gmond_conf\""},
  };
  for (const auto& c : cases) {
    harness::LogCapture log(true);
    auto [s, err] = sinks::LibgangliaSink::New("l", c.cfg);
    EXPECT_EQ(s, nullptr) << c.cfg;
    // Only the beginning is compared, because some messages go on with details after the expected
    // text. A message shorter than expected is no problem for substr from position 0; it just
    // compares unequal.
    EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << c.cfg;
  }
}

}  // namespace
