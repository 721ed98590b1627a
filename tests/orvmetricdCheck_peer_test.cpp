// The configuration check and the version option through the binary: what an
// administrator runs before rolling a configuration out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkg/orvCore/compilerWarnings.h"
#include "support/recordingServer.h"
#include "support/testProcess.h"

using namespace std::chrono_literals;
using testsupport::RunResult;

namespace {

// Each test builds a configuration as text, writes it to a directory of its own, runs the binary
// with -check on it and reads the exit code and the report. Files holds the text of each
// configuration file with defaults that pass, so a test replaces just the part it wants broken
// before write() puts the set on disk. check() takes the path that write() returns, so changes
// made to the fields after write() have no effect on that run. Faults are matched by the full path
// of the file they belong to, which the tests rebuild with dir.file().
struct Files {
  testsupport::TempDir dir;
  std::string collectors = "{}";
  std::string router = "{}";
  std::string sinks;
  std::string receivers;  // empty: the central file names none
  std::string central;    // empty: a valid one naming the files above

  // Built in the constructor because the text holds a path inside dir. No sink writes to
  // records.lp during a check, so its absence afterwards shows that the sink was not opened.
  Files() { sinks = R"({"out": {"type": "stdout", "output_file": ")" + dir.file("records.lp") + R"("}})"; }

  // Writes the set and returns the path of the central file. The collectors, router and sinks
  // files are written even when a test supplies its own central text, so that text may name them.
  std::string write() {
    testsupport::WriteFile(dir.file("collectors.json"), collectors);
    testsupport::WriteFile(dir.file("router.json"), router);
    testsupport::WriteFile(dir.file("sinks.json"), sinks);
    std::string c = central;
    // A central text set by the test is written as it stands. The receivers text is then not
    // written at all, so a test that needs both has to write and name the receivers file itself.
    if (c.empty()) {
      // The object is left open here, without its closing brace, so that the receivers entry can
      // still be appended.
      c = R"({"interval": "10s", "collectors": ")" + dir.file("collectors.json") + R"(", "router": ")" +
          dir.file("router.json") + R"(", "sinks": ")" + dir.file("sinks.json") + "\"";
      if (!receivers.empty()) {
        testsupport::WriteFile(dir.file("receivers.json"), receivers);
        c += R"(, "receivers": ")" + dir.file("receivers.json") + "\"";
      }
      c += "}";
    }
    testsupport::WriteFile(dir.file("config.json"), c);
    return dir.file("config.json");
  }
};

RunResult check(const std::string& config) { return testsupport::Run({ORV_BINARY, "-check", "-config", config}, 30s); }

// Counts occurrences of part, overlapping ones included, because the search resumes one character
// after the last hit: "aa" is found twice in "aaa". An empty part would count one more than the
// length of s.
size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(Check, ShippedConfigurationPasses) {
  testsupport::TempDir dir;
  ORV_GCC12_STRING_FALSE_POSITIVE_BEGIN
  std::string shipped = std::string(ORV_SOURCE_DIR) + "/config/";
  ORV_GCC12_STRING_FALSE_POSITIVE_END
  testsupport::WriteFile(dir.file("config.json"),
                         R"({"interval": "10s", "collectors": ")" + shipped + R"(collectors.json", "router": ")" +
                             shipped + R"(router.json", "sinks": ")" + shipped + R"(sinks.json"})");
  RunResult r = check(dir.file("config.json"));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("and the files it names are fine"), std::string::npos) << r.out;
  // The report goes to standard output, so a passing check leaves the error stream empty.
  EXPECT_EQ(r.err, "");
}

