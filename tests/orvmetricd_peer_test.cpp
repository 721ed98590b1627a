// The daemon as an administrator meets it: command line, configuration
// errors with their messages and exit codes, and the orderly shutdown.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <thread>
#include <string>
#include <vector>

#include "support/testProcess.h"

using namespace std::chrono_literals;
using testsupport::RunResult;

namespace {

// Each test owns one of these, so its configuration, logs and records live in a temporary
// directory of its own. files() only composes paths and writes nothing, so it may be called before
// central(), which creates the files those paths name.
struct Daemon {
  testsupport::TempDir dir;

  // Writes a configuration set; values are the central file's JSON members.
  std::string central(const std::string& members) {
    // Every call puts the three side files back to these defaults. A test that needs other
    // collectors, rules or sinks must therefore write its own file after calling central(), or its
    // content is lost.
    testsupport::WriteFile(dir.file("collectors.json"), "{}");
    testsupport::WriteFile(dir.file("router.json"), "{}");
    // The sink writes to records.lp instead of the daemon's standard output. Tests poll that file
    // to see that metrics came all the way through, while standard output keeps only the daemon's
    // own messages.
    testsupport::WriteFile(dir.file("sinks.json"),
                           R"({"out": {"type": "stdout", "output_file": ")" + dir.file("records.lp") + R"("}})");
    std::string path = dir.file("config.json");
    // The members go between the braces unchecked, so a case can pass wrong types on purpose. An
    // empty string gives the valid but empty object {}.
    testsupport::WriteFile(path, "{" + members + "}");
    return path;
  }
  // The result has no comma at either end. Callers add their own, as in "interval": "1s", followed
  // by this text.
  std::string files() const {
    return R"("collectors": ")" + dir.file("collectors.json") + R"(", "router": ")" + dir.file("router.json") +
           R"(", "sinks": ")" + dir.file("sinks.json") + R"(")";
  }
  RunResult run(const std::vector<std::string>& args) {
    // The binary's path takes the place of argv[0], so args holds only what follows the program
    // name on a command line.
    std::vector<std::string> argv{ORV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv, 20s);
  }
};

