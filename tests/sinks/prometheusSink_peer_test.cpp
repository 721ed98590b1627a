// The Prometheus remote-write sink: its requests as a loopback server sees
// them, and what real Prometheus and victoria-metrics servers store from it,
// read back through their query APIs, also across a server restart.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <snappy.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "pkg/orvCore/dropCount.h"
#include "remoteWrite.pb.h"
#include "sinks/prometheusSink.h"
#include "sinks/sinkDriver.h"
#include "support/harness.h"
#include "support/recordingServer.h"
#include "support/testProcess.h"
#include "support/victoriaMetrics.h"
#include "support/configEntry.h"

namespace {

using namespace std::chrono_literals;
using orvmetric::FieldMap;
using orvmetric::MetaMap;
using orvmetric::TagMap;
using orvmetric::Value;
using testsupport::RecordingServer;
namespace rw = sinks::remotewrite;

// Builds one record, with its time given in milliseconds. The extra 123456 ns are less than one
// millisecond, so the tests can expect exactly `ms` back only if the sink cuts the time down to
// whole milliseconds. The check is an EXPECT because gtest's ASSERT macros need a function
// returning void.
orvmetric::OrvMetricPtr rec(const std::string& name, TagMap tags, MetaMap meta, FieldMap fields, int64_t ms) {
  auto [m, err] = orvmetric::New(name, std::move(tags), std::move(meta), std::move(fields),
                                 orvcore::FromUnixNano(ms * 1000000 + 123456));
  EXPECT_FALSE(err) << err.message();
  return m;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `extra` holds further JSON members without braces, as in `"flush_delay": "0s"`, and is spliced
// in after the url with a comma. Neither string is escaped, so both must already be valid inside
// JSON.
std::unique_ptr<sinks::Sink> makeSink(const std::string& url, const std::string& extra = "") {
  auto [s, err] = sinks::PrometheusSink::New(
      "t", support::Entry(R"({"type": "prometheus", "url": ")" + url + "\"" + (extra.empty() ? "" : ", " + extra) + "}"));
  EXPECT_FALSE(err) << err.message();
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(s);
}

// Undoes the two layers of a request body, first snappy's block format and then protobuf. A
// failure at either step is reported but does not stop the caller, which goes on with whatever was
// parsed.
rw::WriteRequest decode(const std::string& body) {
  std::string raw;
  EXPECT_TRUE(snappy::Uncompress(body.data(), body.size(), &raw));
  rw::WriteRequest req;
  EXPECT_TRUE(req.ParseFromString(raw));
  return req;
}

// "name{a="x",b="y"}" of a series (labels as sent, __name__ left out) and
// its samples as "value@ms".
std::string seriesKey(const rw::TimeSeries& ts) {
  // Labels keep the order they were sent in and their values are not escaped, so a request with
  // unsorted labels gives a different key.
  std::string name, labels;
  for (const auto& l : ts.labels()) {
    if (l.name() == "__name__") {
      name = l.value();
      continue;
    }
    labels += (labels.empty() ? "" : ",") + l.name() + "=\"" + l.value() + "\"";
  }
  return name + "{" + labels + "}";
}

// Samples keep their order in the request, so comparing this string also checks the sorting by
// time. Whole numbers print without a fraction: 1.0 at 5 ms gives "1@5".
std::string samplesOf(const rw::TimeSeries& ts) {
  std::string out;
  for (const auto& s : ts.samples()) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}@{}", s.value(), s.timestamp());
  }
  return out;
}