// One fault per file kind: exit 1, the fault named with its file, nothing
// written but the report.
TEST(Check, EachFaultNamesItsFile) {
  // A row of the table. set is a plain function pointer, so its lambdas can't capture and must
  // work on the Files they are given; file is a name relative to the directory of that Files, and
  // entry is a part of the expected report line.
  struct Case {
    std::string what;
    void (*set)(Files&);
    std::string file;
    std::string entry;
  } cases[] = {
      {"central: bad interval", [](Files& f) {
         f.central = R"({"interval": "ten", "collectors": "c", "router": "r", "sinks": "s"})";
       }, "config.json", "[Configuration value 'interval' no valid duration]"},
      {"central: unreadable", [](Files& f) { f.central = "{\"interval\": "; }, "config.json",
       "Error reading configuration file"},
      {"collectors: unknown collector", [](Files& f) { f.collectors = R"({"nosuch": {}})"; }, "collectors.json",
       "[CollectorManager] [SKIP unknown collector nosuch]"},
      {"collectors: wrong option type", [](Files& f) { f.collectors = R"({"loadavg": {"exclude_metrics": 5}})"; },
       "collectors.json", "[CollectorManager] [Collector loadavg initialization failed:"},
      {"router: not JSON", [](Files& f) { f.router = "{\"hostname_tag\": "; }, "router.json", "["},
      {"sinks: unknown type", [](Files& f) { f.sinks = R"({"out": {"type": "nosuch"}})"; }, "sinks.json",
       "[SinkManager] [SKIP out unknown sink: nosuch]"},
      {"receivers: unknown type", [](Files& f) { f.receivers = R"({"in": {"type": "nosuch"}})"; },
       "receivers.json", "nosuch"},
      // A password in an address passed the check and was logged on every poll.
      {"receivers: credentials in a Redfish endpoint", [](Files& f) {
         f.receivers = R"({"bmc": {"type": "redfish", "username": "u", "password": "p",
           "endpoint": "http://u:PW@%h", "client_config": [{"host_list": "n1"}]}})";
       }, "receivers.json", "client config number 0 has an endpoint with credentials in it"},
      {"receivers: a host list beyond its bound", [](Files& f) {
         // The range stands for 100,000,000 host names, so the list has to be refused by its size
         // and not expanded first.
         f.receivers = R"({"bmc": {"type": "redfish", "username": "u", "password": "p",
           "endpoint": "http://%h", "client_config": [{"host_list": "n[0-99999999]"}]}})";
       }, "receivers.json", "hostlist too large: n[0-99999999]"},
  };
  for (const auto& c : cases) {
    // A fresh set for each case, so that one fault can't show up in the report of the next.
    Files f;
    c.set(f);
    std::string config = f.write();
    RunResult r = check(config);
    EXPECT_EQ(r.exitCode, 1) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(f.dir.file(c.file) + ": "), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(c.entry), std::string::npos) << c.what << "\n" << r.out;
    // Matches the end of the closing count without its number, so a case passes whether its fault
    // is reported as one problem or several.
    EXPECT_NE(r.out.find(" found\n"), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_NE(::access(f.dir.file("records.lp").c_str(), F_OK), 0) << c.what << ": the check created the sink's output file";
  }
}