// A listening socket on a free loopback port, held by the test as another
// program would hold it.
struct HeldPort {
  // The port stays 0 unless bind, listen and getsockname all succeed. A test has to check for that
  // before using it, since the constructor reports nothing.
  int fd = -1;
  int port = 0;
  HeldPort() {
    // Close-on-exec keeps the daemon started by the test from inheriting this socket; the test
    // process stays its only holder.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, which makes the kernel choose a free one. Only
    // getsockname after the bind can tell which, and the answer is in network byte order, hence
    // ntohs.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

}  // namespace

TEST(CommandLine, HelpUnknownAndMissingValues) {
  Daemon d;
  // All three spellings must give the same usage text on standard error, and asking for help
  // counts as success, unlike the two usage mistakes below, which exit with 2.
  for (const char* h : {"-h", "-help", "--help"}) {
    RunResult r = d.run({h});
    EXPECT_EQ(r.exitCode, 0) << h;
    EXPECT_NE(r.err.find("-config string"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Path to configuration file (default \"./config.json\")"), std::string::npos);
    EXPECT_NE(r.err.find("Without -config the configuration is ./config.json, or /etc/orvmetricd/config.json where "
                         "./config.json does not exist."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Run all collectors only once"), std::string::npos);
  }
  RunResult unknown = d.run({"-nosuch"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_NE(unknown.err.find("flag provided but not defined: -nosuch"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("Usage of"), std::string::npos);
  // The flag is given with two dashes but the message names it with one, so both forms are
  // reported alike.
  RunResult noValue = d.run({"--config"});
  EXPECT_EQ(noValue.exitCode, 2);
  EXPECT_NE(noValue.err.find("flag needs an argument: -config"), std::string::npos) << noValue.err;
}

// Every start-up refusal: the entries in their order and exit code 1.
TEST(StartUp, ConfigurationFailures) {
  Daemon d;
  std::string f = d.files();
  // The entries are fragments expected on standard error in this order. Other output between them
  // is allowed, so a case does not prove that nothing else was reported.
  struct Case {
    std::string what;
    std::string members;  // empty: no file at all
    std::vector<std::string> entries;
  } cases[] = {
      {"missing file", "", {"no such file or directory", "Error reading configuration file "}},
      {"not JSON", "\"interval\": ", {"Error reading configuration file "}},
      {"wrong JSON type", "\"interval\": 10, " + f, {"Error reading configuration file "}},
      {"interval no duration", "\"interval\": \"ten\", " + f,
       {"[Configuration value 'interval' no valid duration]", "[Configuration value 'interval' must be greater than zero]"}},
      {"interval negative", "\"interval\": \"-5s\", " + f, {"[Configuration value 'interval' must be greater than zero]"}},
      {"interval missing", f, {"[Configuration value 'interval' must be greater than zero]"}},
      {"duration no duration", "\"interval\": \"1s\", \"duration\": \"x\", " + f,
       {"[Configuration value 'duration' no valid duration]", "[Configuration value 'duration' must be greater than zero]"}},
      {"duration zero", "\"interval\": \"1s\", \"duration\": \"0s\", " + f,
       {"[Configuration value 'duration' must be greater than zero]"}},
      {"interval below duration", "\"interval\": \"1s\", \"duration\": \"2s\", " + f,
       {"[The interval should be greater than duration]"}},
      {"no router", R"("interval": "1s", "sinks": "s", "collectors": "c")", {"[Metric router configuration file must be set]"}},
      {"no sinks", R"("interval": "1s", "collectors": "c", "router": "r")", {"[Sink configuration file must be set]"}},
      {"no collectors", R"("interval": "1s", "router": "r", "sinks": "s")",
       {"[Metric collector configuration file must be set]"}},
      // A device or a hostile file given as the configuration fails cleanly.
      {"endless file", "", {"[Error reading configuration file  /dev/zero :  read /dev/zero: larger than 16 MiB]"}},
      {"deeply nested", "", {"nested deeper than 64 levels]"}},
      {"receivers file missing", "\"interval\": \"1s\", \"receivers\": \"" + d.dir.file("nosuch.json") + "\", " + f,
       {"nosuch.json"}},
  };
  for (const auto& c : cases) {
    // The file is always written first, even for cases with empty members, where it holds {}. The
    // lines below then swap the path or overwrite the content for the cases that JSON members
    // cannot express.
    std::string path = d.central(c.members);
    if (c.what == "missing file") path = d.dir.file("absent.json");
    // This replaces the text from central(), which would have closed the brace, with input that
    // ends in the middle of a value.
    if (c.what == "not JSON") testsupport::WriteFile(path, "{\"interval\": ");
    if (c.what == "endless file") path = "/dev/zero";
    // 50000 open brackets go far beyond the 64 levels named in the expected message, so a parser
    // that recursed without a limit could run out of stack here.
    if (c.what == "deeply nested") testsupport::WriteFile(path, std::string(50000, '['));
    RunResult r = d.run({"-config", path});
    EXPECT_EQ(r.exitCode, 1) << c.what << "\n" << r.err;
    size_t pos = 0;
    for (const auto& e : c.entries) {
      // The search resumes where the previous entry was found, which is what enforces the order.
      // For the missing file, "no such file or directory" must come first, and "Error reading
      // configuration file " has to occur again after it; a single message with the two the other
      // way round would fail.
      size_t at = r.err.find(e, pos);
      EXPECT_NE(at, std::string::npos) << c.what << ": missing or out of order: " << e << "\n" << r.err;
      // After a miss the position stays put, so the remaining entries are still looked for and
      // each failure is reported on its own.
      if (at != std::string::npos) pos = at;
    }
    // Every line is a log line: level prefix, date, time.
    const RE2 line(R"(ERROR \d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
    size_t start = 0;
    while (start < r.err.size()) {
      size_t end = r.err.find('\n', start);
      // Without a final newline end is npos, and substr cuts the oversized length down to the rest
      // of the text. That last piece is still checked before the loop breaks.
      std::string l = r.err.substr(start, end - start);
      EXPECT_TRUE(RE2::FullMatch(l, line)) << c.what << ": " << l;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
}

TEST(StartUp, ErrorEntryNamesFileAndReason) {
  Daemon d;
  RunResult r = d.run({"-config", d.dir.file("absent.json")});
  EXPECT_EQ(r.exitCode, 1);
  std::string p = d.dir.file("absent.json");
  // The path occurs twice, once for the configuration file and once in the reason from the failed
  // open. The double spaces belong to the expected text.
  EXPECT_NE(r.err.find("[Error reading configuration file  " + p + " :  open " + p + ": no such file or directory]"),
            std::string::npos)
      << r.err;
}

// A receiver whose port another program holds ends the start with the
// receiver's name and reason and exit code 1, once what already ran has
// stopped in order; the daemon does not run on without it.
TEST(StartUp, ReceiverThatCannotBindFailsStartUp) {
  Daemon d;
  HeldPort held;
  // A failed set-up leaves port 0, and binding to port 0 succeeds on any free port, so the daemon
  // would start normally and the test would prove nothing.
  ASSERT_GT(held.port, 0);
  const std::string port = std::to_string(held.port);
  // The port is written as a JSON string, not as a number. HeldPort must stay in scope until run()
  // returns, because its destructor frees the port.
  testsupport::WriteFile(d.dir.file("receivers.json"), R"({"web": {"type": "http", "address": "127.0.0.1", "port": ")" +
                                                           port + R"("}})");
  std::string cfg = d.central("\"interval\": \"1s\", " + d.files() + R"(, "receivers": ")" +
                              d.dir.file("receivers.json") + "\"");
  RunResult r = d.run({"-config", cfg});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("[HttpReceiver(web): start failed: listen tcp 127.0.0.1:" + port +
                       ": bind: address already in use]"),
            std::string::npos)
      << r.err;
  // The shutdown notice shows that the failed start still went through the orderly stop, and the
  // summary line must be absent because the daemon never got as far as running.
  EXPECT_NE(r.out.find("Shutdown..."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" running: "), std::string::npos) << r.out;
}

// SIGTERM in the middle of the run: exit code 0, components closed in order.
TEST(Shutdown, SigtermClosesEverythingInOrder) {
  Daemon d;
  std::string cfg = d.central("\"interval\": \"1s\", " + d.files());
  // This has to follow central(), which has just written an empty collector set. Without loadavg
  // no load_one record would ever appear for the wait below.
  testsupport::WriteFile(d.dir.file("collectors.json"), R"({"loadavg": {}})");
  testsupport::TestProcess p;
  ASSERT_TRUE(p.Start({ORV_BINARY, "-config", cfg, "-debug", "-log", d.dir.file("daemon.log")}, d.dir.file("out"),
                      d.dir.file("err")));
  // The first load_one record proves that ticker, collector, router and sink are all at work. A
  // signal sent earlier could hit the start-up, and the closing messages would then say little
  // about a running daemon.
  ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::ReadFile(d.dir.file("records.lp")).find("load_one") !=
                                                std::string::npos; },
                                   15s))
      << testsupport::ReadFile(d.dir.file("daemon.log"));
  p.Signal(SIGTERM);
  auto st = p.Wait(15s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(testsupport::ExitCode(*st), 0);
  // This notice is expected on standard output although -log names a file; the messages of the
  // single components are read from that file.
  EXPECT_NE(testsupport::ReadFile(d.dir.file("out")).find("Shutdown..."), std::string::npos);
  std::string log = testsupport::ReadFile(d.dir.file("daemon.log"));
  size_t pos = 0;
  // Sources stop before the parts they feed: ticker, collectors, router, sinks. Each search starts
  // at the previous match, so a component closed too early counts as missing.
  for (const char* e : {"Shutdown Ticker...", "[MultiChanTicker] [DONE]", "Shutdown CollectManager...",
                        "[CollectorManager] [DONE]", "Shutdown Router...", "Shutdown SinkManager..."}) {
    size_t at = log.find(e, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << e << "\n" << log;
    pos = at;
  }
}

TEST(Shutdown, OnceModeEndsByItself) {
  Daemon d;
  std::string cfg = d.central("\"interval\": \"1s\", " + d.files());
  auto start = std::chrono::steady_clock::now();
  RunResult r = d.run({"-config", cfg, "-once"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // No signal is sent; the process has to end on its own. The lower bound is the configured
  // interval of 1s, and the upper one leaves room for a slow machine while still catching a run
  // that goes on.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
}

// A second signal while the shutdown waits for a slow collector read ends
// the process at once.
TEST(Shutdown, SecondSignalEndsAtOnce) {
  Daemon d;
  std::string slow = d.dir.file("slowcmd");
  // Quick while testing at start-up, slow once armed.
  testsupport::WriteFile(slow, "#!/bin/sh\nif [ -e \"$1\" ]; then sleep 30; fi\n", 0755);
  std::string cfg = d.central("\"interval\": \"1s\", " + d.files());
  // The command timeout of 60s is longer than the 30s sleep, and the sleep outlasts every wait
  // below, so neither can end the read and let the first shutdown finish early.
  testsupport::WriteFile(d.dir.file("collectors.json"),
                         R"({"customcmd": {"command_timeout": "60s", "commands": [")" + slow + " " +
                             d.dir.file("armed") + R"("]}})");
  testsupport::TestProcess p;
  ASSERT_TRUE(p.Start({ORV_BINARY, "-config", cfg}, d.dir.file("out"), d.dir.file("err")));
  // The condition is never true, so this is a plain pause of 300ms that lets start-up try the
  // command while it is still quick. The result is ignored on purpose.
  testsupport::WaitFor([] { return false; }, 300ms);
  testsupport::WriteFile(d.dir.file("armed"), "");
  // The pause must exceed the 1s interval so that at least one read begins after the marker file
  // appears.
  std::this_thread::sleep_for(1500ms);  // a read is now stuck in the slow command
  p.Signal(SIGINT);
  // Waiting for the notice makes sure that the first signal has been handled; two signals sent
  // back to back could merge into one.
  ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::ReadFile(d.dir.file("out")).find("Shutdown...") !=
                                                std::string::npos; },
                                   5s));
  ASSERT_FALSE(p.Wait(300ms).has_value()) << "shutdown should wait for the running read";
  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGINT);
  auto st = p.Wait(3s);
  ASSERT_TRUE(st.has_value());
  // The process must die from the signal itself instead of returning an exit code, which sets this
  // apart from the orderly shutdown.
  EXPECT_TRUE(WIFSIGNALED(*st));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// What runs, in one line when the daemon runs; a collector that this node
