#include "pkg/httpServer/connectionTable.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pkg/orvLogger/orvLogger.h"

namespace httpserver {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetPhase(ConnState* cs, Phase p) {
  if (!cs) return;
  cs->since.store(NowNs(), std::memory_order_relaxed);
  cs->phase.store(p, std::memory_order_release);
}

ConnectionTable::ConnectionTable(unsigned poolSize, size_t cap, orvcore::Duration headerTimeout,
                                 orvcore::Duration bodyTimeout)
    : poolSize_(poolSize > 0 ? poolSize : 1),
      connsPerThread_(std::make_unique<std::atomic<int>[]>(poolSize_)),
      connCap_(cap),
      headerNs_(headerTimeout.count()),
      bodyNs_(bodyTimeout.count()) {}

ConnectionTable::~ConnectionTable() { StopSweeper(); }

size_t ConnectionTable::openConnections() const {
  size_t n = 0;
  for (unsigned i = 0; i < poolSize_; ++i) n += static_cast<size_t>(connsPerThread_[i].load(std::memory_order_relaxed));
  return n;
}

// Cuts the connections that have waited longest for a request (or for
// the rest of their headers) until no more than the cap are left once the
// cuts are done, counting `open` and `incoming` new ones. Says whether
// room is coming: a cut, one made before and not closed yet, or a
// connection handed to the library and not started yet (it may be idle);
// none when every connection has a request under way.
bool ConnectionTable::trimToCap(size_t open, size_t incoming) {
  orvcore::MutexLock cl(connM_);
  std::vector<std::pair<int64_t, ConnState*>> idle;  // only ever at the cap
  size_t cutBefore = 0;
  for (auto& [cs, cut] : conns_) {
    if (cut) {
      ++cutBefore;
      continue;
    }
    if (cs->fd < 0) continue;
    const int ph = cs->phase.load(std::memory_order_acquire);
    if (ph == kIdle || ph == kHeaders) idle.emplace_back(cs->since.load(std::memory_order_relaxed), cs);
  }
  const size_t left = open + incoming > cutBefore ? open + incoming - cutBefore : 0;
  const size_t need = std::min(left > connCap_ ? left - connCap_ : 0, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(need), idle.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < need; ++i) {
    conns_[idle[i].second] = true;
    ::shutdown(idle[i].second->fd, SHUT_RDWR);
  }
  return need > 0 || cutBefore > 0 || open > conns_.size();
}

bool ConnectionTable::AdmitOverCap() {
  const size_t open = openConnections();
  if (open < connCap_) return true;
  const bool admit = open < connCap_ + kCutSlack && trimToCap(open, 1);
  const uint64_t total = overCap_.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t now = NowNs();
  if (overCapLoggedNs_ == 0 || now - overCapLoggedNs_ >= 60'000'000'000) {
    orvlogger::Error("httpServer: " + std::to_string(connCap_) +
                     " connections open, the most allowed: the longest idle one is closed for a new one, or the new "
                     "one when none is idle (" +
                     std::to_string(total) + " times so far)");
    overCapLoggedNs_ = now;
  }
  return admit;
}

bool ConnectionTable::CutsPending() const { return openConnections() >= connCap_ + kCutSlack; }

void ConnectionTable::TrimPending() { trimToCap(openConnections(), 0); }

// Left to the numbers the process happens to have free, four clients could
// land on two pool threads, and sixteen on seven threads as 3-3-2-2-2-2-2,
// so that some clients were done a quarter of the time before others.
int ConnectionTable::Steer(int fd) {
  if (poolSize_ <= 1 || fd < 0) return fd;
  unsigned best = 0;
  int fewest = connsPerThread_[0].load(std::memory_order_relaxed);
  for (unsigned i = 1; i < poolSize_; ++i) {
    const int n = connsPerThread_[i].load(std::memory_order_relaxed);
    if (n < fewest) {
      fewest = n;
      best = i;
    }
  }
  const unsigned ufd = static_cast<unsigned>(fd);
  if (ufd % poolSize_ == best || fewest == connsPerThread_[ufd % poolSize_].load(std::memory_order_relaxed))
    return fd;
  // The lowest free number from one that names `best`; when that one is
  // taken, the next free may name another thread: a few more tries.
  unsigned from = ufd - ufd % poolSize_ + best;
  for (int tries = 0; tries < 8; ++tries) {
    const int nfd = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(from));
    if (nfd < 0) return fd;
    if (static_cast<unsigned>(nfd) % poolSize_ == best) {
      ::close(fd);
      return nfd;
    }
    ::close(nfd);
    from = static_cast<unsigned>(nfd) - static_cast<unsigned>(nfd) % poolSize_ + best;
    if (from <= static_cast<unsigned>(nfd)) from += poolSize_;
  }
  return fd;
}

void ConnectionTable::Handed(int fd) {
  connsPerThread_[static_cast<unsigned>(fd) % poolSize_].fetch_add(1, std::memory_order_relaxed);
}

void ConnectionTable::NotTaken(int fd) {
  connsPerThread_[static_cast<unsigned>(fd) % poolSize_].fetch_sub(1, std::memory_order_relaxed);
}

ConnState* ConnectionTable::Opened(int fd) {
  auto* cs = new ConnState;
  cs->fd = fd;
  cs->since.store(NowNs(), std::memory_order_relaxed);
  orvcore::MutexLock lk(connM_);
  conns_.emplace(cs, false);
  return cs;
}

void ConnectionTable::Closed(ConnState* cs) {
  if (!cs) return;
  {
    // The library closes the socket after this returns, so the sweeper,
    // which shuts sockets down under connM_, never hits a reused one.
    orvcore::MutexLock lk(connM_);
    conns_.erase(cs);
  }
  if (cs->fd >= 0) NotTaken(cs->fd);
  delete cs;
}

void ConnectionTable::StartSweeper() {
  if ((headerNs_ > 0 || bodyNs_ > 0) && !sweeper_.joinable()) sweeper_ = std::thread([this] { sweep(); });
}

void ConnectionTable::StopSweeper() {
  if (!sweeper_.joinable()) return;
  {
    orvcore::MutexLock lk(sweepM_);
    sweepStop_ = true;
  }
  sweepCv_.notify_all();
  sweeper_.join();
}

void ConnectionTable::sweep() {
  const int64_t hdr = headerNs_, body = bodyNs_;
  int64_t shortest = std::min(hdr > 0 ? hdr : INT64_MAX, body > 0 ? body : INT64_MAX);
  auto period = std::chrono::nanoseconds(std::clamp<int64_t>(shortest / 4, 20'000'000, 1'000'000'000));
  orvcore::UniqueLock lk(sweepM_);
  while (!sweepCv_.wait_for(lk.native(), period, [this]() ORV_REQUIRES(sweepM_) { return sweepStop_; })) {
    const int64_t now = NowNs();
    orvcore::MutexLock cl(connM_);
    for (auto& [cs, cut] : conns_) {
      if (cut || cs->fd < 0) continue;
      const int ph = cs->phase.load(std::memory_order_acquire);
      const int64_t in = now - cs->since.load(std::memory_order_relaxed);
      bool late = (ph == kHeaders && hdr > 0 && in > hdr) ||
                  (ph == kBody && body > 0 && cs->clientNs.load(std::memory_order_relaxed) + in > body);
      if (late) {
        cut = true;
        ::shutdown(cs->fd, SHUT_RDWR);
      }
    }
  }
}

}  // namespace httpserver
