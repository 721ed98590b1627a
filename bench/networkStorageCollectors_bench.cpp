// One Read of each network, disk and NFS collector against this machine's
// /proc and /sys. Where the machine lacks the files (InfiniBand, NFS mounts,
// nfsstat) a small synthetic tree of the same form stands in, and the
// benchmark's label says so. Draining the queue is left out of the timing:
// in the daemon the records are consumed on the router's thread.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "collectors/diskstatMetric.h"
#include "collectors/infinibandMetric.h"
#include "collectors/iostatMetric.h"
#include "collectors/netstatMetric.h"
#include "collectors/nfsMetric.h"
#include "collectors/nfsiostatMetric.h"
#include "pkg/hostfs/hostfs.h"
#include "pkg/orvExec/orvExec.h"
#include "pkg/orvLogger/orvLogger.h"

namespace {

namespace fs = std::filesystem;

// A temporary directory for synthetic trees, removed at the end.
struct Tree {
  std::string dir;
  Tree() {
    // mkdtemp fills in the X characters inside this local string and returns a pointer into it;
    // the assignment to dir copies the path before the string goes away.
    std::string t = (fs::temp_directory_path() / "orvbenchXXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Creates missing parent directories, so callers can pass a deep relative path. The temporary
  // stream is closed at the end of its statement, which matters for the generated script: Linux
  // refuses to execute a file that is still open for writing.
  void Write(const std::string& rel, const std::string& content, fs::perms mode = fs::perms(0644)) const {
    fs::path p = fs::path(dir) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    fs::permissions(p, mode);
  }
};

bool exists(const char* p) { return fs::exists(p); }

size_t drain(const orvmetric::MetricChan& ch) {
  size_t n = 0;
  orvmetric::OrvMetricPtr m;
  while (ch->TryRecv(m) == 1) ++n;
  return n;
}

// Runs Read in the timed loop and reports the records per reading.
void readLoop(benchmark::State& state, collectors::MetricCollector& c) {
  auto ch = orvmetric::MakeMetricChan(100000);
  size_t records = 0;
  for (auto _ : state) {
    c.Read({}, ch);
    state.PauseTiming();
    // Overwritten each time, so the reported counter is the count of the last reading, not an
    // average. A first reading that yields fewer records for want of a previous one does not
    // distort it.
    records = drain(ch);
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(records);
}

// Mutes the log for collectors probing what this machine lacks.
struct QuietLog {
  orvlogger::Capture cap;
  QuietLog() { orvlogger::SetCapture(&cap); }
  ~QuietLog() { orvlogger::SetCapture(nullptr); }
};

void BM_NetstatRead(benchmark::State& state) {
  hostfs::SetRoot("");
  std::ifstream f("/proc/net/dev");
  std::string line, cfg = R"({"send_derived_values": true, "include_devices": [)";
  bool first = true;
  while (std::getline(f, line)) {
    auto c = line.find(':');
    // The two header lines of /proc/net/dev contain no colon and are skipped here.
    if (c == std::string::npos) continue;
    std::string n = line.substr(0, c);
    // Names are padded on the left for alignment: "    lo: 123" is cut to "    lo" and then to
    // "lo".
    n.erase(0, n.find_first_not_of(' '));
    // Only the first name goes without a comma, giving "lo","eth0" and so on. The list stays open
    // until Init is called with the closing brackets; with no interface it is an empty array.
    cfg += (first ? "\"" : ",\"") + n + "\"";
    first = false;
  }
  collectors::NetstatCollector c;
  if (c.Init(cfg + "]}")) {
    state.SkipWithError("netstat Init failed");
    return;
  }
  readLoop(state, c);
}
BENCHMARK(BM_NetstatRead);

void BM_InfinibandRead(benchmark::State& state) {
  Tree t;
  if (exists("/sys/class/infiniband")) {
    hostfs::SetRoot("");
    state.SetLabel("this machine");
  } else {
    // The counter files are written once and never change, so differences between readings are 0.
    // The cost of reading and computing is still there, but the rates themselves mean nothing.
    for (const char* port : {"mlx5_0/ports/1", "mlx5_1/ports/1"}) {
      std::string base = std::string("sys/class/infiniband/") + port + "/";
      t.Write(base + "lid", "0x1b\n");
      for (const char* f : {"port_rcv_data", "port_xmit_data", "port_rcv_packets", "port_xmit_packets"})
        t.Write(base + "counters/" + f, "123456789\n");
    }
    hostfs::SetRoot(t.dir);
    state.SetLabel("synthetic: 2 ports");
  }
  collectors::InfinibandCollector c;
  orvcore::Error e = c.Init(R"({"send_total_values": true, "send_derived_values": true})");
  if (e) {
    // The root is shared by the whole process, so it is put back on the failure path as well as
    // after the loop; otherwise later users would look into a deleted tree.
    hostfs::SetRoot("");
    state.SkipWithError(e.message().c_str());
    return;
  }
  readLoop(state, c);
  hostfs::SetRoot("");
}
BENCHMARK(BM_InfinibandRead);

void BM_DiskstatRead(benchmark::State& state) {
  hostfs::SetRoot("");
  collectors::DiskstatCollector c;
  if (c.Init("{}")) {
    state.SkipWithError("diskstat Init failed");
    return;
  }
  readLoop(state, c);
}
BENCHMARK(BM_DiskstatRead);

void BM_IOstatRead(benchmark::State& state) {
  hostfs::SetRoot("");
  collectors::IOstatCollector c;
  if (c.Init("{}")) {
    state.SkipWithError("iostat Init failed");
    return;
  }
  readLoop(state, c);
}
BENCHMARK(BM_IOstatRead);

// Starts with an ext4 entry, which a reader has to pass over, followed by the given number of NFS
// mounts that differ only in their index: i = 2 gives srv:/export/m2 on /m2. Each mount carries
// nine operation lines, so 4 mounts make 36.
std::string syntheticMountstats(int mounts) {
  std::string s = "device /dev/vda1 mounted on / with fstype ext4\n";
  for (int i = 0; i < mounts; ++i) {
    s += "device srv:/export/m" + std::to_string(i) + " mounted on /m" + std::to_string(i) +
         " with fstype nfs4 statvers=1.1\n"
         "\topts:\trw,vers=4.2,rsize=1048576,wsize=1048576,namlen=255,hard,proto=tcp,sec=sys\n"
         "\tage:\t86400\n"
         "\tevents:\t1200 30000 12 40 800 300 35000 900 0 20 0 0 0 0 14 0 0 700 0 0 0 0 0 0 0 0 0\n"
         "\tbytes:\t123456789 2345678 0 0 123456789 2345678 30141 573\n"
         "\tRPC iostats version: 1.1  p/v: 100003/4 (nfs)\n"
         "\txprt:\ttcp 870 1 1 0 0 12000 12000 0 12000 0 2 0 0\n"
         "\tper-op statistics\n";
    for (const char* op : {"NULL", "READ", "WRITE", "COMMIT", "OPEN", "CLOSE", "GETATTR", "LOOKUP", "ACCESS"})
      s += std::string("\t        ") + op + ": 300 300 0 52800 1100000 4 250 260 0\n";
  }
  return s;
}

void BM_NfsIOStatRead(benchmark::State& state) {
  Tree t;
  // The benchmark argument selects the source: 0 reads this machine's own file, any other value is
  // the number of synthetic mounts.
  const bool real = state.range(0) == 0;
  if (real) {
    hostfs::SetRoot("");
    state.SetLabel("this machine");
  } else {
    t.Write("proc/self/mountstats", syntheticMountstats(static_cast<int>(state.range(0))));
    hostfs::SetRoot(t.dir);
    state.SetLabel("synthetic: " + std::to_string(state.range(0)) + " NFS mounts");
  }
  collectors::NfsIOStatCollector c;
  if (c.Init("{}")) {
    hostfs::SetRoot("");
    state.SkipWithError("nfsiostat Init failed");
    return;
  }
  readLoop(state, c);
  hostfs::SetRoot("");
}
BENCHMARK(BM_NfsIOStatRead)->Arg(0)->Arg(4);

// User plus system time of child processes. The kernel adds a child only once it has ended and
// been waited for, so a program still running is not counted yet.
double childCpuSeconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The collector's own cost is starting the program and parsing its output;
// the program's CPU time is reported apart ("child_cpu_us" per reading).
void BM_Nfs4Read(benchmark::State& state) {
  Tree t;
  std::string program = "nfsstat";
  // An error means that nfsstat was not found, and a script printing fixed output takes its place.
  if (orvexec::LookPath("nfsstat").err) {
    std::string out;
    for (const char* op : {"total", "read", "write", "commit", "open", "close", "getattr", "lookup", "access",
                           "remove", "rename", "readdir", "setattr", "create"})
      out += std::string("nfs v4 client ") + op + ": 123456 \n";
    t.Write("nfsstat.out", out);
    // The script finds its output file next to itself, so the working directory does not matter,
    // and exec turns the shell into cat instead of starting one more process. Without mode 0755 it
    // could not be run as a program.
    t.Write("nfsstat", "#!/bin/sh\nexec cat \"$(dirname \"$0\")/nfsstat.out\"\n", fs::perms(0755));
    program = t.dir + "/nfsstat";
    state.SetLabel("synthetic nfsstat (sh + cat)");
  } else {
    state.SetLabel("this machine's nfsstat");
  }
  collectors::Nfs4Collector c;
  if (c.Init(R"({"nfsstat": ")" + program + "\"}")) {
    state.SkipWithError("nfs4stat Init failed");
    return;
  }
  // Taken after Init, so a child that Init may have run and waited for is left out of the figure.
  const double before = childCpuSeconds();
  readLoop(state, c);
  // Seconds over the whole loop become microseconds per reading: 0.3 s over 100 iterations gives
  // 3000. Pausing the benchmark's timer has no effect on this clock.
  state.counters["child_cpu_us"] = (childCpuSeconds() - before) * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Nfs4Read);

}  // namespace