TEST(PrometheusSinkPeer, RequestFormOnTheWire) {
  RecordingServer srv;
  // The large batch and the long delay hold the records back until Flush. The extra label `host`
  // collides with the records' own `host` tag on purpose: the record's "n1" must win over "x".
  auto s = makeSink(srv.URL("/api/v1/write"),
                    R"("batch_size": 100, "flush_delay": "10s", "extra_labels": {"cluster": "c1", "host": "x"},
                       "meta_as_tags": ["site"], "bearer_token": "tok")");
  // A fixed time, so that the expected samples below can be written out as literals.
  const int64_t t = 1766372400000;
  // The same series three times out of order, once twice at one time.
  ASSERT_FALSE(s->Write(rec("cpu.load", {{"host", "n1"}, {"Zone", "a"}}, {{"site", "s1"}}, {{"value", Value(3.0)}},
                            t + 20)));
  ASSERT_FALSE(s->Write(rec("cpu.load", {{"host", "n1"}, {"Zone", "a"}}, {{"site", "s1"}}, {{"value", Value(1.0)}},
                            t)));
  // Same time stamp as the first write, which carried 3. The later write wins, so the series must
  // end as 1 at t and 2 at t + 20.
  ASSERT_FALSE(s->Write(rec("cpu.load", {{"host", "n1"}, {"Zone", "a"}}, {{"site", "s1"}}, {{"value", Value(2.0)}},
                            t + 20)));
  // One record gives one series for each field that has a number: 7 for `used` and 1 for the true
  // `ok`, while the text field gives none. The unit "B" turns into the name suffix `_bytes` and
  // does not appear as a label.
  ASSERT_FALSE(s->Write(rec("mem", {{"host", "n1"}}, {{"unit", "B"}},
                            {{"used", Value(int64_t(7))}, {"ok", Value(true)}, {"txt", Value(std::string("x"))}},
                            t)));
  ASSERT_FALSE(s->Write(rec("txt_only", {}, {}, {{"s", Value(std::string("x"))}}, t)));  // no series at all
  // Nothing may have left before the Flush, or the single request expected below would not hold
  // all records.
  EXPECT_EQ(srv.Count(), 0u);
  ASSERT_FALSE(s->Flush());
  ASSERT_TRUE(srv.WaitForCount(1, 10s));
  s->Close();

  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.path, "/api/v1/write");
  EXPECT_EQ(r.Header("Content-Encoding"), "snappy");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(r.Header("X-Prometheus-Remote-Write-Version"), "0.1.0");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  const rw::WriteRequest req = decode(r.body);
  std::map<std::string, std::string> got;
  for (const auto& ts : req.timeseries()) {
    // Labels strictly ascending in byte order, __name__ among them.
    for (int i = 1; i < ts.labels_size(); ++i) EXPECT_LT(ts.labels(i - 1).name(), ts.labels(i).name()) << seriesKey(ts);
    // emplace fails on a key that is already there, so this catches samples of one series spread
    // over several entries of the request.
    EXPECT_TRUE(got.emplace(seriesKey(ts), samplesOf(ts)).second) << "series twice: " << seriesKey(ts);
  }
  // `site` comes from the record's meta through `meta_as_tags`, so the `mem` series, whose record
  // has no such meta, lack it. A field called `value` adds nothing to the name, whereas `used` is
  // appended to it.
  const std::map<std::string, std::string> want = {
      {"cpu_load{Zone=\"a\",cluster=\"c1\",host=\"n1\",site=\"s1\"}", "1@1766372400000 2@1766372400020"},
      {"mem_used_bytes{cluster=\"c1\",host=\"n1\"}", "7@1766372400000"},
      {"mem_ok_bytes{cluster=\"c1\",host=\"n1\"}", "1@1766372400000"},
  };
  EXPECT_EQ(got, want);
  // "Zone" sorts before "__name__".
  EXPECT_EQ(req.timeseries(0).labels(0).name(), "Zone");
}