// Every password, token and JWT key of every sink and receiver takes its
// secret from a file too: a missing file is reported under the file key for
// each of them, and a readable one is taken.
TEST(Check, EverySecretKeyTakesAFile) {
  // The first pass leaves the secret file out and expects a fault from each entry; the second
  // creates it and expects none of them.
  for (bool present : {false, true}) {
    Files f;
    const std::string secret = f.dir.file("secret");
    // Mode 0600 keeps this first run free of the warning about files readable by others, which the
    // chmod further down provokes on purpose.
    if (present) testsupport::WriteFile(secret, "s3cret\n", 0600);
    // Makes the member that names the secret file: file("jwt") gives "jwt_file": followed by the
    // quoted path.
    auto file = [&](const char* key) { return std::string("\"") + key + "_file\": \"" + secret + "\""; };
    f.sinks = "{"
              R"("influx": {"type": "influxdb", "host": "h", "port": "1", "database": "d", "organization": "o", )" +
              file("password") + "}, " +
              R"("async": {"type": "influxasync", "host": "h", "port": "1", "database": "d", "organization": "o", )" +
              file("password") + "}, " + R"("web": {"type": "http", "url": "http://127.0.0.1:1/", )" + file("jwt") +
              "}, " + R"("bus": {"type": "nats", "host": "127.0.0.1", "port": "1", "subject": "s", "user": "u", )" +
              file("password") + "}}";
    f.receivers = "{" R"("web": {"type": "http", "port": "1", "username": "u", )" + file("password") + ", " +
                  file("token") + "}, " +
                  R"("bus": {"type": "nats", "address": "127.0.0.1", "port": "1", "subject": "s", "user": "u", )" +
                  file("password") + "}, " +
                  R"("bmc": {"type": "ipmi", "interval": "60s", "username": "u", "endpoint": "ipmi-sensors://%h", )" +
                  file("password") + R"(, "client_config": [{"host_list": "n1", )" + file("password") + "}]}, " +
                  R"("rf": {"type": "redfish", "interval": "60s", "username": "u", "endpoint": "https://%h", )" +
                  file("password") + R"(, "client_config": [{"host_list": "n1", )" + file("password") + "}]}}";
    RunResult r = check(f.write());
    if (present) {
      // Both complaints about a secret file, the missing one and the readable one, carry the key's
      // "_file" ending, so its absence rules out either.
      EXPECT_EQ(r.out.find("_file"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
      // Readable by others: taken, and a warning in the report for each use.
      ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
      // Runs on the files already written; only the mode of the secret has changed since the run
      // before.
      RunResult open = check(f.dir.file("config.json"));
      // The configuration names password_file nine times: three sinks, the web and bus receivers,
      // and bmc and rf twice each, once for the receiver and once for its client.
      EXPECT_GE(count(open.out, ": warning: secret file " + secret + " (\"password_file\") is readable by group or "
                                "others (mode 0644)"),
                8u)
          << open.out;
      EXPECT_EQ(open.out.find("s3cret"), std::string::npos) << open.out;
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << r.out;
    // Starts at "_file" so that the same text fits password_file, token_file and jwt_file.
    const std::string missing = "_file: open " + secret + ": no such file or directory";
    // One fault per entry, reported once, under the manager that left it out.
    for (const auto& [file, entry] : std::vector<std::pair<std::string, std::string>>{
             {"sinks.json", "influx"}, {"sinks.json", "async"}, {"sinks.json", "web"}, {"sinks.json", "bus"},
             {"receivers.json", "web"}, {"receivers.json", "bus"}, {"receivers.json", "bmc"},
             {"receivers.json", "rf"}}) {
      // All three parts must stand on one line. The file prefix is needed because "web" and "bus"
      // name both a sink and a receiver.
      bool found = false;
      for (const auto& l : testsupport::Lines(r.out))
        found = found || (l.rfind(f.dir.file(file) + ": ", 0) == 0 &&
                          l.find("[SKIP " + entry + " initialization failed: ") != std::string::npos &&
                          l.find(missing) != std::string::npos);
      EXPECT_TRUE(found) << file << " " << entry << "\n" << r.out;
    }
    // Seven, not nine: an entry is left out at its first fault, so bmc and rf may report one of
    // their two password files. The seven are influx, async and bus among the sinks, and web, bus,
    // bmc and rf among the receivers.
    EXPECT_GE(count(r.out, "password_file: open " + secret), 7u) << r.out;
    EXPECT_GE(count(r.out, "jwt_file: open " + secret), 1u) << r.out;
  }
}

TEST(Check, ReportsEveryFaultAtOnce) {
  Files f;
  f.collectors = R"({"nosuch": {}, "loadavg": {"exclude_metrics": 5}})";
  f.sinks = R"({"out": {"type": "nosuch"}})";
  f.receivers = R"({"in": {"type": "nosuch"}})";
  RunResult r = check(f.write());
  EXPECT_EQ(r.exitCode, 1);
  // One line for the unknown collector and one for the option of the wrong type: the first fault
  // in a file must not hide the second.
  EXPECT_EQ(count(r.out, f.dir.file("collectors.json") + ": "), 2u) << r.out;
  EXPECT_GE(count(r.out, f.dir.file("sinks.json") + ": "), 1u) << r.out;
  EXPECT_GE(count(r.out, f.dir.file("receivers.json") + ": "), 1u) << r.out;
}

// The check contacts no peer: a NATS sink whose server does not exist is
// fine as a configuration.
TEST(Check, ContactsNoPeer) {
  Files f;
  f.sinks = R"({"bus": {"type": "nats", "host": "127.0.0.1", "port": ")" + std::to_string(testsupport::FreePort()) +
            R"(", "subject": "m"}})";
  RunResult r = check(f.write());
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(Version, PrintsVersionAndCommit) {
  RunResult r = testsupport::Run({ORV_BINARY, "-version"}, 10s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.rfind("orvmetricd ", 0) == 0) << r.out;
  EXPECT_NE(r.out.find("(commit "), std::string::npos) << r.out;
}

