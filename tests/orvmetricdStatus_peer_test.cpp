// The status endpoint as an administrator and a Prometheus server meet it:
// /health, /status and /metrics of a healthy daemon and of one whose sink
// cannot deliver (a silent server, a missing peer), a real Prometheus
// scraping it, and orvmetricd -status with its exit codes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/recordingServer.h"
#include "support/testProcess.h"

using namespace std::chrono_literals;
using testsupport::RunResult;

namespace {

// A code of 0 stands for "no answer". No HTTP status has that value, so the polling loops that
// compare with 200 or 503 take a failed request as "not yet" and try again.
struct Page {
  int code = 0;
  std::string body;
};

// Opens a new client for each request, so no connection carries over between calls. An empty
// authorization sends no Authorization header at all, which is how the credentials test asks
// without any. A failed connection or a timeout gives the default Page, code 0 and an empty body.
Page get(int port, const std::string& path, const std::string& authorization = "") {
  httplib::Client c("127.0.0.1", port);
  // The limits make a request to a daemon that does not answer fail, so that the WaitFor around it
  // gets to poll again.
  c.set_connection_timeout(2);
  c.set_read_timeout(5);
  httplib::Headers h;
  if (!authorization.empty()) h.emplace("Authorization", authorization);
  auto r = c.Get(path.c_str(), h);
  if (!r) return {};
  return {r->status, r->body};
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A daemon with loadavg and the given sinks file, its status on a free port.
struct StatusDaemon {
  // Declared before proc and so destroyed after it: the daemon's configuration and log files lie
  // in this directory.
  testsupport::TempDir dir;
  testsupport::TestProcess proc;
  // Chosen once per object, so each config() call writes the same port and a test can ask the
  // daemon on it or look for it in the file.
  int port = testsupport::FreePort();

  // Writes the configuration files anew and returns the central file's path; a second call undoes
  // any edit made to them in between. The text in extra goes in unchanged right before the closing
  // brace, so it must be empty or start with a comma, as in , "status_failing_after": "2s".
  std::string config(const std::string& sinks, const std::string& extra = "") {
    testsupport::WriteFile(dir.file("collectors.json"), R"({"loadavg": {}})");
    testsupport::WriteFile(dir.file("router.json"), "{}");
    testsupport::WriteFile(dir.file("sinks.json"), sinks);
    std::string path = dir.file("config.json");
    testsupport::WriteFile(path, R"({"interval": "1s", "collectors": ")" + dir.file("collectors.json") +
                                     R"(", "router": ")" + dir.file("router.json") + R"(", "sinks": ")" +
                                     dir.file("sinks.json") + R"(", "status_address": "127.0.0.1:)" +
                                     std::to_string(port) + "\"" + extra + "}");
    return path;
  }
  // The entry's key "out" comes back in the sink's name on the pages, StdoutSink(out). With
  // output_file the records go to records.lp and stay apart from the daemon's own output in
  // out.log.
  std::string stdoutSinks() const {
    return R"({"out": {"type": "stdout", "output_file": ")" + dir.file("records.lp") + R"("}})";
  }
  // Needs the files config() writes. It returns once the status port takes connections; a
  // receiver's port is not covered, so tests with a receiver wait for that one themselves. A
  // failed ASSERT ends this method and marks the test as failed, but does not return from the
  // calling test.
  void start(const std::string& configPath) {
    ASSERT_TRUE(proc.Start({ORV_BINARY, "-config", configPath}, dir.file("out.log"), dir.file("err.log")));
    ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::TcpOpen(port); }, 10s))
        << testsupport::ReadFile(dir.file("err.log"));
  }
  // Runs the same binary as a second process, which learns the address and the credentials from
  // the file at configPath. The daemon need not be running, and another file than the daemon's may
  // be given; tests use both.
  RunResult status(const std::string& configPath) {
    return testsupport::Run({ORV_BINARY, "-status", "-config", configPath}, 20s);
  }
  // Ends the daemon also when an ASSERT leaves the test early. It runs too for objects whose
  // daemon was never started or has been stopped already, so Stop() has to accept both.
  ~StatusDaemon() { proc.Stop(); }
};

}  // namespace

