/*
 * Polls IPMI controllers by running the ipmi-sensors tool at a fixed interval and sends what it
 * prints to the sink as metrics. New does the checking: it merges client settings with the entry's
 * defaults, expands host lists to addresses, cuts these into batches that fit one argument, and
 * writes each password to a file in a private directory. Start then runs poll on a loop, which has
 * readClient run one command per batch and parse its output line by line. Close kills running
 * commands, stops the loop and only then removes the directory, since the commands read their
 * password from it.
 */
#include "receivers/ipmiReceiver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "pkg/hostlist/hostlist.h"
#include "pkg/orvChan/timer.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvCore/posix.h"
#include "pkg/orvCore/textform.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvExec/orvExec.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/orvMetric.h"

namespace receivers {

// Used twice: CommandArgs puts these at the front of every command, and cliOptionProblem refuses
// them in a client's cli_options. An option added here therefore becomes forbidden to users as
// well. They also settle the form of the output, comma separated and without a header, that
// readClient hands to the parser.
const std::vector<std::string> kIpmiSensorsFixedOptions = {
    "--always-prefix",          "--sdr-cache-recreate",         "--interpret-oem-data",
    "--ignore-not-available-sensors", "--ignore-unrecognized-events", "--comma-separated-output",
    "--no-header-output",       "--non-abbreviated-units"};

namespace {

// Passed to the command runner in readClient. The drop reason counted there says 64 KiB in words,
// so the two have to change together.
constexpr size_t kMaxLine = kMaxIpmiLine;

// ---- configuration -------------------------------------------------------

struct ClientEntry {
  // Zero stands for "not given" and takes the entry's fanout, just as an empty driverType takes
  // the entry's driver type.
  int64_t fanout = 0;
  std::string driverType;
  std::string hostList;
  // Optional, so that absent and empty stay apart: a value present here wins over the entry's even
  // when it is empty, and only an absent one falls back.
  std::optional<std::string> username, password, endpoint;
  std::vector<std::string> exclude, cliOptions;
};

// The defaults below hold for keys the configuration leaves out. Username, password and endpoint
// have none: New fails when neither the client nor the entry gives them.
struct Entry {
  std::string type;
  std::string interval = "30s";
  int64_t fanout = 64;
  std::string driverType = "LAN_2_0";
  std::optional<std::string> username, password, endpoint;
  std::vector<std::string> exclude;
  std::vector<ClientEntry> clients;
};

// Strict: a key the receiver does not know is an error, at both levels.
orvcore::Error readEntry(const std::string& raw, Entry& e) {
  orvconfig::Binder b(orvconfig::UnknownKeys::Refuse);
  b.String("type", e.type)
      .String("interval", e.interval)
      .Int("fanout", e.fanout)
      .String("driver_type", e.driverType)
      .OptionalString("username", e.username)
      .Secret("password", e.password)
      .OptionalString("endpoint", e.endpoint)
      .StringList("exclude_metrics", e.exclude)
      .ObjectList("client_config", "[]IPMIReceiverClientConfig", "IPMIReceiverClientConfig",
                  [&](const orvconfig::json& c) {
                    ClientEntry ce;
                    orvconfig::Binder cb(orvconfig::UnknownKeys::Refuse);
                    cb.Int("fanout", ce.fanout)
                        .String("driver_type", ce.driverType)
                        .String("host_list", ce.hostList)
                        .OptionalString("username", ce.username)
                        .Secret("password", ce.password)
                        .OptionalString("endpoint", ce.endpoint)
                        .StringList("exclude_metrics", ce.exclude)
                        .StringList("cli_options", ce.cliOptions);
                    // An error returned from here carries a bad client entry out to the outer
                    // binder; the client is appended only once all its keys were read.
                    if (orvcore::Error err = cb.Bind(c)) return err;
                    e.clients.push_back(std::move(ce));
                    return orvcore::Error();
                  });
  return b.BindText(raw, "IPMIReceiver configuration");
}

// The check of one entry of "cli_options"; empty when it may be used.
std::string cliOptionProblem(const std::string& num, const std::string& o) {
  const std::string head = "client config number " + num + ": ";
  // Short forms are compared whole and long forms by prefix, so "--username=root" is caught as
  // well as "--username" followed by a separate entry. These options are refused because
  // CommandArgs sets them itself from the checked configuration.
  if (o == "-u" || o.starts_with("--username"))
    return head + "do not set username in cli_options. Use json config username instead";
  if (o == "-p" || o.starts_with("--password"))
    return head + "do not set password in cli_options. Use json config password instead";
  if (o == "-h" || o.starts_with("--hostname"))
    return head + "do not set hostname in cli_options. Use json config host_list instead";
  if (o == "-D" || o.starts_with("--driver-type"))
    return head + "do not set driver type in cli_options. Use json config driver_type instead";
  if (o == "-F" || o.starts_with("--fanout"))
    return head + "do not set fanout in cli_options. Use json config fanout instead";
  for (const auto& f : kIpmiSensorsFixedOptions)
    if (o == f) return head + "Do not use option " + o + " in cli_options, it is used internally";
  // The receiver's own credential file; another one would replace it.
  if (o.starts_with("--config-file"))
    return head + "Do not use option " + o + " in cli_options, it is used internally";
  return {};
}

// ---- the private directory and the credential files ----------------------

std::string tempBase() {
  // Only an absolute TMPDIR is taken; unset, empty or relative gives /tmp. A relative one would
  // make the paths handed to the tool depend on the working directory.
  const char* t = std::getenv("TMPDIR");
  return (t && *t == '/') ? std::string(t) : std::string("/tmp");
}

// New builds directory names from this prefix, the process id, a dash and a random part, and
// removeStaleDirs takes them apart again, so both must agree on the form.
constexpr std::string_view kDirPrefix = "orvmetricd-ipmi-";

// The credential directories of this process's receivers, for the forced way
// out of the process, where no Close runs.
orvcore::Mutex gDirsMu;
// New adds a directory before any password is written into it, and removePrivateDir takes it out
// again.
std::set<std::string> gDirs ORV_GUARDED_BY(gDirsMu);

// Removes directories orvmetricd-ipmi-<pid>-* of ours whose process is gone:
// a daemon ended with SIGKILL (or a crash) cannot remove its own.
void removeStaleDirs(const std::string& base) {
  std::error_code ec;
  // With the error code overload, a base directory that cannot be opened yields an empty loop, so
  // the cleanup is skipped and startup goes on.
  for (const auto& ent : std::filesystem::directory_iterator(base, ec)) {
    const std::string fn = ent.path().filename().string();
    if (!fn.starts_with(kDirPrefix)) continue;
    std::string_view rest = std::string_view(fn).substr(kDirPrefix.size());
    // For "orvmetricd-ipmi-4711-Ab12Cd" the rest is "4711-Ab12Cd", the dash is at 4 and the
    // process id is 4711. Names without a dash, or with nothing before it, are left alone.
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0) continue;
    int64_t pid = 0;
    if (orvcore::ParseInt64(rest.substr(0, dash), 10, pid) || pid <= 0) continue;
    // Signal 0 delivers nothing and only tests whether the process exists. Success means it lives,
    // and so does a failure such as EPERM for another user's process; only ESRCH proves it gone.
    // The earlier test for pid <= 0 matters because kill gives such values a meaning of their own,
    // such as the caller's process group.
    if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    // Only a real directory of our own user: never follow a link someone
    // else put into a shared /tmp.
    if (::lstat(ent.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code rec;
    std::filesystem::remove_all(ent.path(), rec);
  }
}

// FreeIPMI's configuration format: a quoted argument, in which backslash,
// quote and "#" (else a comment) are escaped. Verified against the tool.
std::string conffileQuote(std::string_view s) {
  // The text pa#s"1 becomes "pa\#s\"1" with its outer quotes. Line breaks are not handled here;
  // New refuses passwords with control characters beforehand.
  std::string q = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"' || c == '#') q += '\\';
    q += c;
  }
  q += '"';
  return q;
}

// Creates the file readable by its owner only. O_EXCL makes an existing file or link at the path
// an error instead of writing into it. After a failed write a partial file may remain; New then
// removes the whole directory.
orvcore::Error writePrivateFile(const std::string& path, const std::string& content) {
  orvcore::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return orvcore::OsError("open", path, errno);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t w = ::write(fd.get(), content.data() + off, content.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return orvcore::OsError("write", path, errno);
    }
    // A write may take fewer bytes than asked, so the loop goes on from the offset reached.
    off += static_cast<size_t>(w);
  }
  // Closed by hand because a close can still report a failed write. The descriptor is released
  // first, so that the Fd object does not close the same number a second time.
  if (::close(fd.release()) != 0) return orvcore::OsError("close", path, errno);
  return {};
}

// True for bytes below 0x20, tab included, and for 0x7f. The cast matters where char is signed:
// without it the bytes of UTF-8 letters would be negative and count as control characters.
bool hasControlChar(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

namespace {
// Bytes from 0x80 up count as word characters, so a password found right beside a non-ASCII letter
// is taken as part of a longer word.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         static_cast<unsigned char>(c) >= 0x80;
}
}  // namespace

// Replaces the password only where it stands as a word of its own, so that a short one does not
// riddle ordinary text with marks. With the password "ab", the text "xab ab" becomes "xab <PW>":
// the first hit follows an "x" and is kept, the second has a blank before it and the end after it.
std::string MaskPassword(std::string_view text, std::string_view password) {
  // An empty password would be found at every position.
  if (password.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t hit = text.find(password, pos);
    if (hit == std::string_view::npos) break;
    const size_t end = hit + password.size();
    const bool alone = (hit == 0 || !isWordChar(text[hit - 1])) && (end == text.size() || !isWordChar(text[end]));
    if (alone) {
      out.append(text.substr(pos, hit - pos));
      out += "<PW>";
      pos = end;
    } else {
      // Moves on by one character only, not by the password's length, so that a hit overlapping
      // this one is still found.
      out.append(text.substr(pos, hit + 1 - pos));
      pos = hit + 1;
    }
  }
  out.append(text.substr(pos));
  return out;
}

// Masks an argument only when it equals the password as a whole. CommandArgs passes the password
// by file, so this covers values that happen to be the same text, such as a username equal to the
// password.
std::string MaskedCommandLine(std::string_view program, const std::vector<std::string>& args,
                              std::string_view password) {
  std::string s(program);
  for (const auto& a : args) {
    s += ' ';
    if (!password.empty() && a == password)
      s += "<PW>";
    else
      s += a;
  }
  return s;
}

IPMIReceiver::~IPMIReceiver() { Close(); }

// Returns either a receiver and no error, or null and an error that has already been logged. An
// empty raw text leaves the defaults with no clients and so ends in the "at least one IPMI host"
// error.
std::pair<std::unique_ptr<Receiver>, orvcore::Error> IPMIReceiver::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<IPMIReceiver> r(new IPMIReceiver());
  r->name = "IPMIReceiver(" + name + ")";
  const std::string& dn = r->name;
  auto fail = [&](const std::string& msg) -> std::pair<std::unique_ptr<Receiver>, orvcore::Error> {
    orvlogger::ComponentError(dn, msg);
    return {nullptr, orvcore::Error(msg)};
  };

