// A stand-in for the LIKWID library in tests: the entry points the
// hardware-counter collector calls, with deterministic counts, and a call
// log that names the thread of every call.
//
// Counts: the count of an event on thread index t is (t + 1) times the
// number after the last '_' of the event name (1 when there is none), so
// FLOPS_DP_4 counts 4, 8, 12, ... Events named NAN, INF, NEGINF and ZERO
// count NaN, +infinity, -infinity and 0. perfmon_getLastTimeOfGroup gives
// the time set with fakelikwid_set_time (2 seconds by default).
//
// Controls (for the test, looked up with dlsym): fakelikwid_* below; a
// daemon under test writes its call log to $FAKELIKWID_CALL_LOG.
#define _GNU_SOURCE
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_GROUPS 64
#define MAX_EVENTS 32
#define MAX_FAILS 32
#define MAX_SOCKETS 64

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static char* logbuf;
static size_t loglen, logcap;
static struct {
  char fn[64];
  int rc;
} fails[MAX_FAILS];
static int nfails;
static int sockFirst[MAX_SOCKETS];
static int sockFirstSet[MAX_SOCKETS];
static char groupEvents[MAX_GROUPS][MAX_EVENTS][64];
static double groupBase[MAX_GROUPS][MAX_EVENTS];  // count of thread index 0, parsed once
static int groupNumEvents[MAX_GROUPS];
static int ngroups;
static double lastTime = 2.0;
static char gateFn[64];
static int gateWaiting, gateOpen = 1;
static int spawnChild;
static pid_t child = -1;
static int childPipe = -1;
static int nthreads;
static int logging = 1;  // read without the lock by the entry points: set it before the collector runs

// LIKWID's power information record starts with the base frequency.
typedef struct {
  double baseFrequency;
  double minFrequency;
} FakePowerInfo;
static FakePowerInfo power;

// With FAKELIKWID_CALL_LOG set (a daemon under test, which has no controls),
// every call is also appended to that file.
static void logToFile(const char* line, size_t n) {
  static int fd = -2;
  if (fd == -2) {
    const char* path = getenv("FAKELIKWID_CALL_LOG");
    fd = path && *path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }
  if (fd >= 0 && write(fd, line, n) < 0) {
  }
}

static void logCall(const char* fn, const char* arg) {
  char line[512];
  int n = snprintf(line, sizeof line, "%s(%s) %ld\n", fn, arg ? arg : "", (long)syscall(SYS_gettid));
  if (n < 0) return;
  if ((size_t)n >= sizeof line) n = sizeof line - 1;
  logToFile(line, (size_t)n);
  if (loglen + (size_t)n + 1 > logcap) {
    size_t cap = logcap ? logcap * 2 : 4096;
    while (cap < loglen + (size_t)n + 1) cap *= 2;
    char* p = realloc(logbuf, cap);
    if (!p) return;
    logbuf = p;
    logcap = cap;
  }
  memcpy(logbuf + loglen, line, (size_t)n);
  loglen += (size_t)n;
  logbuf[loglen] = 0;
}

// Logs the call, waits at the gate if it is set for fn, returns the
// configured failure (0 when none).
static int enter(const char* fn, const char* arg) {
  pthread_mutex_lock(&mu);
  if (logging) logCall(fn, arg);
  if (gateFn[0] && strcmp(gateFn, fn) == 0 && !gateOpen) {
    gateWaiting = 1;
    pthread_cond_broadcast(&cv);
    while (!gateOpen) pthread_cond_wait(&cv, &mu);
    gateWaiting = 0;
  }
  int rc = 0;
  for (int i = 0; i < nfails; ++i)
    if (strcmp(fails[i].fn, fn) == 0) rc = fails[i].rc;
  pthread_mutex_unlock(&mu);
  return rc;
}

// The count of an event on thread index 0; the others count multiples.
static double baseOf(const char* ev) {
  if (strcmp(ev, "NAN") == 0) return NAN;
  if (strcmp(ev, "INF") == 0) return INFINITY;
  if (strcmp(ev, "NEGINF") == 0) return -INFINITY;
  if (strcmp(ev, "ZERO") == 0) return 0;
  double base = 1;
  const char* u = strrchr(ev, '_');
  if (u && u[1]) {
    char* end = NULL;
    double v = strtod(u + 1, &end);
    if (end && *end == 0) base = v;
  }
  return base;
}

static double countOf(double base, int tid) {
  if (isnan(base) || isinf(base) || base == 0) return base;
  return base * (tid + 1);
}

// ---- controls ----

