/*
 * Loads libganglia at run time and sends each record as one Ganglia metric. init binds the
 * library's functions into an Api table, lets a child process try the gmond configuration, and
 * only then creates the pool, configuration and channels in this process. Write needs those
 * handles and builds a short-lived library metric for each record. Strings given to the library
 * mostly come from cstrCache_, whose copies stay valid until Close destroys the pool and frees
 * them.
 */
#include "sinks/libgangliaSink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "pkg/dynLib/dynLib.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/sinkConfig.h"

namespace sinks {

// Every handle of the library is a pointer to a structure of its own; the
// sink never looks inside.
struct LibgangliaSink::Api {
  // These signatures must agree with the C functions that init binds by name; the compiler cannot
  // check that. The library takes plain char*, so constant strings are passed as copies or through
  // const_cast.
  void* (*pool_create)(void* parent) = nullptr;
  void (*pool_destroy)(void* pool) = nullptr;
  void* (*gmond_config_create)(char* path, int fallback_to_default) = nullptr;
  void* (*udp_send_channels_create)(void* pool, void* config) = nullptr;
  void* (*metric_create)(void* pool) = nullptr;
  // Returns 0 on success; Write turns the other results into error texts.
  int (*metric_set)(void* metric, char* name, char* value, char* type, char* units, unsigned slope, unsigned tmax,
                    unsigned dmax) = nullptr;
  void (*metadata_add)(void* metric, char* key, char* value) = nullptr;
  // Returns the number of channels on which the send failed, so 0 means that all went well.
  int (*metric_send)(void* metric, void* channels) = nullptr;
  void (*metric_destroy)(void* metric) = nullptr;
};

namespace {

// A library shipped only as its versioned runtime file (no development
// package on the node) is found under that name.
constexpr const char* kDefaultLibrary = "libganglia.so";
constexpr const char* kRuntimeLibrary = "libganglia.so.0";
// How long the child may take to read the configuration file.
constexpr std::chrono::seconds kCheckLimit{10};

orvcore::Error readConfig(const std::string& displayName, const std::string& raw, LibgangliaSink::Config& c) {
  return ReadSinkConfig(displayName, raw, c.common, [&](orvconfig::Binder& b) {
    b.String("libganglia_path", c.libganglia_path).String("gmond_config", c.gmond_config);
    b.Bool("add_ganglia_group", c.add_ganglia_group).Bool("add_type_to_name", c.add_type_to_name);
    b.Bool("add_units", c.add_units).String("cluster_name", c.cluster_name);
  });
}

// Bind gives back an error, so a false value means the symbol was found. Missing names are
// gathered as "a, b" rather than ending the search, which lets init report all of them in one
// message.
template <class F>
bool resolve(const dynlib::Library& lib, const char* symbol, F& fn, std::string& missing) {
  if (!lib.Bind(symbol, fn)) return true;
  if (!missing.empty()) missing += ", ";
  missing += symbol;
  return false;
}

// Ends the child at once when the library calls exit(): the handlers and
// destructors of the daemon's copy must not run in the child.
void childExit() { ::_exit(2); }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  size_t nl;
  while ((nl = s.find('\n')) != std::string::npos) s[nl] = ' ';
  return s;
}

// Reads the configuration file with the library in a child process; the
// library's exit on a bad file then ends only the child. The child's
// output (the library's message) is the cause in the error.
orvcore::Error checkInChild(const LibgangliaSink::Api& api, const std::string& path) {
  // The parent learns that the child is done from the end of this pipe. O_CLOEXEC keeps the write
  // end out of programs the daemon starts meanwhile, which would otherwise hold the pipe open.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return orvcore::OsError("pipe", "", errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because the close calls may change errno.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return orvcore::OsError("fork", "", e);
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    // Keeps the library from reading the daemon's own standard input.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    // Exit handlers run last registered first, so this one comes before those inherited from the
    // daemon. An exit by the library thus ends as status 2, which the parent reports as an
    // unreadable file.
    std::atexit(childExit);
    // Each step runs only if the one before succeeded, and the exit status names the step that
    // failed: 3 for the pool or the configuration, 4 for the channels, 0 when all three exist.
    void* pool = api.pool_create(nullptr);
    void* cfg = pool ? api.gmond_config_create(const_cast<char*>(path.c_str()), 0) : nullptr;
    void* chans = cfg ? api.udp_send_channels_create(pool, cfg) : nullptr;
    ::_exit(!pool || !cfg ? 3 : (chans ? 0 : 4));
  }
  ::close(fds[1]);
  std::string out;
  // One limit for the whole check, not for each read: a child that keeps printing cannot extend
  // it.
  auto deadline = std::chrono::steady_clock::now() + kCheckLimit;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout away from poll, which would wait without limit.
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal is no failure: the loop works out the remaining time anew and waits again.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timedOut = r == 0;
      break;
    }
    char buf[512];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the pipe, reached once no process holds its write end. That is why the
    // parent closes its own copy before the loop.
    if (n <= 0) break;
    // Output beyond the limit is still read but thrown away, so a talkative child does not block
    // on a full pipe. The text can reach 4095 + 512 = 4607 bytes at most.
    if (out.size() < 4096) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Must come before waitpid, which would otherwise wait for a child that may never end.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // Collects the child so that it does not remain as a zombie, and repeats when a signal
  // interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string why = trimmed(out);
  // Tested before the status, since a child killed above would otherwise be reported as "killed by
  // signal 9".
  if (timedOut) return orvcore::Error("reading " + path + " took longer than " + std::to_string(kCheckLimit.count()) + "s");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 4)
    return orvcore::Error(path + " names no usable udp_send_channel" + (why.empty() ? "" : ": " + why));
  // The signal is added after the library's own words: output "bad line" and a crash by signal 11
  // give "bad line; killed by signal 11".
  if (WIFSIGNALED(status))
    why = (why.empty() ? "" : why + "; ") + "killed by signal " + std::to_string(WTERMSIG(status));
  return orvcore::Error("libganglia cannot read " + path + (why.empty() ? "" : ": " + why));
}

}  // namespace