  Entry e;
  if (!raw.empty()) {
    if (orvcore::Error err = readEntry(raw, e)) {
      orvlogger::ComponentError(dn, "Error reading config:", err.message());
      return {nullptr, err};
    }
  }
  auto iv = orvcore::ParseDuration(e.interval);
  if (!iv) {
    orvcore::Error err("Failed to parse duration string interval='" + e.interval + "': time: invalid duration " +
                   orvcore::Quote(e.interval));
    orvlogger::Error(dn, err);
    return {nullptr, err};
  }
  // A period of zero would make the poll loop spin.
  if (iv->count() <= 0) return fail("interval must be greater than zero: " + e.interval);
  r->interval_ = *iv;
  // Ten intervals, but at least five minutes: 30s gives 5 minutes, 60s gives 10.
  r->commandTimeout_ = std::max<orvcore::Duration>(10 * *iv, std::chrono::minutes(5));

  int total = 0;
  for (size_t i = 0; i < e.clients.size(); ++i) {
    const ClientEntry& ce = e.clients[i];
    const std::string num = std::to_string(i);
    IPMIReceiverClientConfig c;

    std::optional<std::string> endpoint = ce.endpoint ? ce.endpoint : e.endpoint;
    if (!endpoint) return fail("client config number " + num + " requires endpoint");
    c.Fanout = ce.fanout != 0 ? ce.fanout : e.fanout;
    c.DriverType = !ce.driverType.empty() ? ce.driverType : e.driverType;
    if (c.DriverType != "LAN" && c.DriverType != "LAN_2_0")
      return fail("client config number " + num + " has invalid driver type " + c.DriverType);
    size_t sep = endpoint->find("://");
    if (sep == std::string::npos || endpoint->find("://", sep + 3) != std::string::npos)
      return fail("client config number " + num + " has invalid endpoint " + *endpoint);
    c.Protocol = endpoint->substr(0, sep);
    const std::string pattern = endpoint->substr(sep + 3);
    // user:password@ in the address went into every entry that shows it.
    if (pattern.find('@') != std::string::npos)
      return fail("client config number " + num +
                  " has an endpoint with credentials in it; give them as username and password");

    std::optional<std::string> user = ce.username ? ce.username : e.username;
    if (!user) return fail("client config number " + num + " requires username");
    std::optional<std::string> pw = ce.password ? ce.password : e.password;
    if (!pw) return fail("client config number " + num + " requires password");
    c.Username = *user;
    c.Password = *pw;
    // A line break would end the value in the credential file and start a
    // line of the user's choosing.
    if (hasControlChar(c.Password))
      return fail("client config number " + num + ": the password holds a control character");

    auto [hosts, herr] = hostlist::Expand(ce.hostList);
    if (herr)
      return fail("client config number " + num + " failed to parse host list " + ce.hostList + ": " +
                  herr.message());
    size_t addrBytes = 0;
    for (const auto& h : hosts) {
      auto [addr, aerr] = hostlist::ExpandPattern(pattern, h);
      if (aerr) return fail("client config number " + num + " has invalid endpoint: " + aerr.message());
      // Counted for every host, before duplicates are merged, so the bound limits the work of
      // expansion and not just the size of the result.
      addrBytes += addr.size();
      if (addrBytes > hostlist::kMaxBytes)
        return fail("client config number " + num + " has invalid endpoint: addresses of the host list too large");
      // Two hosts that expand to the same address share one entry: the later host name replaces
      // the earlier, and the address is listed for the tool only once. NumHosts therefore counts
      // distinct addresses.
      auto [it, fresh] = c.IPMI2HostMapping.insert_or_assign(addr, h);
      if (fresh) {
        if (!c.IPMIHosts.empty()) c.IPMIHosts += ',';
        c.IPMIHosts += addr;
      }
    }
    c.NumHosts = static_cast<int>(c.IPMI2HostMapping.size());
    const size_t maxArg = MaxHostArgument();
    for (size_t p = 0; p < c.IPMIHosts.size();) {
      size_t end = c.IPMIHosts.size();
      if (end - p > maxArg) {
        end = c.IPMIHosts.rfind(',', p + maxArg);
        if (end == std::string::npos || end < p)
          return fail("client config number " + num + ": controller address too long: " +
                      c.IPMIHosts.substr(p, 64) + "...");
      }
      c.HostBatches.push_back(c.IPMIHosts.substr(p, end - p));
      p = end + 1;
    }

    for (const auto& o : ce.cliOptions)
      if (std::string p = cliOptionProblem(num, o); !p.empty()) return fail(p);
    c.CLIOptions = ce.cliOptions;
    // The client's exclusions add to the entry's; unlike the other settings, they do not replace
    // them.
    c.isExcluded.insert(ce.exclude.begin(), ce.exclude.end());
    c.isExcluded.insert(e.exclude.begin(), e.exclude.end());
    total += c.NumHosts;
    r->clients_.push_back(std::move(c));
  }
  if (total == 0) return fail("at least one IPMI host config is required");
  // A configuration check writes no credentials anywhere.
  if (orvcore::CheckOnly()) return {std::move(r), orvcore::Error()};