// Server errors and 429 count as passing, so the same data is sent again. The other 4xx answers
// are final: the record is dropped and counted with a reason.
TEST(PrometheusSinkPeer, RefusedRequestsAreDroppedPassingFailuresRepeated) {
  struct Case {
    int status;
    bool repeated;
  } cases[] = {{400, false}, {404, false}, {500, true}, {503, true}, {429, true}};
  for (const auto& c : cases) {
    // The drop counts outlive a single sink, so each case has to start from zero for the total of
    // 1 below to hold.
    orvcore::ResetDroppedCounts();
    harness::LogCapture log;
    RecordingServer srv;
    // Only the first POST fails. A repeat is then accepted, which is why two requests with one
    // accepted mean success after one retry.
    srv.SetPostFailures(c.status, 1);
    auto s = makeSink(srv.URL("/api/v1/write"), R"("flush_delay": "0s")");
    ASSERT_FALSE(s->Write(rec("m", {}, {}, {{"value", Value(1.0)}}, nowMs())));
    if (c.repeated) {
      // Repeated after the engine's first pause (1 s).
      ASSERT_TRUE(srv.WaitForCount(2, 10s)) << c.status;
      EXPECT_EQ(srv.Accepted().size(), 1u) << c.status;
      EXPECT_EQ(decode(srv.Accepted()[0].body).timeseries_size(), 1) << c.status;
    } else {
      ASSERT_TRUE(srv.WaitForCount(1, 10s)) << c.status;
      // The server may have counted the request before the sink has dealt with the answer, so the
      // drop is polled for. The ASSERT also guards the index into the counts on the next line.
      ASSERT_TRUE(testsupport::WaitFor([] { return orvcore::DroppedTotal() == 1; }, 5s)) << c.status;
      EXPECT_EQ(orvcore::DroppedCounts()[0].reason, "refused by server") << c.status;
    }
    s->Close();
    // Checked only after Close, so that a repeat sent while closing would be noticed as well.
    if (!c.repeated) {
      EXPECT_EQ(srv.Count(), 1u) << c.status;
    }
  }
}

// ---- Real servers ----------------------------------------------------------

class Prometheus {
 public:
  // The directory is kept by reference and must outlive this object. The port is picked once here,
  // so a restarted server answers at the URL the sink already has. The config names no scrape
  // targets, which leaves remote write as the source of the data.
  explicit Prometheus(const testsupport::TempDir& dir) : dir_(dir), port_(testsupport::FreePort()) {
    dir_.Write("p.yml", "global:\n  scrape_interval: 1m\n");
  }
  // Starts a process on the same port and data directory each time, so a Stop followed by Start
  // brings the old data back. Returns true only once the server reports ready, and false if it
  // could not be launched or is not ready within 20 s.
  bool Start() {
    proc_ = std::make_unique<testsupport::TestProcess>();
    // Prometheus does not accept writes on /api/v1/write unless the receiver flag is given.
    if (!proc_->Start({"prometheus", "--config.file=" + dir_.file("p.yml"), "--storage.tsdb.path=" + dir_.file("data"),
                       "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--web.enable-remote-write-receiver",
                       "--log.level=warn"},
                      dir_.file("prom.log"), dir_.file("prom.log")))
      return false;
    return testsupport::WaitFor(
        [&] {
          httplib::Client c("127.0.0.1", port_);
          c.set_connection_timeout(1);
          auto r = c.Get("/-/ready");
          // While the server is not listening yet the result is empty, so it has to be tested
          // before its status is read.
          return r && r->status == 200;
        },
        20s, 50ms);
  }
  // A second call does nothing because `proc_` is null by then. The destructor relies on this
  // after an explicit Stop.
  void Stop() {
    if (proc_) proc_->Stop(10s);
    proc_.reset();
  }
  std::string WriteURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/write"; }
  // The result vector of an instant query (empty on any failure).
  nlohmann::json Query(const std::string& q) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5);
    auto r = c.Get("/api/v1/query", httplib::Params{{"query", q}}, httplib::Headers{});
    if (!r || r->status != 200) return nlohmann::json::array();
    return nlohmann::json::parse(r->body)["data"]["result"];
  }
  ~Prometheus() { Stop(); }

 private:
  const testsupport::TempDir& dir_;
  int port_;
  std::unique_ptr<testsupport::TestProcess> proc_;
};