// init can fail after it has created the pool or cached strings, and Close releases both. The
// destructor's second Close then finds closed_ set and does nothing.
std::pair<std::unique_ptr<Sink>, orvcore::Error> LibgangliaSink::New(const std::string& entryName,
                                                                  const std::string& raw) {
  std::unique_ptr<LibgangliaSink> s(new LibgangliaSink());
  if (auto err = s->init(entryName, raw)) {
    s->Close();
    return {nullptr, err};
  }
  return {std::move(s), orvcore::Error()};
}

orvcore::Error LibgangliaSink::init(const std::string& entryName, const std::string& raw) {
  name = "LibgangliaSink(" + entryName + ")";
  config_ = Config{};
  if (auto err = readConfig(name, raw, config_)) return err;

  const std::string& path = config_.libganglia_path;
  dynlib::Library lib;
  if (orvcore::Error openErr = lib.Open(path)) {
    // Only the default name gets a second try under the runtime name; another configured path is
    // never replaced. If both fail, the message is that of the first attempt.
    if (path != kDefaultLibrary || lib.Open(kRuntimeLibrary)) {
      return orvcore::Error("error opening " + path + ": " + openErr.message());
    }
  }
  // The library stays loaded: what it registered with the process (its
  // memory pools' cleanups) may outlive the sink.
  lib.KeepLoaded();
  api_ = std::make_unique<Api>();
  std::string missing;
  resolve(lib, "Ganglia_pool_create", api_->pool_create, missing);
  resolve(lib, "Ganglia_pool_destroy", api_->pool_destroy, missing);
  resolve(lib, "Ganglia_gmond_config_create", api_->gmond_config_create, missing);
  resolve(lib, "Ganglia_udp_send_channels_create", api_->udp_send_channels_create, missing);
  resolve(lib, "Ganglia_metric_create", api_->metric_create, missing);
  resolve(lib, "Ganglia_metric_set", api_->metric_set, missing);
  resolve(lib, "Ganglia_metadata_add", api_->metadata_add, missing);
  resolve(lib, "Ganglia_metric_send", api_->metric_send, missing);
  resolve(lib, "Ganglia_metric_destroy", api_->metric_destroy, missing);
  if (!missing.empty()) {
    // A table with null entries must not stay behind, as later code tests only api_ itself before
    // calling through it.
    api_.reset();
    return orvcore::Error("error opening " + path + ": missing functions " + missing);
  }

  // Fills the cache with the fixed strings Write passes on; the empty one serves as the unit when
  // add_units is off. Others are added on first use.
  for (const char* t : {"GROUP", "CLUSTER", "", "double", "int32", "string"}) cstr(t);
  if (!config_.cluster_name.empty()) cstr(config_.cluster_name);

  // Without a file the library would send to its built-in multicast
  // channel; a file it cannot read would end the daemon.
  const std::string& conf = config_.gmond_config;
  if (conf.empty()) return orvcore::Error("no gmond_config: refusing libganglia's built-in multicast defaults");
  struct stat st {};
  if (::stat(conf.c_str(), &st) != 0) return orvcore::OsError("open", conf, errno);
  // stat also succeeds for directories and pipes; reading a pipe could block until someone writes
  // to it.
  if (!S_ISREG(st.st_mode)) return orvcore::Error("open " + conf + ": not a regular file");
  if (::access(conf.c_str(), R_OK) != 0) return orvcore::OsError("open", conf, errno);
  if (auto err = checkInChild(*api_, conf)) return err;
  // The check has read the file as the library will; nothing to send to.
  if (orvcore::CheckOnly()) return {};

  global_context_ = api_->pool_create(nullptr);
  if (!global_context_) return orvcore::Error("libganglia could not create its memory pool");
  // The file is read again, now in this process, so this must stay behind checkInChild. The 0
  // asks, as in the child, for no fallback to defaults.
  gmond_config_ = api_->gmond_config_create(cstr(conf), 0);
  send_channels_ = api_->udp_send_channels_create(global_context_, gmond_config_);
  if (!send_channels_) return orvcore::Error(conf + " names no usable udp_send_channel");
  return {};
}