  // The private directory: mode 0700 from mkdtemp, owned by this process,
  // so the tool accepts it as its SDR cache directory.
  removeStaleDirs(tempBase());
  // mkdtemp replaces the six X in place, so the string holds the real path afterwards. The process
  // id lets a later daemon recognise the directory as left behind.
  std::string tmpl = tempBase() + "/" + std::string(kDirPrefix) + std::to_string(::getpid()) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data()))
    return fail("cannot create a private directory in " + tempBase() + ": " + orvcore::ErrnoText(errno));
  r->dir_ = tmpl;
  {
    orvcore::MutexLock lk(gDirsMu);
    gDirs.insert(r->dir_);
  }
  for (size_t i = 0; i < r->clients_.size(); ++i) {
    IPMIReceiverClientConfig& c = r->clients_[i];
    c.configFile = r->dir_ + "/client" + std::to_string(i) + ".conf";
    // Nothing but the password: a text of the configuration (the entry's
    // name) written here could hold a line break and add lines of its own.
    const std::string content = "# orvmetricd: BMC password of one IPMI client config\npassword " +
                                conffileQuote(c.Password) + "\n";
    if (orvcore::Error err = writePrivateFile(c.configFile, content)) {
      // Files already written for earlier clients go with the directory.
      r->removePrivateDir();
      return fail(err.message());
    }
  }
  orvlogger::ComponentInfo(dn, "monitoring", total, "IPMI hosts");
  return {std::move(r), orvcore::Error()};
}