TEST(StatusEndpoint, HealthyDaemonAnswersEveryPage) {
  StatusDaemon d;
  const std::string cfg = d.config(d.stdoutSinks());
  d.start(cfg);
  // Records have gone through once the sink counted some.
  nlohmann::json st;
  // The lambda stores the parsed page in st, so the checks below read the very snapshot that met
  // the condition and not a later one.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        Page p = get(d.port, "/status");
        // Leaves before parsing: the body of a failed request is empty, and parse() would throw on
        // it.
        if (p.code != 200) return false;
        st = nlohmann::json::parse(p.body);
        // The empty() test has to come first, since [0] needs an element. If the page has no
        // "sinks", operator[] adds a null, which counts as empty, and the poll goes on.
        return !st["sinks"].empty() && st["sinks"][0]["records_out"].get<uint64_t>() > 0;
      },
      10s));
  EXPECT_TRUE(st["healthy"].get<bool>());
  // ASSERT, because the next line takes element 0. The count is exactly one, as collectors.json
  // names loadavg and nothing else.
  ASSERT_EQ(st["collectors"].size(), 1u);
  const auto& c = st["collectors"][0];
  EXPECT_EQ(c["name"], "LoadavgCollector");
  EXPECT_EQ(c["state"], "running");
  EXPECT_TRUE(c["last_read"]["time"].is_string());
  EXPECT_TRUE(c["last_read"]["duration_seconds"].is_number());
  const auto& s = st["sinks"][0];
  EXPECT_EQ(s["name"], "StdoutSink(out)");
  // Both counts come from one snapshot: what the file sink took in, it has also written, with
  // nothing left waiting.
  EXPECT_EQ(s["records_in"], s["records_out"]);
  EXPECT_EQ(s["errors"], 0);
  EXPECT_TRUE(st["admission"]["open"].get<bool>());

  Page h = get(d.port, "/health");
  EXPECT_EQ(h.code, 200);
  EXPECT_EQ(h.body, "ok\n");

  Page m = get(d.port, "/metrics");
  EXPECT_EQ(m.code, 200);
  // Entries ending in a line feed fix the value as well, such as "orvmetricd_healthy 1". Those
  // ending in a space leave it open, because the delivered count grows with each interval.
  for (const char* line : {"# TYPE orvmetricd_sink_records_delivered_total counter\n",
                           "# HELP orvmetricd_records_dropped_total ", "orvmetricd_healthy 1\n",
                           "orvmetricd_component_up{kind=\"collector\",name=\"LoadavgCollector\"} 1\n",
                           "orvmetricd_sink_records_delivered_total{sink=\"StdoutSink(out)\"} "})
    EXPECT_TRUE(contains(m.body, line)) << line << "\n" << m.body;

  EXPECT_EQ(get(d.port, "/nosuch").code, 404);
  RunResult r = d.status(cfg);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "127.0.0.1:" + std::to_string(d.port) + ": healthy\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "collector  LoadavgCollector")) << r.out;
  EXPECT_TRUE(contains(r.out, "sink       StdoutSink(out)")) << r.out;
  EXPECT_TRUE(contains(r.out, "Dropped records since start: 0\n")) << r.out;
}