// lacks the hardware for is an info entry, not an error.
TEST(StartUp, SummaryNamesWhatRunsAndWhatIsLeftOut) {
  Daemon d;
  std::string cfg = d.central("\"interval\": \"1s\", " + d.files());
  // The ibstat case depends on the machine running the test. It is configured only where the
  // directory is absent, since elsewhere the collector might start and the expected summary would
  // not hold.
  const bool noInfiniband = ::access("/sys/class/infiniband", F_OK) != 0;
  // Three ways to be left out are mixed with one working collector: a setting of the wrong type
  // for memstat, an unknown name, and hardware that is not there.
  testsupport::WriteFile(d.dir.file("collectors.json"),
                         R"({"loadavg": {}, "memstat": {"exclude_metrics": 5}, "nosuch": {})" +
                             std::string(noInfiniband ? R"(, "ibstat": {})" : "") + "}");
  testsupport::WriteFile(d.dir.file("sinks.json"), R"({"out": {"type": "stdout", "output_file": ")" +
                                                       d.dir.file("records.lp") + R"("}, "zbad": {"type": "nosuch"}})");
  testsupport::TestProcess p;
  ASSERT_TRUE(p.Start({ORV_BINARY, "-config", cfg}, d.dir.file("out"), d.dir.file("err")));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::ReadFile(d.dir.file("out")).find(" running: ") != std::string::npos; }, 15s))
      << testsupport::ReadFile(d.dir.file("err"));
  p.Stop();
  std::string out = testsupport::ReadFile(d.dir.file("out")), err = testsupport::ReadFile(d.dir.file("err"));
  // The names are expected in alphabetical order, not in the order of the configuration, where
  // ibstat comes last.
  const std::string leftOut = noInfiniband ? "ibstat, memstat, nosuch" : "memstat, nosuch";
  // Date, time and version are matched loosely and the rest literally. The newline at the end
  // makes sure that nothing follows "receivers: none".
  const RE2 summary("INFO [0-9/]+ [0-9:]+ orvmetricd [^ ]+ running: interval 1s; collectors: loadavg \\(left out: " +
                    RE2::QuoteMeta(leftOut) + "\\); sinks: out \\(left out: zbad\\); receivers: none\n");
  EXPECT_TRUE(RE2::PartialMatch(out, summary)) << out;
  EXPECT_NE(err.find("Collector memstat initialization failed:"), std::string::npos) << err;
  if (noInfiniband) {
    EXPECT_NE(out.find("INFO"), std::string::npos);
    EXPECT_NE(out.find("[CollectorManager] [collector ibstat not available on this node: "), std::string::npos) << out;
    // Missing hardware may show up on standard output only, while the memstat failure above has to
    // be on standard error.
    EXPECT_EQ(err.find("ibstat"), std::string::npos) << err;
  }
}