// Records of every value kind and with odd names, and the series each
// must give, as "name{labels}" -> value.
struct Expected {
  // Labels are in sorted order and their values escaped as in JSON, to match the keys made by
  // `byKey`.
  std::string key;
  // Compared for equality without tolerance, so use numbers that a double holds exactly.
  double value;
};
// Returns the records and appends the series they must give to `want`. The prefix `p` keeps the
// series of one test apart and lets a single name pattern select them all. Both lists must change
// together, since callers also compare the number of series.
std::vector<orvmetric::OrvMetricPtr> oddRecords(const std::string& p, int64_t ms, std::vector<Expected>& want) {
  std::vector<orvmetric::OrvMetricPtr> out;
  out.push_back(rec(p + "float", {{"host", "n1"}}, {}, {{"value", Value(2.5)}}, ms));
  want.push_back({p + "float{host=\"n1\"}", 2.5});
  // Five fields but four series, as text has no numeric value. The unsigned 1 << 40 is
  // 1099511627776, too big for 32 bits yet exact in a double.
  out.push_back(rec(p + "kinds", {{"host", "n1"}}, {},
                    {{"i", Value(int64_t(-42))}, {"u", Value(uint64_t(1) << 40)}, {"t", Value(true)},
                     {"f", Value(false)}, {"s", Value(std::string("text"))}},
                    ms));
  want.push_back({p + "kinds_i{host=\"n1\"}", -42});
  want.push_back({p + "kinds_u{host=\"n1\"}", 1099511627776.0});
  want.push_back({p + "kinds_t{host=\"n1\"}", 1});
  want.push_back({p + "kinds_f{host=\"n1\"}", 0});
  // Characters not allowed in names become '_', and a leading digit gets a '_' in front: `9lead`
  // turns into `_9lead`. The tag `__bad` is left out, as names starting with two underscores are
  // reserved in Prometheus. Label values keep their commas, spaces and quotes.
  out.push_back(rec(p + "odd.name-x", {{"tag.with-dots", "v a,l=ue \"q\""}, {"9lead", "d"}, {"__bad", "x"}}, {},
                    {{"rx-bytes/s", Value(1.0)}}, ms));
  want.push_back({p + "odd_name_x_rx_bytes_s{_9lead=\"d\",tag_with_dots=\"v a,l=ue \\\"q\\\"\"}", 1});
  out.push_back(rec(p + "mem", {}, {{"unit", "B"}}, {{"used", Value(int64_t(1024))}}, ms));
  want.push_back({p + "mem_used_bytes{}", 1024});
  // Unlike "B", this unit adds no suffix to the name and stays visible as the label `unit`.
  out.push_back(rec(p + "freq", {}, {{"unit", "MHz"}}, {{"value", Value(2400.0)}}, ms));
  want.push_back({p + "freq{unit=\"MHz\"}", 2400});
  // The lone byte 0xE9 is not valid UTF-8, so label `a` is left out while the rest of the record
  // is kept. Label `b` holds the same letter properly encoded and passes unchanged.
  out.push_back(rec(p + "utf", {{"a", "caf\xe9"}, {"b", "caf\xc3\xa9"}}, {}, {{"value", Value(7.0)}}, ms));
  want.push_back({p + "utf{b=\"caf\xc3\xa9\"}", 7});
  return out;
}

// The series of a result as "name{labels}" -> value, labels sorted, with
// the label values quoted as PromQL would.
std::map<std::string, double> byKey(const nlohmann::json& result) {
  std::map<std::string, double> out;
  for (const auto& r : result) {
    std::string name, labels;
    // nlohmann's default object is a sorted map, which is what puts the labels in order here.
    for (const auto& [k, v] : r["metric"].items()) {
      if (k == "__name__") {
        name = v.get<std::string>();
        continue;
      }
      labels += (labels.empty() ? "" : ",") + k + "=" + nlohmann::json(v.get<std::string>()).dump();
    }
    // Takes two shapes: `value` of an instant query, where the number follows the time, and
    // `values` of an export, of which the first is used. The number itself may be a string or a
    // JSON number.
    const auto& val = r.contains("value") ? r["value"][1] : r["values"][0];
    out[name + "{" + labels + "}"] = val.is_string() ? std::stod(val.get<std::string>()) : val.get<double>();
  }
  return out;
}