// Clears the log, failures, gate and settings; the socket table stays.
void fakelikwid_reset(void) {
  pthread_mutex_lock(&mu);
  loglen = 0;
  if (logbuf) logbuf[0] = 0;
  nfails = 0;
  ngroups = 0;
  lastTime = 2.0;
  gateFn[0] = 0;
  gateOpen = 1;
  spawnChild = 0;
  power.baseFrequency = 0;
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
}

// Switches the call log off (0) or on (1), for benchmarks.
void fakelikwid_set_log(int on) {
  pthread_mutex_lock(&mu);
  logging = on;
  pthread_mutex_unlock(&mu);
}

// Makes fn return rc from now on (0 restores success).
void fakelikwid_fail(const char* fn, int rc) {
  pthread_mutex_lock(&mu);
  int i = 0;
  while (i < nfails && strcmp(fails[i].fn, fn) != 0) ++i;
  if (i == nfails && nfails < MAX_FAILS) ++nfails;
  if (i < MAX_FAILS) {
    snprintf(fails[i].fn, sizeof fails[i].fn, "%s", fn);
    fails[i].rc = rc;
  }
  pthread_mutex_unlock(&mu);
}

void fakelikwid_set_socket_first(int socket, int cpu) {
  if (socket < 0 || socket >= MAX_SOCKETS) return;
  pthread_mutex_lock(&mu);
  sockFirst[socket] = cpu;
  sockFirstSet[socket] = 1;
  pthread_mutex_unlock(&mu);
}

void fakelikwid_set_time(double t) {
  pthread_mutex_lock(&mu);
  lastTime = t;
  pthread_mutex_unlock(&mu);
}

void fakelikwid_set_basefreq(double mhz) {
  pthread_mutex_lock(&mu);
  power.baseFrequency = mhz;
  pthread_mutex_unlock(&mu);
}

// The next call of fn waits until fakelikwid_release.
void fakelikwid_gate(const char* fn) {
  pthread_mutex_lock(&mu);
  snprintf(gateFn, sizeof gateFn, "%s", fn);
  gateOpen = 0;
  pthread_mutex_unlock(&mu);
}

// Waits (at most ms milliseconds) until a call waits at the gate; 1 if one does.
int fakelikwid_wait_gate(int ms) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&mu);
  while (!gateWaiting) {
    if (pthread_cond_timedwait(&cv, &mu, &until) != 0) break;
  }
  int r = gateWaiting;
  pthread_mutex_unlock(&mu);
  return r;
}

void fakelikwid_release(void) {
  pthread_mutex_lock(&mu);
  gateOpen = 1;
  gateFn[0] = 0;
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
}

// With on set, perfmon_init starts a child process on the calling thread,
// as LIKWID starts its access daemon; fakelikwid_end_child lets it exit.
void fakelikwid_spawn_child(int on) {
  pthread_mutex_lock(&mu);
  spawnChild = on;
  pthread_mutex_unlock(&mu);
}

void fakelikwid_end_child(void) {
  pthread_mutex_lock(&mu);
  if (childPipe >= 0) close(childPipe);
  childPipe = -1;
  pthread_mutex_unlock(&mu);
}

// The pid of the child perfmon_init started, -1 when there is none.
int fakelikwid_child_pid(void) {
  pthread_mutex_lock(&mu);
  int p = (int)child;
  pthread_mutex_unlock(&mu);
  return p;
}

// Copies the call log ("function(argument) thread-id" lines) into buf.
int fakelikwid_log(char* buf, int len) {
  pthread_mutex_lock(&mu);
  int n = (int)loglen;
  if (buf && len > 0) {
    int c = n < len - 1 ? n : len - 1;
    if (c > 0) memcpy(buf, logbuf, (size_t)c);
    buf[c < 0 ? 0 : c] = 0;
  }
  pthread_mutex_unlock(&mu);
  return n;
}

// ---- the LIKWID entry points ----

int topology_init(void) { return enter("topology_init", NULL); }
void topology_finalize(void) { enter("topology_finalize", NULL); }

void HPMmode(int mode) {
  char a[16];
  snprintf(a, sizeof a, "%d", mode);
  enter("HPMmode", a);
}
int HPMinit(void) { return enter("HPMinit", NULL); }
int HPMaddThread(int cpu) {
  char a[16];
  snprintf(a, sizeof a, "%d", cpu);
  return enter("HPMaddThread", a);
}

