#pragma once
// The daemon's signals, each delivered through a pipe to a thread of its
// own: SIGINT and SIGTERM into the shutdown handler's queue, SIGHUP to the
// reload.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/worker.h"
#include "pkg/orvCore/posix.h"

namespace orvmetricd {

// Signal delivery into a queue of one slot. The handler only writes the
// signal number into a pipe (async-signal-safe); a forwarding thread moves it
// into the queue without waiting, so a second signal before the first is
// taken is dropped.
class SignalQueue {
 public:
  SignalQueue() : ch_(orvchan::MakeChan<int>(1)) {}
  ~SignalQueue() { Stop(); }

  void Notify() {
    if (!orvcore::MakePipe(readEnd_, writeEnd_)) return;
    writeFd_.store(writeEnd_.get());
    // The loop ends on the stop byte that Stop writes; Close then only joins.
    forwarder_.Start("", nullptr, [this] {
      unsigned char b;
      while (true) {
        ssize_t n = ::read(readEnd_.get(), &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;
        // One waiting signal starts the shutdown; more add nothing.
        (void)ch_->TrySend(static_cast<int>(b));
      }
    });
    struct sigaction sa {};
    sa.sa_handler = &SignalQueue::handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }

  // From now on SIGINT and SIGTERM have their default effect.
  void Stop() {
    if (!forwarder_.Started()) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    unsigned char stop = 0;
    (void)!::write(writeEnd_.get(), &stop, 1);
    forwarder_.Close();
    writeFd_.store(-1);
    readEnd_.reset();
    writeEnd_.reset();
  }

  const orvchan::ChanPtr<int>& C() const { return ch_; }

 private:
  static void handler(int sig) {
    int saved = errno;
    int fd = writeFd_.load();
    if (fd >= 0) {
      unsigned char b = static_cast<unsigned char>(sig);
      (void)!::write(fd, &b, 1);
    }
    errno = saved;
  }

  static std::atomic<int> writeFd_;
  orvchan::ChanPtr<int> ch_;
  orvcore::Fd readEnd_, writeEnd_;
  orvchan::Worker forwarder_;
};

// SIGHUP, the signal of logrotate's postrotate and of systemctl reload: a
// thread of its own reopens the log file and checks the configuration on
// each one (see reloadConfiguration). Never ends the process.
class HangupSignal {
 public:
  ~HangupSignal() { Stop(); }

  void Notify(std::function<void()> onHangup) {
    if (!orvcore::MakePipe(readEnd_, writeEnd_)) return;
    writeFd_.store(writeEnd_.get());
    // As above: the stop byte ends the loop.
    worker_.Start("", nullptr, [this, onHangup = std::move(onHangup)] {
      unsigned char b;
      while (true) {
        ssize_t n = ::read(readEnd_.get(), &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;
        // Hang-ups that came while the last one was handled are one more.
        while (drainOne()) {
        }
        onHangup();
      }
    });
    struct sigaction sa {};
    sa.sa_handler = &HangupSignal::handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &sa, nullptr);
  }

  // A hang-up from now on is ignored; returns after a reload in progress.
  void Stop() {
    if (!worker_.Started()) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGHUP, &sa, nullptr);
    writeFd_.store(-1);
    unsigned char stop = 0;
    (void)!::write(writeEnd_.get(), &stop, 1);
    worker_.Close();
    readEnd_.reset();
    writeEnd_.reset();
  }

 private:
  bool drainOne() {
    struct pollfd p {readEnd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    unsigned char b;
    if (::read(readEnd_.get(), &b, 1) != 1) return false;
    if (b == 0) {
      // The stop request: put it back for the loop.
      (void)!::write(writeEnd_.get(), &b, 1);
      return false;
    }
    return true;
  }

  static void handler(int) {
    int saved = errno;
    int fd = writeFd_.load();
    if (fd >= 0) {
      unsigned char b = 1;
      (void)!::write(fd, &b, 1);
    }
    errno = saved;
  }

  static std::atomic<int> writeFd_;
  orvcore::Fd readEnd_, writeEnd_;
  orvchan::Worker worker_;
};


}  // namespace orvmetricd