// A sink that cannot deliver turns the daemon unhealthy once it has failed
// for "status_failing_after": a server that takes the connection and never
// answers, and a port where nothing listens.
TEST(StatusEndpoint, UndeliveringSinkTurnsHealthUnhealthy) {
  // Outlives the daemons of the loop, since it is declared outside it. It is the peer of the first
  // case, where the connection is accepted and the request stays without an answer.
  testsupport::RecordingServer silent;
  silent.SetNoAnswer(true);
  const int nobody = testsupport::FreePort();
  // The reason stops after "for " because the duration that follows depends on when the page is
  // read.
  struct Case {
    std::string what;
    int port;
    std::string reason;  // in /health's body
  } cases[] = {
      {"silent server", silent.port(), "sink InfluxSink(db): nothing delivered for "},
      {"missing peer", nobody, "sink InfluxSink(db): failing for "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    StatusDaemon d;
    // The 60s request timeout is longer than the 20s wait below, so with the silent server the
    // first send is still pending when health turns: nothing has failed yet, hence "nothing
    // delivered for". On the port without a listener the connection is refused at once, so sends
    // do fail, hence "failing for". The 2s threshold keeps both cases short.
    const std::string cfg = d.config(R"({"db": {"type": "influxdb", "host": "127.0.0.1", "port": ")" +
                                         std::to_string(tc.port) +
                                         R"(", "database": "db", "organization": "org", "password": "t",
                                          "flush_delay": "100ms", "http_request_timeout": "60s"}})",
                                     R"(, "status_failing_after": "2s")");
    d.start(cfg);
    Page h;
    // The daemon may well answer 200 at first, as the sink has to be failing for 2s before the
    // page turns to 503. The last page stays in h for the checks below.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          h = get(d.port, "/health");
          return h.code == 503;
        },
        20s, 100ms))
        << h.code << " " << h.body;
    EXPECT_TRUE(contains(h.body, tc.reason)) << h.body;
    EXPECT_EQ(h.body.back(), '\n');

    auto st = nlohmann::json::parse(get(d.port, "/status").body);
    EXPECT_FALSE(st["healthy"].get<bool>());
    const auto& q = st["sinks"][0]["queue"];
    // loadavg goes on producing records each second while none can leave, so the queue cannot be
    // empty here.
    EXPECT_GT(q["records_waiting"].get<uint64_t>(), 0u) << st.dump(2);
    EXPECT_GT(q["buffer_bytes"].get<uint64_t>(), 0u);
    // 64 << 20 is 67108864 bytes, the bound that applies when the sink's entry sets none, as here.
    EXPECT_EQ(q["buffer_max_bytes"].get<uint64_t>(), 64ull << 20);
    EXPECT_TRUE(contains(get(d.port, "/metrics").body, "orvmetricd_healthy 0\n"));

    // Exit code 1 also stands for a daemon that cannot be reached. The output tells the two apart:
    // here the report is on standard output, while an unreachable daemon leaves that empty and
    // puts the message on standard error.
    RunResult r = d.status(cfg);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.out, ": UNHEALTHY\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  " + tc.reason)) << r.out;
    EXPECT_TRUE(contains(r.out, "sink       InfluxSink(db)")) << r.out;
  }
  // Both daemons have ended by now, as each StatusDaemon is destroyed at the end of its loop pass.
  silent.Release();
}

// start() is left out on purpose: the configuration is valid and names an address, but nobody
// listens there.
TEST(StatusEndpoint, StatusCommandWithoutDaemonOrAddress) {
  StatusDaemon d;
  const std::string cfg = d.config(d.stdoutSinks());
  RunResult r = d.status(cfg);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "orvmetricd -status: the daemon is not reachable at 127.0.0.1:" +
                                  std::to_string(d.port)))
      << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;

  // This file has no status_address, so there is nothing to ask. The message must say that, rather
  // than report a daemon that is down.
  testsupport::WriteFile(d.dir.file("plain.json"), R"({"interval": "1s"})");
  r = d.status(d.dir.file("plain.json"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "sets no \"status_address\": the daemon serves no status")) << r.err;
}

// A wrong or taken address ends the start with the reason.
TEST(StatusEndpoint, BadOrTakenAddressFailsStartUp) {
  StatusDaemon d;
  testsupport::TestProcess holder;
  // The first address is a port without a host; the second has both, but 99999 is above 65535, the
  // highest TCP port.
  struct Case {
    std::string address;
    std::string message;
  } cases[] = {
      {"9131", "Configuration value 'status_address' must be host:port, not \"9131\""},
      {"127.0.0.1:99999", "Configuration value 'status_address' must be host:port"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.address);
    // Written anew in each pass, because the replacement below looks for the valid address and the
    // pass before has overwritten it. Without a match find() gives npos and replace() throws.
    std::string cfg = d.config(d.stdoutSinks());
    std::string text = testsupport::ReadFile(cfg);
    text.replace(text.find("127.0.0.1:" + std::to_string(d.port)), ("127.0.0.1:" + std::to_string(d.port)).size(),
                 tc.address);
    testsupport::WriteFile(cfg, text);
    // Run() and not start(): the process has to end by itself with its reason, and never opens the
    // status port.
    RunResult r = testsupport::Run({ORV_BINARY, "-config", cfg}, 20s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, tc.message)) << r.err;
  }
  // The port is taken by a first daemon: the second one refuses to start.
  const std::string cfg = d.config(d.stdoutSinks());
  // The configuration was written once more just above, since the loop left a bad address in it.
  // Both daemons use this one file, so the second asks for the port the first one holds.
  d.start(cfg);
  RunResult r = testsupport::Run({ORV_BINARY, "-config", cfg}, 20s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "status_address 127.0.0.1:" + std::to_string(d.port) + ": Address already in use"))
      << r.err;
}