// Returns a writable copy that the cache owns: callers must not free it, and it is valid until
// Close. Equal strings share one copy, so the cache grows with the number of different strings,
// not of records.
char* LibgangliaSink::cstr(const std::string& s) {
  auto it = cstrCache_.find(s);
  if (it != cstrCache_.end()) return it->second;
  char* c = ::strdup(s.c_str());
  if (!c) throw std::bad_alloc();
  cstrCache_.emplace(s, c);
  return c;
}

orvcore::Error LibgangliaSink::Write(const orvmetric::ConstOrvMetricPtr& m) {
  if (!m) return orvcore::Error("no record");
  // send_channels_ is also null when init stopped early in a check run.
  if (closed_ || !send_channels_) return orvcore::Error("sink is closed");
  GangliaMetricConfig g;
  if (auto err = GetGangliaConfig(*m, g)) return err;
  if (config_.add_type_to_name) g.Name = GangliaMetricName(*m);

  // Values change from record to record and would make the cache grow without end, so each gets a
  // copy of its own, freed on return.
  std::unique_ptr<char, decltype(&std::free)> value(::strdup(g.Value.c_str()), &std::free);
  if (!value) return orvcore::Error("out of memory");
  char* type = cstr(g.Type);
  char* metricName = cstr(g.Name);
  char* unit = cstr(config_.add_units ? g.Unit : std::string());
  // Only the text "zero" gives 0; any other slope gives 3.
  unsigned slope = g.Slope == "zero" ? 0 : 3;

  void* metric = api_->metric_create(global_context_);
  if (!metric) return orvcore::Error("libganglia could not create a metric");
  // Releases the metric on each return below, including those in the switch. Being declared after
  // value, it runs before value is freed, so the metric is gone before the text it was given.
  struct Destroy {
    const Api& a;
    void* m;
    ~Destroy() { a.metric_destroy(m); }
  } destroy{*api_, metric};

  int rc = api_->metric_set(metric, metricName, value.get(), type, unit, slope, static_cast<unsigned>(g.Tmax), 0);
  switch (rc) {
    case 0: break;
    case 1: return orvcore::Error("invalid parameters");
    case 2: return orvcore::Error("one of your parameters has an invalid character '\"'");
    case 3: return orvcore::Error("the type parameter \"" + g.Type + "\" is not a valid type");
    case 4: return orvcore::Error("the value parameter \"" + g.Value + "\" does not represent a number");
    default: return orvcore::Error("libganglia refused the metric (result " + std::to_string(rc) + ")");
  }
  // Extra data has to be attached before metric_send to go out with this metric.
  if (!config_.cluster_name.empty()) api_->metadata_add(metric, cstr("CLUSTER"), cstr(config_.cluster_name));
  if (config_.add_ganglia_group) api_->metadata_add(metric, cstr("GROUP"), cstr(g.Group));
  // An error here can be partial: with three channels and a result of 1, the other two sends did
  // not fail, so repeating the record could deliver it twice there.
  int failed = api_->metric_send(metric, send_channels_);
  if (failed != 0)
    return orvcore::Error("there was an error sending metric " + m->Name() + " to " + std::to_string(failed) +
                      " of the send channels ");
  return {};
}

// The pool is destroyed before the cached strings are freed, in case something in it still points
// to them. After this, pointers obtained from cstr are invalid and Write returns an error.
void LibgangliaSink::Close() {
  if (closed_) return;
  closed_ = true;
  // global_context_ is null when init failed early or ended as a check, and then there is no pool
  // to destroy.
  if (api_ && global_context_) api_->pool_destroy(global_context_);
  global_context_ = gmond_config_ = send_channels_ = nullptr;
  for (auto& [k, c] : cstrCache_) std::free(c);
  cstrCache_.clear();
}

LibgangliaSink::~LibgangliaSink() { Close(); }

}  // namespace sinks
