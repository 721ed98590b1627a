// Both Ganglia sinks against a real gmond on loopback (its XML read back
// over its TCP port), and the daemon surviving a gmond configuration file
// that libganglia cannot read.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "sinks/gangliaSink.h"
#include "sinks/libgangliaSink.h"
#include "support/harness.h"
#include "support/testProcess.h"

namespace {

using namespace std::chrono_literals;

// gmond on 127.0.0.1 only: its one UDP send channel goes to its own
// receive channel. Never the packaged configuration, which sends to a
// multicast group.
class Gmond {
 public:
  // The ports are chosen and the file is written here, before gmond runs, so conf() can be handed
  // to a sink at once. The same file serves both ends: gmond receives on the UDP port that a sink
  // reading the file sends to. allow_extra_data has to stay on, because the GROUP and CLUSTER
  // values checked below reach the XML as extra elements.
  explicit Gmond(const testsupport::TempDir& dir) : dir_(dir), udp_(testsupport::FreePort(true)), tcp_(testsupport::FreePort()) {
    conf_ = dir.file("gmond.conf");
    testsupport::WriteFile(
        conf_,
        "globals { daemonize = no  setuid = no  user = root  debug_level = 0  max_udp_msg_len = 1472  mute = no  "
        "deaf = no\n  allow_extra_data = yes  host_dmax = 0  host_tmax = 20  cleanup_threshold = 300  gexec = no  "
        "send_metadata_interval = 0 }\n"
        "cluster { name = \"testcluster\"  owner = \"unspecified\"  latlong = \"unspecified\"  url = \"unspecified\" }\n"
        "host { location = \"unspecified\" }\n"
        "udp_send_channel { host = 127.0.0.1  port = " + std::to_string(udp_) + "  ttl = 1 }\n"
        "udp_recv_channel { bind = 127.0.0.1  port = " + std::to_string(udp_) + " }\n"
        "tcp_accept_channel { bind = 127.0.0.1  port = " + std::to_string(tcp_) + " }\n");
  }
  // With -f gmond stays in the foreground and so remains the process that proc_ started. Success
  // means the TCP port accepts connections, which Xml() depends on; after 5 s without that the
  // result is false.
  bool Start() {
    if (!proc_.Start({"/usr/sbin/gmond", "-c", conf_, "-f", "-p", dir_.file("gmond.pid")}, dir_.file("gmond.log"),
                     dir_.file("gmond.log")))
      return false;
    return testsupport::WaitFor([&] { return testsupport::TcpOpen(tcp_); }, 5s, 20ms);
  }
  const std::string& conf() const { return conf_; }