// A Prometheus server scrapes the endpoint and its query API returns the
// daemon's figures.
TEST(StatusEndpoint, PrometheusScrapesTheDaemon) {
  StatusDaemon d;
  d.start(d.config(d.stdoutSinks()));
  // A directory of its own, because Prometheus and the daemon both log to files named out.log and
  // err.log.
  testsupport::TempDir pdir;
  const int pport = testsupport::FreePort();
  // The job name becomes the "job" label of each scraped series, which the checks below look for.
  // Scraping each second instead of at Prometheus's default of one minute lets a sample arrive
  // within the 30s wait.
  testsupport::WriteFile(pdir.file("p.yml"), "scrape_configs: [{job_name: orv, scrape_interval: 1s, "
                                             "static_configs: [{targets: [\"127.0.0.1:" +
                                                 std::to_string(d.port) + "\"]}]}]\n");
  testsupport::TestProcess prom;
  ASSERT_TRUE(prom.Start({"prometheus", "--config.file=" + pdir.file("p.yml"),
                          "--storage.tsdb.path=" + pdir.file("data"),
                          "--web.listen-address=127.0.0.1:" + std::to_string(pport)},
                         pdir.file("out.log"), pdir.file("err.log")));
  // Prometheus answers /-/ready with 200 once it can serve queries. Until it listens, get()
  // returns code 0 and the wait goes on.
  ASSERT_TRUE(testsupport::WaitFor([&] { return get(pport, "/-/ready").code == 200; }, 30s, 100ms))
      << testsupport::ReadFile(pdir.file("err.log"));
  // An instant query. A failed request or a status other than 200 gives a null value instead of an
  // exception, so a caller that polls checks is_object() first.
  auto query = [&](const std::string& q) {
    httplib::Client c("127.0.0.1", pport);
    auto r = c.Get("/api/v1/query", httplib::Params{{"query", q}}, httplib::Headers{});
    return r && r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json();
  };
  nlohmann::json res;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        res = query("orvmetricd_sink_records_delivered_total{sink=\"StdoutSink(out)\"}");
        // Each result's "value" is a pair of time stamp and sample, with the sample as a string:
        // hence [1], the std::stod here and the comparison with "1" further down. The result stays
        // empty until the first scrape is stored.
        return res.is_object() && !res["data"]["result"].empty() &&
               std::stod(res["data"]["result"][0]["value"][1].get<std::string>()) > 0;
      },
      30s, 200ms))
      << res.dump();
  EXPECT_EQ(res["data"]["result"][0]["metric"]["job"], "orv");
  // Needs no wait of its own: this gauge is on the same page as the counter found above, so the
  // same scrape brought it.
  res = query("orvmetricd_healthy");
  ASSERT_FALSE(res["data"]["result"].empty()) << res.dump();
  EXPECT_EQ(res["data"]["result"][0]["value"][1], "1");
  // Prometheus writes "up" itself for each target, 1 when the last scrape succeeded. It shows that
  // the page as a whole could be parsed.
  res = query("up{job=\"orv\"}");
  ASSERT_FALSE(res["data"]["result"].empty());
  EXPECT_EQ(res["data"]["result"][0]["value"][1], "1");
  prom.Stop();
}