// SIGHUP never ends the daemon: the log file is reopened (logrotate moved
// it away), a broken configuration is refused with its problems, changed
// router rules are put in force, a changed sink is replaced, and what
// cannot change at run time is named as needing a restart; records keep
// flowing.
TEST(Signals, HangupReopensTheLogAndChecksTheConfiguration) {
  Daemon d;
  std::string cfg = d.central("\"interval\": \"1s\", " + d.files());
  testsupport::WriteFile(d.dir.file("collectors.json"), R"({"loadavg": {}})");
  const std::string log = d.dir.file("daemon.log"), out = d.dir.file("out");
  testsupport::TestProcess p;
  ASSERT_TRUE(p.Start({ORV_BINARY, "-config", cfg, "-log", log}, out, d.dir.file("err")));
  // The output file keeps growing and is never cleared, so text from an earlier reload would
  // satisfy a later wait at once. Each step below therefore waits for a message that no earlier
  // step produces.
  auto outHas = [&](const std::string& s, size_t n = 1) {
    return testsupport::WaitFor(
        [&] {
          std::string o = testsupport::ReadFile(out);
          size_t k = 0;
          for (size_t at = o.find(s); at != std::string::npos; at = o.find(s, at + 1)) ++k;
          return k >= n;
        },
        15s);
  };
  // The default action of SIGHUP ends a process, so the signal must not be sent before the daemon
  // is known to be up.
  ASSERT_TRUE(outHas(" running: "));

  // A rename does not affect a file that is already open: the daemon would go on writing to the
  // moved one until it opens the old path again.
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  // The rule ends after && and cannot be parsed. One signal thus tests both the reopening and the
  // refusal.
  testsupport::WriteFile(d.dir.file("router.json"), R"({"drop_metrics_if": ["name =~ '^cpu_guest' &&"]})");
  p.Signal(SIGHUP);
  // Finding the refusal under the original path shows that the log was reopened before the outcome
  // was written.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::ReadFile(log).find("reload refused, 1 problem found;") != std::string::npos; }, 15s))
      << testsupport::ReadFile(out);
  std::string refused = testsupport::ReadFile(log);
  EXPECT_NE(refused.find("reload: " + d.dir.file("router.json") + ": [MetricRouter]"), std::string::npos) << refused;
  EXPECT_NE(refused.find("drop_metrics_if[0]"), std::string::npos) << refused;
  // The moved file is still empty, so the refusal did not go to the old descriptor.
  EXPECT_EQ(testsupport::ReadFile(log + ".1"), "");

  testsupport::WriteFile(d.dir.file("router.json"), R"({"add_tags": [{"key": "reloaded", "value": "yes", "if": "*"}]})");
  p.Signal(SIGHUP);
  ASSERT_TRUE(outHas("reload: rules of " + d.dir.file("router.json") + " rebuilt")) << testsupport::ReadFile(out);
  // The message alone does not prove the effect; a record carrying the new tag does.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::ReadFile(d.dir.file("records.lp")).find(",reloaded=yes") != std::string::npos; }, 15s))
      << testsupport::ReadFile(out);
  EXPECT_NE(testsupport::ReadFile(out).find("[MetricRouter] [reload: the rules of " + d.dir.file("router.json") +
                                            " are in force]"),
            std::string::npos);
  // Nothing was written since the last reload, so the same files must be recognised as unchanged.
  p.Signal(SIGHUP);
  ASSERT_TRUE(outHas("reload: configuration unchanged"));

  // What the router cannot change while it runs, and the other files.
  testsupport::WriteFile(d.dir.file("router.json"), R"({"num_cache_intervals": 1})");
  // The output file stays the same and only meta_as_tags is new, so the replaced sink goes on in
  // the file the test watches.
  testsupport::WriteFile(d.dir.file("sinks.json"), R"({"out": {"type": "stdout", "output_file": ")" +
                                                       d.dir.file("records.lp") + R"(", "meta_as_tags": ["unit"]}})");
  p.Signal(SIGHUP);
  ASSERT_TRUE(outHas("reload: " + d.dir.file("router.json") + ": changes to num_cache_intervals need a restart"))
      << testsupport::ReadFile(out);
  ASSERT_TRUE(outHas("reload: " + d.dir.file("sinks.json") + ": replaced out"));
  // A central setting needs a restart, and nothing else is applied with it.
  testsupport::WriteFile(cfg, "{" + std::string("\"interval\": \"2s\", ") + d.files() + "}");
  testsupport::WriteFile(d.dir.file("collectors.json"), R"({"loadavg": {}, "memstat": {}})");
  p.Signal(SIGHUP);
  ASSERT_TRUE(outHas("reload: changes to " + cfg + " need a restart (interval)")) << testsupport::ReadFile(out);
  ASSERT_TRUE(outHas("reload: changes to " + d.dir.file("collectors.json") + " need a restart"));

  EXPECT_TRUE(p.Running());
  // The file already holds records from before the reloads, so only growth from this point on
  // shows that they still flow.
  const size_t before = testsupport::ReadFile(d.dir.file("records.lp")).size();
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::ReadFile(d.dir.file("records.lp")).size() > before; }, 15s));
  auto st = p.Stop();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(testsupport::ExitCode(*st), 0);
}