int cpustr_to_cpulist(const char* s, int* list, int length) {
  int rc = enter("cpustr_to_cpulist", s);
  if (rc != 0) return rc;
  int sock = -1;
  if (sscanf(s, "S%d:0", &sock) != 1 || sock < 0 || sock >= MAX_SOCKETS || length < 1) return 0;
  pthread_mutex_lock(&mu);
  int ok = sockFirstSet[sock];
  if (ok) list[0] = sockFirst[sock];
  pthread_mutex_unlock(&mu);
  return ok ? 1 : 0;
}

int perfmon_init(int n, const int* cpus) {
  char a[256] = "";
  int off = logging ? snprintf(a, sizeof a, "%d:", n) : 0;
  for (int i = 0; logging && i < n && off > 0 && off < (int)sizeof a - 8; ++i)
    off += snprintf(a + off, sizeof a - (size_t)off, "%s%d", i ? "," : "", cpus[i]);
  int rc = enter("perfmon_init", a);
  if (rc != 0) return rc;
  pthread_mutex_lock(&mu);
  nthreads = n;
  ngroups = 0;
  if (spawnChild && child < 0) {
    int fds[2];
    if (pipe(fds) == 0) {
      pid_t p = fork();
      if (p == 0) {
        char b;
        close(fds[1]);
        while (read(fds[0], &b, 1) > 0) {
        }
        _exit(0);
      }
      close(fds[0]);
      child = p;
      childPipe = fds[1];
    }
  }
  pthread_mutex_unlock(&mu);
  return 0;
}

int perfmon_addEventSet(const char* estr) {
  int rc = enter("perfmon_addEventSet", estr);
  if (rc != 0) return rc;
  if (!estr || !*estr) return -22;  // like LIKWID: an empty set cannot be added
  pthread_mutex_lock(&mu);
  if (ngroups >= MAX_GROUPS) {
    pthread_mutex_unlock(&mu);
    return -12;
  }
  int g = ngroups++;
  groupNumEvents[g] = 0;
  const char* p = estr;
  while (*p && groupNumEvents[g] < MAX_EVENTS) {
    const char* colon = strchr(p, ':');
    const char* comma = strchr(p, ',');
    if (!colon || (comma && comma < colon)) break;
    size_t len = (size_t)(colon - p);
    if (len > 63) len = 63;
    memcpy(groupEvents[g][groupNumEvents[g]], p, len);
    groupEvents[g][groupNumEvents[g]][len] = 0;
    groupBase[g][groupNumEvents[g]] = baseOf(groupEvents[g][groupNumEvents[g]]);
    groupNumEvents[g]++;
    if (!comma) break;
    p = comma + 1;
  }
  pthread_mutex_unlock(&mu);
  return g;
}

int perfmon_setupCounters(int gid) {
  char a[16];
  snprintf(a, sizeof a, "%d", gid);
  return enter("perfmon_setupCounters", a);
}
int perfmon_startCounters(void) { return enter("perfmon_startCounters", NULL); }
int perfmon_readCounters(void) { return enter("perfmon_readCounters", NULL); }
int perfmon_stopCounters(void) { return enter("perfmon_stopCounters", NULL); }

double perfmon_getLastResult(int gid, int eid, int tid) {
  char a[48] = "";
  if (logging) snprintf(a, sizeof a, "%d,%d,%d", gid, eid, tid);
  enter("perfmon_getLastResult", a);
  pthread_mutex_lock(&mu);
  double v = NAN;
  if (gid >= 0 && gid < ngroups && eid >= 0 && eid < groupNumEvents[gid] && tid >= 0 && tid < nthreads)
    v = countOf(groupBase[gid][eid], tid);
  pthread_mutex_unlock(&mu);
  return v;
}

double perfmon_getLastTimeOfGroup(int gid) {
  char a[16] = "";
  if (logging) snprintf(a, sizeof a, "%d", gid);
  enter("perfmon_getLastTimeOfGroup", a);
  pthread_mutex_lock(&mu);
  double t = lastTime;
  pthread_mutex_unlock(&mu);
  return t;
}

void perfmon_finalize(void) {
  enter("perfmon_finalize", NULL);
  pthread_mutex_lock(&mu);
  if (child > 0) {
    if (childPipe >= 0) close(childPipe);
    childPipe = -1;
    waitpid(child, NULL, 0);
    child = -1;
  }
  pthread_mutex_unlock(&mu);
}

int power_init(int cpu) {
  char a[16];
  snprintf(a, sizeof a, "%d", cpu);
  return enter("power_init", a);
}
const FakePowerInfo* get_powerInfo(void) {
  enter("get_powerInfo", NULL);
  return &power;
}
void power_finalize(void) { enter("power_finalize", NULL); }