// With credentials in the central file every page asks for them, in the
// HTTP receiver's forms (basic, a token; each secret also from a file);
// orvmetricd -status reads them from the same file. The secrets never
// reach the log.
TEST(StatusEndpoint, CredentialsGuardEveryPage) {
  // The right and the wrong value have the same length and differ in the last character, so a
  // comparison of the length or of a prefix would let the wrong one through and fail the test.
  const std::string basicRight = "Basic " + std::string("YWRtaW46czNjcmV0");  // admin:s3cret
  const std::string basicWrong = "Basic " + std::string("YWRtaW46czNjcmV1");  // admin:s3creu
  struct Case {
    std::string what;
    std::string keys;  // added to the central file; {dir} is the test's directory
    std::string right;
    // An empty entry makes get() send no header. The others cover a value that does not decode, a
    // token one character longer or shorter or with another ending, a missing scheme, and the
    // right secret under the wrong scheme.
    std::vector<std::string> wrong;
  } cases[] = {
      {"basic, password from a file",
       R"(, "status_username": "admin", "status_password_file": "{dir}/pw")", basicRight,
       {"", basicWrong, "Bearer s3cret", "Basic !!!"}},
      {"token", R"(, "status_token": "tok-123")", "Bearer tok-123", {"", "Bearer tok-124", "Token tok-12", basicRight}},
      {"token from a file, Token form", R"(, "status_token_file": "{dir}/tok")", "Token tok-123",
       {"", "Bearer tok-1234", "tok-123"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    StatusDaemon d;
    // This file ends in a line feed and the token file does not; both have to work, so the line
    // feed must not count as part of the password.
    testsupport::WriteFile(d.dir.file("pw"), "s3cret\n", 0600);
    testsupport::WriteFile(d.dir.file("tok"), "tok-123", 0600);
    // A copy, since the table is const. The 5 is the length of "{dir}"; one replacement is enough
    // because no case has the placeholder twice, and the plain token case has none.
    std::string keys = tc.keys;
    if (size_t at = keys.find("{dir}"); at != std::string::npos) keys.replace(at, 5, d.dir.path());
    const std::string cfg = d.config(d.stdoutSinks(), keys);
    d.start(cfg);
    for (const char* path : {"/health", "/status", "/metrics"}) {
      EXPECT_EQ(get(d.port, path, tc.right).code, 200) << path;
      for (const auto& w : tc.wrong) EXPECT_EQ(get(d.port, path, w).code, 401) << path << " with " << w;
    }
    // Given the daemon's own file, the command finds the credentials there, in the password or
    // token file too where the case names one.
    RunResult r = d.status(cfg);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, ": healthy\n")) << r.out;
    // The same address without the credentials: refused, and told so.
    testsupport::WriteFile(d.dir.file("open.json"),
                           R"({"interval": "1s", "status_address": "127.0.0.1:)" + std::to_string(d.port) + "\"}");
    // The daemon is still running, so the failure must be reported as refused credentials and not
    // as an unreachable daemon.
    r = d.status(d.dir.file("open.json"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "refused the credentials")) << r.err;
    // Stopped before the logs are read, so that what it writes while shutting down is searched as
    // well.
    d.proc.Stop();
    const std::string log = testsupport::ReadFile(d.dir.file("err.log")) + testsupport::ReadFile(d.dir.file("out.log"));
    // A search for parts of the text also finds a wrong attempt that contains the secret, such as
    // the longer token of the third case.
    EXPECT_FALSE(contains(log, "s3cret")) << log;
    EXPECT_FALSE(contains(log, "tok-123")) << log;
  }
}