// The client's own options come last, after the fixed ones and those set from the configuration. A
// batch number past the end selects the whole host list. The password is not among the arguments,
// which other users could see in the process list; only the path of its file is.
std::vector<std::string> IPMIReceiver::CommandArgs(const IPMIReceiverClientConfig& c, size_t batch) const {
  std::vector<std::string> a(kIpmiSensorsFixedOptions);
  a.reserve(a.size() + 12 + c.CLIOptions.size());
  a.insert(a.end(), {"--fanout", std::to_string(c.Fanout), "--driver-type", c.DriverType, "--hostname",
                     batch < c.HostBatches.size() ? c.HostBatches[batch] : c.IPMIHosts,
                     "--username", c.Username, "--config-file", c.configFile,
                     "--sdr-cache-directory", dir_, "--quiet-cache"});
  a.insert(a.end(), c.CLIOptions.begin(), c.CLIOptions.end());
  return a;
}

orvcore::Error IPMIReceiver::Start() {
  // A second Start, or one after Close, does nothing and reports no error.
  if (started_ || closed_) return {};
  started_ = true;
  orvlogger::ComponentDebug(name, "START");
  loop_.Start(name, interval_, [this] { poll(); });
  orvlogger::ComponentDebug(name, "STARTED");
  return {};
}