// A failed ASSERT leaves only this helper, so the calling test carries on and fails later on the
// missing series.
void writeAll(sinks::Sink& s, const std::vector<orvmetric::OrvMetricPtr>& rs) {
  for (const auto& r : rs) ASSERT_FALSE(s.Write(r));
  ASSERT_FALSE(s.Flush());
}

TEST(PrometheusSinkPeer, PrometheusStoresOddRecordsAsDocumented) {
  testsupport::TempDir dir;
  Prometheus prom(dir);
  ASSERT_TRUE(prom.Start()) << testsupport::ReadFile(dir.file("prom.log"));
  auto s = makeSink(prom.WriteURL(), R"("flush_delay": "10s")");
  const int64_t ms = nowMs();
  std::vector<Expected> want;
  // `want` is filled by this call and must not be read before it.
  writeAll(*s, oddRecords("orvp_", ms, want));
  std::map<std::string, double> got;
  const bool all = testsupport::WaitFor(
      [&] {
        got = byKey(prom.Query("{__name__=~\"orvp_.*\"}"));
        // More series than expected also end the wait; the exact count is compared further down.
        return got.size() >= want.size();
      },
      10s, 100ms);
  ASSERT_TRUE(all) << got.size() << " series; log: " << testsupport::ReadFile(dir.file("prom.log"));
  for (const auto& w : want) {
    // This check has to come before `got[w.key]`, which would insert a missing key and distort the
    // size compared after the loop.
    ASSERT_TRUE(got.count(w.key)) << w.key;
    EXPECT_EQ(got[w.key], w.value) << w.key;
  }
  EXPECT_EQ(got.size(), want.size());
  // The time stamp in milliseconds, as written.
  auto ts = prom.Query("timestamp(orvp_float)");
  ASSERT_EQ(ts.size(), 1u);
  // The server returns seconds as a decimal number, so the product can be slightly off a whole
  // millisecond and is rounded.
  EXPECT_EQ(std::llround(std::stod(ts[0]["value"][1].get<std::string>()) * 1000), ms);
  s->Close();
}

// The server goes away mid-run and comes back on its port with its data:
// every sample written meanwhile arrives, repeated by the engine.
TEST(PrometheusSinkPeer, PrometheusRestartLosesNothing) {
  testsupport::TempDir dir;
  Prometheus prom(dir);
  ASSERT_TRUE(prom.Start());
  auto s = makeSink(prom.WriteURL(), R"("flush_delay": "0s", "timeout": "2s")");
  // Sixty samples 100 ms apart span 5.9 s, so starting 30 s back keeps all of them in the past and
  // well inside the 10 minute query window.
  const int64_t base = nowMs() - 30000;
  int n = 0;
  // `n` runs on across calls, which gives each sample its own value and time: 0 to 19, 20 to 39
  // and 40 to 59.
  auto write = [&](int count) {
    for (int i = 0; i < count; ++i, ++n)
      ASSERT_FALSE(s->Write(rec("orvp_restart", {{"host", "n1"}}, {}, {{"value", Value(double(n))}}, base + n * 100)));
  };
  write(20);
  prom.Stop();
  write(20);  // fail, wait in the engine's buffer
  ASSERT_TRUE(prom.Start());
  // By default Prometheus refuses samples older than the newest of their series, so these may not
  // overtake the ones still buffered.
  write(20);
  nlohmann::json r;
  const bool all = testsupport::WaitFor(
      [&] {
        r = prom.Query("count_over_time(orvp_restart[10m])");
        // The size test guards the index, as the result is empty until the series exists. The API
        // returns numbers as strings, hence "60" in quotes.
        return r.size() == 1 && r[0]["value"][1] == "60";
      },
      20s, 200ms);
  EXPECT_TRUE(all) << r.dump() << " " << testsupport::ReadFile(dir.file("prom.log"));
  auto sum = prom.Query("sum_over_time(orvp_restart[10m])");
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(sum[0]["value"][1], "1770");  // 0 + 1 + ... + 59: each sample once
  s->Close();
}