// Each component's records in and out: a collector's reads, a receiver's
// posts taken and forwarded, a sink's records and its last send (time,
// duration, outcome) from the delivery engine.
TEST(StatusEndpoint, CountsRecordsOfEveryComponent) {
  // Declared before the daemon and so destroyed after it: the sink has its server until the daemon
  // has stopped. 204 is InfluxDB's answer to a successful write.
  testsupport::RecordingServer db;
  db.SetPostStatus(204);
  StatusDaemon d;
  const int rport = testsupport::FreePort();
  // config() does not write this file; the "receivers" key passed in extra below is what points
  // the daemon to it.
  testsupport::WriteFile(d.dir.file("receivers.json"),
                         R"({"in": {"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(rport) + R"("}})");
  const std::string cfg =
      d.config(R"({"db": {"type": "influxdb", "host": "127.0.0.1", "port": ")" + std::to_string(db.port()) +
                   R"(", "database": "db", "organization": "org", "password": "t", "flush_delay": "100ms"}})",
               R"(, "receivers": ")" + d.dir.file("receivers.json") + "\"");
  d.start(cfg);
  // start() waited for the status port alone; the receiver listens on another one.
  ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::TcpOpen(rport); }, 10s));
  constexpr int kPosted = 50;
  std::string body;
  // One line per record, so 50 lines count as 50 records. The nine zeros turn seconds into
  // nanoseconds: record 49 gets 1700000049000000000, and the time stamps lie one second apart.
  for (int i = 0; i < kPosted; ++i) body += "posted,host=n1 value=" + std::to_string(i) + " " + std::to_string(1700000000 + i) + "000000000\n";
  httplib::Client c("127.0.0.1", rport);
  auto res = c.Post("/", body, "text/plain");
  ASSERT_TRUE(res);
  ASSERT_LT(res->status, 300);
  nlohmann::json st;
  // The receiver forwards exactly 50 records, so a sink count above 50 means that at least one
  // loadavg record was delivered too. That is why the collector's count can be checked below
  // without another wait. last_send has to be an object before its fields are read.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        Page p = get(d.port, "/status");
        if (p.code != 200) return false;
        st = nlohmann::json::parse(p.body);
        const auto& s = st["sinks"][0];
        return !st["receivers"].empty() && st["receivers"][0]["records_out"] == kPosted && s["last_send"].is_object() &&
               s["records_out"].get<uint64_t>() > static_cast<uint64_t>(kPosted);
      },
      20s, 100ms))
      << st.dump(2);
  const auto& rcv = st["receivers"][0];
  EXPECT_EQ(rcv["name"], "HttpReceiver(in)");
  EXPECT_EQ(rcv["records_in"], kPosted);
  const auto& col = st["collectors"][0];
  EXPECT_GT(col["records_out"].get<uint64_t>(), 0u);
  // A collector reads its values itself and takes no records from outside, so the key is absent
  // rather than 0.
  EXPECT_FALSE(col.contains("records_in"));
  const auto& snk = st["sinks"][0];
  EXPECT_EQ(snk["last_send"]["result"], "delivered");
  EXPECT_TRUE(snk["last_send"]["time"].is_string());
  // Just the sign is checked, as the time a local send takes depends on the machine.
  EXPECT_GE(snk["last_send"]["duration_seconds"].get<double>(), 0.0);
  EXPECT_TRUE(snk["last_delivery"]["time"].is_string());

  const std::string m = get(d.port, "/metrics").body;
  // The receiver's two counts are final, so their lines are matched whole. The collector's count
  // and the send duration vary and stay open. The closing 1 of the time stamp line is the first
  // digit of the current Unix time in seconds.
  for (const std::string line :
       {"orvmetricd_receiver_records_received_total{receiver=\"HttpReceiver(in)\"} 50\n",
        "orvmetricd_receiver_records_forwarded_total{receiver=\"HttpReceiver(in)\"} 50\n",
        "orvmetricd_collector_records_total{collector=\"LoadavgCollector\"} ",
        "orvmetricd_sink_last_send_duration_seconds{sink=\"InfluxSink(db)\"} ",
        "orvmetricd_sink_last_send_timestamp_seconds{sink=\"InfluxSink(db)\"} 1"})
    EXPECT_TRUE(contains(m, line)) << line << "\n" << m;
  RunResult r = d.status(cfg);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "receiver   HttpReceiver(in)")) << r.out;
}