// Runs the batches one after another, so a slow client delays those behind it. Clients of another
// protocol are passed over. Closed is asked before each batch, so that Close ends the round
// instead of letting the remaining commands start.
void IPMIReceiver::poll() {
  for (const auto& c : clients_)
    if (c.Protocol == "ipmi-sensors")
      for (size_t b = 0; b < c.HostBatches.size() && !runs_.Closed(); ++b) readClient(c, b);
}

void IPMIReceiver::readClient(const IPMIReceiverClientConfig& c, size_t batch) {
  const std::vector<std::string> args = CommandArgs(c, batch);
  // A new parser for each run, so nothing carries over from one batch or poll to the next.
  IpmiSensorsParser parser(name, c);
  orvexec::Options opts;
  opts.timeout = commandTimeout_;
  opts.group = &runs_;
  opts.maxLineBytes = kMaxLine;
  // Some KiB of output per controller and poll; endless output ends the run.
  opts.maxOutputBytes = std::max<size_t>(orvexec::kDefaultMaxOutputBytes, static_cast<size_t>(c.NumHosts) << 16);
  uint64_t in = 0, out = 0;  // counted into the status once per run
  opts.onStdoutLine = [&](std::string_view line) {
    orvmetric::OrvMetricPtr m = parser.Parse(line);
    if (!m || !sink) return;
    // Counts each record offered to the sink, while out counts those it accepted; the difference
    // is what a closed queue refused.
    ++in;
    if (sink->Send(std::move(m))) ++out;
    else orvcore::CountDropped(name, "queue closed");
  };
  orvexec::Result res;
  orvcore::Error err = orvexec::Run("ipmi-sensors", args, res, opts);
  // Done before the error is looked at, so that records from a run that later failed or was killed
  // are still counted.
  CountHandOver(status.get(), in, out);
  if (size_t n = parser.TakeUnnamed()) orvcore::CountDropped(name, "sensor without a name", n);
  if (res.longLines) orvcore::CountDropped(name, "output line longer than 64 KiB", res.longLines);
  if (!err || res.killed) return;  // killed: the receiver is closing
  // Thousands of controllers would make every entry a hundred KiB long.
  std::vector<std::string> shown = args;
  // Works on a copy meant for the log only; the command itself ran with the full list. The number
  // of controllers is the number of commas plus one.
  for (size_t i = 0; i + 1 < shown.size(); ++i)
    if (shown[i] == "--hostname" && shown[i + 1].size() > 200) {
      const size_t n = static_cast<size_t>(std::count(shown[i + 1].begin(), shown[i + 1].end(), ',')) + 1;
      shown[i + 1] = shown[i + 1].substr(0, 200) + "...(" + std::to_string(n) + " controllers)";
    }
  const std::string cmd = MaskedCommandLine("ipmi-sensors", shown, c.Password);
  // A tool that never started has no output of its own, so the error text is all there is to
  // report. Past this point its stderr is logged too.
  if (!res.started) {
    orvlogger::ComponentError(name, "doReadMetric(): Failed to start command \"" + cmd + "\": " + err.message());
    return;
  }
  std::string reason = err.message();
  if (res.timedOut)
    reason += " (time limit of " + orvcore::FormatDuration(commandTimeout_) + " reached)";
  orvlogger::ComponentError(name, "doReadMetric(): Failed to wait for the end of command \"" + cmd + "\": " + reason + "\n",
                            // The tool's text, quoted with escapes: a line break in
                            // it must not start a log line of its own.
                            "doReadMetric(): command stderr: " + orvcore::Quote(MaskPassword(res.err, c.Password)) + "\n");
}

