#pragma once
// The HTTP server's open connections and the limits on them: how many each
// pool thread serves (a new connection is steered to the thread with the
// fewest), the cap on open connections (at the cap a new one takes the place
// of the one that has waited longest without a request under way), and the
// time limits on a client's headers and body (a sweeper thread cuts the late
// ones).
//
// Threading: the acceptor calls AdmitOverCap, CutsPending, TrimPending,
// Steer, Handed and NotTaken; the library's pool threads call Opened, Closed
// and SetPhase for their connections; the owner calls StartSweeper and
// StopSweeper (the destructor stops it too). The counts are atomic; the set
// of connections is guarded by one lock, which the sweeper and the cap take
// to shut a socket down, so a socket is never shut down after Closed.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>

#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvCore/timeutil.h"

namespace httpserver {

int64_t NowNs();

// What a connection waits for, for the time limits.
enum Phase : int { kHeaders = 0, kBody = 1, kBusy = 2, kIdle = 3 };

// Per connection, from its start to its close. The phase and its clock are
// set by the connection's pool thread and read by the sweeper.
struct ConnState {
  int fd = -1;
  std::atomic<int> phase{kHeaders};
  std::atomic<int64_t> since{0};     // start of the phase
  std::atomic<int64_t> clientNs{0};  // body: time waited for the client before `since`
};

// Sets a connection's phase (null: nothing) and starts its clock.
void SetPhase(ConnState* cs, Phase p);

class ConnectionTable {
 public:
  // poolSize: the library's pool threads; cap: open connections allowed;
  // zero time limits are none.
  ConnectionTable(unsigned poolSize, size_t cap, orvcore::Duration headerTimeout, orvcore::Duration bodyTimeout);
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Connections cut a moment ago stay open until the library's thread has
  // closed them: room beyond the cap for those, from the reserve. With as
  // many as that still open the acceptor waits; new clients wait in the
  // backlog meanwhile.
  static constexpr size_t kCutSlack = 16;

  // At the cap: whether a new connection may be served; counted and, at
  // most once a minute, logged.
  bool AdmitOverCap();
  // Whether as many cut connections are still open as the slack allows.
  bool CutsPending() const;
  // Cuts idle connections until the open ones are within the cap.
  void TrimPending();
  // A descriptor for the accepted connection fd whose number names the pool
  // thread with the fewest connections; fd itself when it already does, or
  // when no such number is to be had (descriptors running out).
  int Steer(int fd);
  // The connection fd is handed to the library, or the library refused it.
  void Handed(int fd);
  void NotTaken(int fd);

  // The library started or closed a connection.
  ConnState* Opened(int fd);
  void Closed(ConnState* cs);

  // The header and body limits; only when one is set.
  void StartSweeper();
  void StopSweeper();

 private:
  size_t openConnections() const;
  bool trimToCap(size_t open, size_t incoming);
  void sweep();

  // The library gives a connection to the pool thread its descriptor number
  // names (the number modulo the pool's size; the next thread when that one
  // is full). Left to the numbers the process happens to have free, some
  // threads would serve more clients than others, and their clients would
  // be done later. The acceptor moves each connection to a number that
  // names the thread with the fewest connections (Steer); connsPerThread_
  // counts them, by descriptor number modulo the pool's size.
  const unsigned poolSize_;
  std::unique_ptr<std::atomic<int>[]> connsPerThread_;
  // Open connections allowed (from the limit of open files, less a reserve
  // that keeps the log, the sinks and the shutdown working).
  const size_t connCap_;
  std::atomic<uint64_t> overCap_{0};
  int64_t overCapLoggedNs_ = 0;  // acceptor only
  const int64_t headerNs_, bodyNs_;

  orvcore::Mutex connM_;
  // The open connections, each with whether it has been cut.
  std::unordered_map<ConnState*, bool> conns_ ORV_GUARDED_BY(connM_);

  orvcore::Mutex sweepM_;
  std::condition_variable sweepCv_;
  bool sweepStop_ ORV_GUARDED_BY(sweepM_) = false;
  std::thread sweeper_;
};

}  // namespace httpserver