// With "status_expose_series", /metrics also carries the latest value of
// every series forwarded, under the mapping's names and labels: a real
// Prometheus scraping the daemon reads the values posted to it (each value
// kind, names and tags with characters Prometheus does not take), and a
// series whose records stop leaves the page after five intervals.
TEST(StatusEndpoint, PrometheusScrapesEverySeries) {
  StatusDaemon d;
  const int rport = testsupport::FreePort();
  testsupport::WriteFile(d.dir.file("receivers.json"),
                         R"({"in": {"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(rport) + R"("}})");
  const std::string cfg = d.config(d.stdoutSinks(), R"(, "status_expose_series": true, "receivers": ")" +
                                                       d.dir.file("receivers.json") + "\"");
  d.start(cfg);
  ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::TcpOpen(rport); }, 10s));
  // One line protocol value of each kind: float, integer (10i), unsigned (20u), boolean and
  // string. "gone" has to stay the last line, because the poster drops it by cutting the text
  // there. Without time stamps, the same text can be posted again and again as fresh records.
  const std::string body =
      "odd.name-x,host=n1,dev-id=a value=1.5\n"
      "mem,host=n1 used=10i,big=20u,ok=true,state=\"fine\"\n"
      "gone,host=n1 value=-7\n";
  std::atomic<bool> posting{true}, withGone{true};
  // Posting each 300ms keeps the series well inside the five intervals of 1s after which they
  // would leave the page. Clearing withGone stops one series while the rest goes on.
  std::thread poster([&] {
    httplib::Client c("127.0.0.1", rport);
    while (posting) {
      std::string b = body;
      // Cuts from "gone," to the end, on the copy; the original text stays whole.
      if (!withGone) b.resize(b.find("gone,"));
      c.Post("/", b, "text/plain");
      std::this_thread::sleep_for(300ms);
    }
  });
  // Destroying a std::thread that is still joinable calls std::terminate, so this guard ends and
  // joins the poster on each way out, a failed ASSERT included. Declared after the thread and the
  // flags it refers to, it is destroyed before them.
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Stop() {
      flag = false;
      if (t.joinable()) t.join();
    }
  } stopPoster{posting, poster};

  std::string m;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        m = get(d.port, "/metrics").body;
        // The leading line feed ties the match to the start of a line, so a longer name ending in
        // mem_ok would not do.
        return contains(m, "\nmem_ok{host=\"n1\"} 1\n");
      },
      10s, 100ms))
      << m;
  // Dots and dashes become underscores, in names and labels alike, and labels are sorted: dev_id
  // comes before host though it was posted second. A field called "value" adds nothing to the
  // name, while "used" gives mem_used. The boolean true reads as 1.
  for (const char* line : {"# TYPE odd_name_x gauge\nodd_name_x{dev_id=\"a\",host=\"n1\"} 1.5\n",
                           "mem_used{host=\"n1\"} 10\n", "mem_big{host=\"n1\"} 20\n", "# TYPE gone gauge\n",
                           "gone{host=\"n1\"} -7\n", "orvmetricd_series_clashes_total 0\n"})
    EXPECT_TRUE(contains(m, line)) << line << "\n" << m;
  // A string has no number to show, so the "state" field must leave no line behind.
  EXPECT_FALSE(contains(m, "state")) << m;
  auto st = nlohmann::json::parse(get(d.port, "/status").body);
  // The posts give five series: odd_name_x, mem_used, mem_big, mem_ok and gone. It is a lower
  // bound because loadavg's records are forwarded too.
  EXPECT_GE(st["series"]["exposed"].get<uint64_t>(), 5u) << st.dump(2);
  // The bound that applies when the configuration sets no status_series_max.
  EXPECT_EQ(st["series"]["max"], 100000);
  EXPECT_EQ(st["series"]["clashes"], 0);
  RunResult r = d.status(cfg);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Series on /metrics: ")) << r.out;
  EXPECT_TRUE(contains(r.out, " of at most 100000 (0 samples dropped at the bound, 0 clashes, 0 refused)\n")) << r.out;

  testsupport::TempDir pdir;
  const int pport = testsupport::FreePort();
  testsupport::WriteFile(pdir.file("p.yml"), "scrape_configs: [{job_name: node, scrape_interval: 1s, "
                                             "static_configs: [{targets: [\"127.0.0.1:" +
                                                 std::to_string(d.port) + "\"]}]}]\n");
  testsupport::TestProcess prom;
  ASSERT_TRUE(prom.Start({"prometheus", "--config.file=" + pdir.file("p.yml"),
                          "--storage.tsdb.path=" + pdir.file("data"),
                          "--web.listen-address=127.0.0.1:" + std::to_string(pport)},
                         pdir.file("out.log"), pdir.file("err.log")));
  ASSERT_TRUE(testsupport::WaitFor([&] { return get(pport, "/-/ready").code == 200; }, 30s, 100ms))
      << testsupport::ReadFile(pdir.file("err.log"));
  auto query = [&](const std::string& q) {
    httplib::Client c("127.0.0.1", pport);
    auto r = c.Get("/api/v1/query", httplib::Params{{"query", q}}, httplib::Headers{});
    return r && r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json();
  };
  struct Want {
    std::string query, value;
  } wants[] = {
      {"odd_name_x{dev_id=\"a\",host=\"n1\"}", "1.5"},
      {"mem_used{host=\"n1\"}", "10"},
      {"mem_big{host=\"n1\"}", "20"},
      {"mem_ok{host=\"n1\"}", "1"},
      {"gone{host=\"n1\"}", "-7"},
  };
  // Each query has its own wait, and the value is compared as text, since Prometheus returns
  // samples as strings.
  for (const auto& w : wants) {
    SCOPED_TRACE(w.query);
    nlohmann::json res;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          res = query(w.query);
          return res.is_object() && !res["data"]["result"].empty();
        },
        30s, 200ms))
        << res.dump() << testsupport::ReadFile(pdir.file("err.log"));
    EXPECT_EQ(res["data"]["result"][0]["value"][1], w.value);
    EXPECT_EQ(res["data"]["result"][0]["metric"]["job"], "node");
  }
  // The scrape as a whole was taken: no sample refused.
  nlohmann::json res = query("scrape_samples_scraped{job=\"node\"}");
  ASSERT_FALSE(res["data"]["result"].empty()) << res.dump();
  // The five posted series alone would give 5; the daemon's own figures are on the same page, so
  // the count must be higher.
  EXPECT_GT(std::stod(res["data"]["result"][0]["value"][1].get<std::string>()), 5.0);

  // "gone" stops; after five intervals (1 s here) it is off the page, the
  // others stay.
  withGone = false;
  // The series has to leave about 5s after its last record; 20s leaves room for a slow machine.
  // The brace in "gone{" limits the match to sample lines, and the TYPE line is checked separately
  // below.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        m = get(d.port, "/metrics").body;
        return !contains(m, "gone{");
      },
      20s, 200ms))
      << m;
  EXPECT_TRUE(contains(m, "mem_used{host=\"n1\"} 10\n")) << m;
  EXPECT_FALSE(contains(m, "# TYPE gone gauge")) << m;
  // Exactly one, as "gone" had a single set of labels and the other series kept getting records.
  EXPECT_TRUE(contains(m, "orvmetricd_series_expired_total 1\n")) << m;
  prom.Stop();
}