  // The whole XML that gmond writes to a connection on its TCP port.
  std::string Xml() {
    // gmond sends its XML without being asked and then closes the connection, so there is no
    // request to write and end of file marks the end of the report.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    // A read that gets nothing for 2 s fails and ends the loop below, so a stalled gmond cannot
    // hang the test. What had arrived by then is still returned.
    struct timeval tv = {2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(tcp_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    // A refused connection leaves the text empty. That parses to no metrics, so WaitForMetrics
    // simply polls again.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  // attr holds the attributes of the METRIC tag itself, such as TYPE and VAL; extra maps the NAME
  // of each EXTRA_ELEMENT inside it to its VAL.
  struct Metric {
    std::map<std::string, std::string> attr, extra;
  };
  // The metrics gmond reports, polled until every name is there.
  std::map<std::string, Metric> WaitForMetrics(const std::vector<std::string>& names) {
    // Each poll replaces the whole map, and the outcome of WaitFor is not passed on. After 5 s the
    // caller gets the last report even if names are missing, so it must check with count() before
    // using an entry.
    std::map<std::string, Metric> got;
    testsupport::WaitFor(
        [&] {
          got = parse(Xml());
          for (const auto& n : names)
            if (!got.count(n)) return false;
          return true;
        },
        5s, 50ms);
    return got;
  }

 private:
  static std::map<std::string, Metric> parse(const std::string& xml) {
    std::map<std::string, Metric> out;
    // The body is matched lazily so that it stops at the nearest closing tag instead of swallowing
    // the metrics that follow. [\s\S] is used because a dot does not match a newline in RE2. The
    // patterns are static, so repeated polls do not compile them again.
    static const RE2 metric(R"(<METRIC ([^>]*)>([\s\S]*?)</METRIC>)");
    // The re delimiter is needed here and in the next pattern: both contain a parenthesis followed
    // by a quote, which would end a plain raw string early.
    static const RE2 attr(R"re((\w+)="([^"]*)")re");
    static const RE2 extra(R"re(<EXTRA_ELEMENT NAME="([^"]*)" VAL="([^"]*)"/>)re");
    re2::StringPiece rest(xml);
    std::string a, body, k, v;
    while (RE2::FindAndConsume(&rest, metric, &a, &body)) {
      Metric m;
      // Each successful match moves s past the text it consumed, which is what ends these loops.
      // The pieces only point into a and body, so those strings must not change until both loops
      // are done.
      for (re2::StringPiece s(a); RE2::FindAndConsume(&s, attr, &k, &v);) m.attr[k] = v;
      for (re2::StringPiece s(body); RE2::FindAndConsume(&s, extra, &k, &v);) m.extra[k] = v;
      // Metrics are keyed by name alone; if a name occurs twice in the XML, the later one replaces
      // the earlier.
      out[m.attr["NAME"]] = m;
    }
    return out;
  }

  // Only a reference is kept, so the TempDir must outlive this object. The tests declare it first
  // for that reason.
  const testsupport::TempDir& dir_;
  int udp_, tcp_;
  std::string conf_;
  testsupport::TestProcess proc_;
};

// The C++ type of v decides the Ganglia type of a record without a table row, which is why callers
// spell out int64_t or uint64_t: int64_t(-12) is reported as int32 and uint64_t(3) as uint32.
orvmetric::OrvMetricPtr rec(const std::string& name, orvmetric::FieldValue v, orvmetric::TagMap tags = {},
                            orvmetric::MetaMap meta = {}) {
  auto m = std::make_shared<orvmetric::OrvMetric>(name, std::move(tags), std::move(meta), orvmetric::FieldMap{},
                                                  orvcore::FromUnixNano(1));
  m->AddField("value", std::move(v));
  return m;
}

TEST(GangliaPeer, WhatGmondReportsForRecordsOfEachSink) {
  testsupport::TempDir dir;
  Gmond gmond(dir);
  ASSERT_TRUE(gmond.Start());
  struct Case {
    std::string type, prefix;
    bool typed;  // "add_type_to_name"
  } cases[] = {{"ganglia", "gm", false}, {"libganglia", "lg", true}};
  // The prefixes gm and lg keep the two rounds apart, since both sinks report to the same running
  // gmond and metrics of the first round may still be listed in the second. Only bytes_in goes
  // without a prefix, and only the first round uses it.
  for (const auto& c : cases) {
    std::string cfg = c.type == "ganglia"
                          ? R"({"type": "ganglia", "add_units": true, "add_ganglia_group": true, "cluster_name": "c1",
                                "gmetric_config": ")" + gmond.conf() + R"("})"
                          : R"({"type": "libganglia", "add_ganglia_group": true, "cluster_name": "c1",
                                "add_type_to_name": true, "gmond_config": ")" + gmond.conf() + R"("})";
    auto [s, err] = c.type == "ganglia" ? sinks::GangliaSink::New(c.prefix, cfg) : sinks::LibgangliaSink::New(c.prefix, cfg);
    ASSERT_FALSE(err) << c.type << ": " << err.message();
    const std::string p = c.prefix;
    // A record from the built-in table (by its old name), records typed by
    // their value, and one whose name carries its type id.
    ASSERT_FALSE(s->Write(rec(p + "_renamed", 1234.5, {}, {{"oldname", "net_bytes_in"}})));
    ASSERT_FALSE(s->Write(rec(p + "_temp", 41.5, {}, {{"group", "Temperature"}, {"unit", "degC"}})));
    ASSERT_FALSE(s->Write(rec(p + "_count", int64_t(-12))));
    ASSERT_FALSE(s->Write(rec(p + "_state", std::string("up and running"))));
    ASSERT_FALSE(s->Write(rec(p + "_load", uint64_t(3), {{"type", "cpu"}, {"type-id", "7"}})));
    // What gmond refuses reaches the caller as the sink's error.
    orvcore::Error bad = s->Write(rec(p + "_flag", true));
    // A bool has no Ganglia type, so this write has to fail. The name is left out of the wait
    // below, which would otherwise run into its timeout, and is checked as absent at the end of
    // the round.
    EXPECT_TRUE(bad) << c.type;
    s->Close();

    // With "add_type_to_name" the record's own name is used, not renamed.
    const std::string renamed = c.typed ? p + "_renamed" : "bytes_in";
    // The name lg_load does not contain the type "cpu", so type and id are put in front:
    // cpu7_lg_load. Without the option the tags leave the name alone.
    const std::string load = c.typed ? "cpu7_" + p + "_load" : p + "_load";
    auto got = gmond.WaitForMetrics({renamed, p + "_temp", p + "_count", p + "_state", load});
    struct Want {
      std::string name, type, units, slope, tmax, group;
      double value;
    } wants[] = {
        {renamed, "float", "bytes/sec", "both", "300", "network", 1234.5},
        {p + "_temp", "double", "degC", "both", "300", "Temperature", 41.5},
        {p + "_count", "int32", "", "both", "300", "", -12},
        {load, "uint32", "", "both", "300", "", 3},
    };
    for (const auto& w : wants) {
      // This check must come before got[w.name], because operator[] would insert an empty metric
      // and hide that the name is missing.
      ASSERT_TRUE(got.count(w.name)) << c.type << " " << w.name << "\n" << gmond.Xml();
      auto& m = got[w.name];
      EXPECT_EQ(m.attr["TYPE"], w.type) << c.type << " " << w.name;
      EXPECT_EQ(m.attr["UNITS"], w.units) << c.type << " " << w.name;
      EXPECT_EQ(m.attr["SLOPE"], w.slope) << c.type << " " << w.name;
      EXPECT_EQ(m.attr["TMAX"], w.tmax) << c.type << " " << w.name;
      // Values are compared as numbers, since the text may carry a different count of decimals.
      // The string metric is checked separately after the loop because stod would throw on it.
      EXPECT_DOUBLE_EQ(std::stod(m.attr["VAL"]), w.value) << c.type << " " << w.name;
      // A missing extra element reads as an empty string, so records without a group pass whether
      // gmond lists an empty GROUP or none.
      EXPECT_EQ(m.extra["GROUP"], w.group) << c.type << " " << w.name;
      EXPECT_EQ(m.extra["CLUSTER"], "c1") << c.type << " " << w.name;
    }
    EXPECT_EQ(got[p + "_state"].attr["TYPE"], "string");
    EXPECT_EQ(got[p + "_state"].attr["VAL"], "up and running");
    EXPECT_FALSE(got.count(p + "_flag")) << c.type;
  }
}

TEST(GangliaPeer, BadGmondConfigurationLeavesTheDaemonRunning) {
  testsupport::TempDir dir;
  Gmond gmond(dir);
  ASSERT_TRUE(gmond.Start());
  // The first line is valid and the second opens a section gmond's format does not know, so
  // reading fails partway through the file.
  testsupport::WriteFile(dir.file("bad.conf"), "globals { daemonize = no }\nno_such_section { x = 1 }\n");
  testsupport::WriteFile(dir.file("collectors.json"), R"({"loadavg": {}})");
  testsupport::WriteFile(dir.file("router.json"), "{}");
  // Both entries have the same type, so the good one also shows that a failed initialization does
  // not spoil libganglia for the next sink in the process.
  testsupport::WriteFile(dir.file("sinks.json"),
                         R"({"bad": {"type": "libganglia", "gmond_config": ")" + dir.file("bad.conf") + R"("},
                             "good": {"type": "libganglia", "gmond_config": ")" + gmond.conf() + R"("}})");
  testsupport::WriteFile(dir.file("config.json"), R"({"interval": "1s", "collectors": ")" + dir.file("collectors.json") +
                                                      R"(", "router": ")" + dir.file("router.json") +
                                                      R"(", "sinks": ")" + dir.file("sinks.json") + R"("})");
  testsupport::TestProcess p;
  ASSERT_TRUE(p.Start({ORV_BINARY, "-config", dir.file("config.json"), "-log", dir.file("daemon.log")},
                      dir.file("out"), dir.file("err")));
  // load_one comes from the loadavg collector through the good sink. Its arrival shows that the
  // daemon got past the bad entry and is delivering, so the log can be read for the SKIP line
  // afterwards.
  auto got = gmond.WaitForMetrics({"load_one"});
  ASSERT_TRUE(got.count("load_one")) << testsupport::ReadFile(dir.file("daemon.log"));
  // 70 is the value in the built-in row for load_one; a record without a row would show 300.
  EXPECT_EQ(got["load_one"].attr["TMAX"], "70");
  EXPECT_TRUE(p.Running());
  std::string log = testsupport::ReadFile(dir.file("daemon.log"));
  EXPECT_NE(log.find("SKIP bad initialization failed: libganglia cannot read " + dir.file("bad.conf")),
            std::string::npos)
      << log;
  p.Signal(SIGTERM);
  auto st = p.Wait(10s);
  // Wait gives no value on timeout, so this must stop the test before st is dereferenced.
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(testsupport::ExitCode(*st), 0);
}

}  // namespace