TEST(PrometheusSinkPeer, VictoriaMetricsStoresOddRecordsAndSurvivesARestart) {
  testsupport::TempDir dir;
  testsupport::VictoriaMetrics vm(dir);
  ASSERT_TRUE(vm.Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(vm.port()) + "/api/v1/write";
  auto s = makeSink(url, R"("flush_delay": "0s", "timeout": "2s")");
  const int64_t ms = nowMs();
  std::vector<Expected> want;
  writeAll(*s, oddRecords("orvv_", ms, want));
  auto series = vm.Export("orvv_.*", want.size());
  std::map<std::string, double> got;
  for (const auto& e : series) {
    // Reshapes an exported series into the form `byKey` reads, which then takes its `values`
    // branch.
    nlohmann::json r = {{"metric", e["metric"]}, {"values", e["values"]}};
    got.merge(byKey(nlohmann::json::array({r})));
    EXPECT_EQ(e["timestamps"][0].get<int64_t>(), ms);
  }
  for (const auto& w : want) {
    ASSERT_TRUE(got.count(w.key)) << w.key;
    EXPECT_EQ(got[w.key], w.value) << w.key;
  }
  EXPECT_EQ(got.size(), want.size());

  // This name also matches the pattern exported above, so these samples must be written after that
  // check.
  int n = 0;
  const int64_t base = nowMs() - 30000;
  auto write = [&](int count) {
    for (int i = 0; i < count; ++i, ++n)
      ASSERT_FALSE(s->Write(rec("orvv_restart", {}, {}, {{"value", Value(double(n))}}, base + n * 100)));
  };
  write(10);
  vm.Stop();
  write(10);
  ASSERT_TRUE(vm.Start());
  write(10);
  // Thirty are the ten samples each from before, during and after the stop.
  auto r = vm.Export("orvv_restart", 30, true);
  EXPECT_EQ(testsupport::Timestamps(r).size(), 30u);
  s->Close();
}

}  // namespace

namespace {

// The daemon as shipped: the sink comes from the network module, which
// brings protobuf and snappy along; a node's records reach the store.
TEST(PrometheusSinkPeer, DaemonSendsItsRecordsThroughTheModule) {
  testsupport::TempDir dir;
  testsupport::VictoriaMetrics vm(dir);
  ASSERT_TRUE(vm.Start());
  dir.Write("collectors.json", R"({"loadavg": {}})");
  dir.Write("router.json", "{}");
  dir.Write("sinks.json", R"({"prom": {"type": "prometheus", "url": "http://127.0.0.1:)" + std::to_string(vm.port()) +
                              R"(/api/v1/write", "flush_delay": "0s"}})");
  // The main config only names the three other files by path; Write returns the path of the file
  // it made, which is passed to the daemon.
  const std::string cfg = dir.Write("config.json", R"({"interval": "1s", "collectors": ")" +
                                                       dir.file("collectors.json") + R"(", "router": ")" +
                                                       dir.file("router.json") + R"(", "sinks": ")" +
                                                       dir.file("sinks.json") + R"("})");
  testsupport::TestProcess p;
  ASSERT_TRUE(p.Start({ORV_BINARY, "-config", cfg}, dir.file("out"), dir.file("err")));
  // Any series will do, since which names the collector produces does not matter here.
  const auto series = vm.Export(".+", 1);
  ASSERT_FALSE(series.empty()) << testsupport::ReadFile(dir.file("out")) << testsupport::ReadFile(dir.file("err"));
  EXPECT_TRUE(series[0]["metric"].contains("hostname")) << series[0].dump();
  const auto status = p.Stop(15s);
  // Without a status there is nothing to dereference below. Exit code 0 then shows that the daemon
  // ended normally when asked to stop.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(testsupport::ExitCode(*status), 0) << testsupport::ReadFile(dir.file("err"));
}

}  // namespace