// Wrong status keys stop the start-up and fail -check with their reason.
TEST(StatusEndpoint, BadStatusKeysAreReported) {
  // Covers a user name and a password each without the other, a token given in two ways, a bound
  // below its minimum, and a string where a boolean belongs. For the last one the key's name in
  // the message is enough.
  struct Case {
    std::string keys, message;
  } cases[] = {
      {R"(, "status_username": "admin")", "Configuration value 'status_username' requires 'status_password'"},
      {R"(, "status_password": "pw")", "Configuration value 'status_password' requires 'status_username'"},
      {R"(, "status_token": "t", "status_token_file": "/nonexistent")",
       "\"status_token\" and \"status_token_file\" are both set"},
      {R"(, "status_series_max": 0)", "Configuration value 'status_series_max' must be at least 1, not 0"},
      {R"(, "status_expose_series": "yes")", "status_expose_series"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.keys);
    StatusDaemon d;
    const std::string cfg = d.config(d.stdoutSinks(), tc.keys);
    // The daemon has to end by itself, so it is run to its end and the status port is not waited
    // for.
    RunResult r = testsupport::Run({ORV_BINARY, "-config", cfg}, 20s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, tc.message)) << r.err;
    // -check must find the same mistake without starting the daemon. Its reason may come on either
    // stream, so both are searched, while the start above has to use standard error.
    r = testsupport::Run({ORV_BINARY, "-check", "-config", cfg}, 20s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.out + r.err, tc.message)) << r.out << r.err;
  }
}