// Every fault once, where it is, and the count counts faults: broken
// conditions of each kind of router rule, a sink that its sink and the
// manager both report, misspelt keys as notes with the key meant.
TEST(Check, FaultsOnceWithTheirPlaceAndNotesForUnknownKeys) {
  Files f;
  // Valid rules stand before some broken ones, so the index in the report is tested too:
  // drop_metrics_if[1] is the second condition. In add_tags[1] the misspelt "iff" leaves the real
  // condition empty, which gives both a fault and a note.
  f.router = R"j({"num_cache_interval": 1,
    "drop_metrics_if": ["name == 'ok'", "name =~ '^cpu_guest' &&"],
    "add_tags": [{"key": "a", "value": "1", "if": "*"}, {"key": "b", "value": "2", "iff": "true"},
                 {"key": "k", "value": "v", "if": "((("}],
    "delete_tags": [{"key": "k", "if": "name == "}],
    "interval_aggregates": [{"name": "x", "function": "sum(values", "if": "true"},
                            {"name": "y", "function": "sum(values)", "if": "true &&"}]})j";
  f.collectors = R"({"loadavg": {"exclude_metric": []}})";
  f.sinks = R"({"out": {"type": "stdout", "output_fil": ")" + f.dir.file("records.lp") + R"("}})";
  // Written by hand because the text from write() has no place for a misspelt key. The paths can
  // be used before the files exist, since write() creates them under the same names.
  f.central = R"({"interval": "10s", "collectors": ")" + f.dir.file("collectors.json") + R"(", "router": ")" +
              f.dir.file("router.json") + R"(", "sinks": ")" + f.dir.file("sinks.json") +
              R"(", "recievers": ""})";
  RunResult r = check(f.write());
  EXPECT_EQ(r.exitCode, 1) << r.out;
  const std::string router = f.dir.file("router.json") + ": ";
  // The router file's path is expected twice in a line, once as the prefix of the report and once
  // inside the router's own message.
  for (const char* place :
       {"drop_metrics_if[1] \"name =~ '^cpu_guest' &&\"", "add_tags[1] \"if\" \"\"", "add_tags[2] \"if\" \"(((\"",
        "delete_tags[0] \"if\" \"name == \"", "interval_aggregates[0] \"function\" \"sum(values\"",
        "interval_aggregates[1] \"if\" \"true &&\""})
    EXPECT_EQ(count(r.out, router + "[MetricRouter] [" + router + place + " does not compile, rule left out: "), 1u)
        << place << "\n" << r.out;
  EXPECT_EQ(count(r.out, f.dir.file("sinks.json") + ": "), 1u) << r.out;
  // An unknown key in a sink is a fault that leaves the sink out, unlike in the other files here,
  // where it is a note.
  EXPECT_NE(r.out.find("[SinkManager] [SKIP out initialization failed: json: unknown field \"output_fil\"]"),
            std::string::npos)
      << r.out;
  // The line break added to each note in the count proves that nothing follows the suggestion.
  for (const std::string& note :
       {f.dir.file("config.json") + ": note: central configuration: unknown key \"recievers\" ignored (did you mean "
                                    "\"receivers\"?)",
        router + "note: router: unknown key \"num_cache_interval\" ignored (did you mean \"num_cache_intervals\"?)",
        router + "note: add_tags[1]: unknown key \"iff\" ignored (did you mean \"if\"?)",
        f.dir.file("collectors.json") +
            ": note: collector loadavg: unknown key \"exclude_metric\" ignored (did you mean \"exclude_metrics\"?)"})
    EXPECT_EQ(count(r.out, note + "\n"), 1u) << note << "\n" << r.out;
  // Six router rules and one sink make seven; the four notes are not counted.
  EXPECT_NE(r.out.find("\n7 problems found\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// Unknown keys alone fail nothing: they are notes.
TEST(Check, UnknownKeysAloneAreNotes) {
  Files f;
  f.collectors = R"({"loadavg": {"exclude_metric": [], "completely_unrelated": 1}})";
  RunResult r = check(f.write());
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The line break right after "ignored" shows that no suggestion is made for a key that resembles
  // no known one.
  EXPECT_NE(r.out.find("unknown key \"completely_unrelated\" ignored\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("and the files it names are fine"), std::string::npos) << r.out;
}
