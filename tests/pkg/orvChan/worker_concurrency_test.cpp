// The worker thread's stop handshake: a body waiting on its input, one
// pausing, one held up where the request cannot reach it, and one left to
// end on its own.
#include "pkg/orvChan/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "support/harness.h"
#include "support/testProcess.h"

namespace {

using namespace std::chrono_literals;

TEST(Worker, CloseStopsABodyWaitingForInputAfterItsCleanup) {
  harness::LogCapture log(true);
  orvchan::WaitGroup wg;
  auto in = orvchan::MakeChan<int>(4);
  std::atomic<int> got{0};
  std::atomic<bool> cleaned{false};
  {
    orvchan::Worker w;
    w.Start("Named", &wg, [&] {
      int v = 0;
      bool ok = false;
      while (w.Recv(in, v, ok) && ok) got += v;
      cleaned = true;
    });
    EXPECT_EQ(wg.Count(), 1);
    in->Send(2);
    in->Send(3);
    ASSERT_TRUE(testsupport::WaitFor([&] { return got.load() == 5; }, 10s));
    w.Close();
    EXPECT_TRUE(cleaned.load());
    EXPECT_EQ(wg.Count(), 0);
    w.Close();  // a second Close is a no-op, as is the destructor's
  }
  EXPECT_EQ(log.CountDebug("Named"), 1u);
  EXPECT_EQ(log.CountDebug("DONE"), 1u);
}

TEST(Worker, ThreadWithoutComponentWritesNoDoneEntry) {
  harness::LogCapture log(true);
  orvchan::Worker w;
  w.Start("", nullptr, [&] { w.waitStop(); });
  w.Close();
  EXPECT_EQ(log.CountDebug("DONE"), 0u);
}

TEST(Worker, CloseWithoutStartAndAfterTheBodyLeftReturns) {
  orvchan::Worker never;
  never.Close();
  never.Close(1h, [] { ADD_FAILURE() << "no thread to hurry"; });

  // A body that ended on its own (its input closed) before the request.
  auto in = orvchan::MakeChan<int>(0);
  std::atomic<bool> left{false};
  orvchan::Worker w;
  w.Start("", nullptr, [&] {
    int v = 0;
    bool ok = true;
    while (w.Recv(in, v, ok) && ok) {
    }
    left = true;
  });
  in->Close();
  ASSERT_TRUE(testsupport::WaitFor([&] { return left.load(); }, 10s));
  w.Close(1h, [] { ADD_FAILURE() << "the body had ended"; });
}

TEST(Worker, WaitForEndsEarlyOnTheStopRequest) {
  std::atomic<int> pauses{0};
  std::atomic<bool> sawStop{false};
  orvchan::Worker w;
  w.Start("", nullptr, [&] {
    // A pause far longer than any test: only the request ends it.
    while (w.WaitFor(pauses.load() == 0 ? 1ms : 24h)) ++pauses;
    sawStop = w.Stopping() && !w.WaitFor(0s);
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return pauses.load() >= 1; }, 10s));
  w.Close();
  EXPECT_EQ(pauses.load(), 1);
  EXPECT_TRUE(sawStop.load());
}

// The body sits in a plain receive the handshake cannot reach, at the
// request and again during its cleanup: late() is what ends each.
TEST(Worker, CloseWithPatienceRunsLateOnceForABodyHeldUp) {
  struct Case {
    const char* name;
    bool heldInCleanup;  // held up after it saw the request, not before
  };
  for (const Case& c : {Case{"held before the request", false}, Case{"held in its cleanup", true}}) {
    SCOPED_TRACE(c.name);
    auto blocked = orvchan::MakeChan<int>(0);
    std::atomic<bool> waiting{false};
    orvchan::Worker w;
    w.Start("", nullptr, [&] {
      if (c.heldInCleanup) w.waitStop();
      waiting = true;
      int v = 0;
      (void)blocked->Recv(v);
    });
    if (!c.heldInCleanup) {
      ASSERT_TRUE(testsupport::WaitFor([&] { return waiting.load(); }, 10s));
    }
    int lates = 0;
    w.Close(10ms, [&] {
      ++lates;
      blocked->Close();
    });
    EXPECT_EQ(lates, 1);
    EXPECT_TRUE(waiting.load());
  }
}

TEST(Worker, CloseWithPatienceLeavesLateAloneWhenTheBodyStopsInTime) {
  auto in = orvchan::MakeChan<int>(1);
  orvchan::Worker w;
  std::atomic<bool> cleaned{false};
  w.Start("", nullptr, [&] {
    int v = 0;
    bool ok = false;
    while (w.Recv(in, v, ok) && ok) {
    }
    cleaned = true;
  });
  w.Close(1h, [] { ADD_FAILURE() << "the body honours the request"; });
  EXPECT_TRUE(cleaned.load());
}

// A body left behind owns its Worker through a shared pointer and destroys
// it on its own thread once its input closes.
TEST(Worker, DetachedBodyEndsOnItsOwnAndFreesWhatItOwns) {
  struct Owner {
    orvchan::Worker w;
    orvchan::ChanPtr<int> in = orvchan::MakeChan<int>(1);
  };
  auto o = std::make_shared<Owner>();
  std::weak_ptr<Owner> seen = o;
  std::atomic<bool> running{false};
  auto in = o->in;
  o->w.Start("", nullptr, [o, &running] {
    running = true;
    int v = 0;
    bool ok = false;
    while (o->w.Recv(o->in, v, ok) && ok) {
    }
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return running.load(); }, 10s));
  o->w.Detach();
  o->w.Close();  // after Detach: nothing to wait for
  o.reset();
  EXPECT_FALSE(seen.expired());
  in->Close();
  EXPECT_TRUE(testsupport::WaitFor([&] { return seen.expired(); }, 10s));
}

}  // namespace