// Deletes the directories of all receivers still registered, whatever their state. Errors are
// ignored, since the process is on its way out.
void RemoveCredentialDirs() {
  orvcore::MutexLock lk(gDirsMu);
  for (const auto& d : gDirs) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
  gDirs.clear();
}

// The longest host list passed as one argument. With 4096-byte pages and an ARG_MAX of 2 MiB, the
// limits are 131072 and 524288 bytes; half the smaller gives 65536, which leaves room for the
// other arguments and the environment.
size_t MaxHostArgument() {
  const long page = ::sysconf(_SC_PAGESIZE);
  const long argMax = ::sysconf(_SC_ARG_MAX);
  // The kernel's MAX_ARG_STRLEN: 32 pages per argument.
  size_t perArg = 32 * static_cast<size_t>(page > 0 ? page : 4096);
  size_t perLine = argMax > 0 ? static_cast<size_t>(argMax) / 4 : perArg;
  return std::min(perArg, perLine) / 2;
}

// Called by Close and by New after a failed write. Clearing dir_ makes a repeated call do nothing,
// as does a receiver from a configuration check, which has no directory. The lock is given up
// before the files are deleted, and a failure is only logged.
void IPMIReceiver::removePrivateDir() {
  if (dir_.empty()) return;
  {
    orvcore::MutexLock lk(gDirsMu);
    gDirs.erase(dir_);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (ec) orvlogger::ComponentError(name, "cannot remove " + dir_ + ":", ec.message());
  dir_.clear();
}

// Also run by the destructor, so a second call must return at once.
void IPMIReceiver::Close() {
  if (closed_) return;
  closed_ = true;
  orvlogger::ComponentDebug(name, "CLOSE");
  // A hung tool must not hold up the stop: its run is killed, not awaited.
  runs_.KillAll();
  loop_.Stop();
  removePrivateDir();
  orvlogger::ComponentDebug(name, "DONE");
}

}  // namespace receivers
