/*
 * Runs one worker thread that takes ticks from a periodic timer and passes each tick's time to the
 * registered queues in turn. NewTicker returns the object already started, so queues are added
 * while run is working, and mu_ guards the list both use. Since a hand-over blocks, a slow
 * consumer delays the queues behind it.
 */
#include "pkg/multiChanTicker/multiChanTicker.h"

#include "pkg/orvChan/worker.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvLogger/orvLogger.h"

namespace multichanticker {

namespace {

constexpr const char* kComponent = "MultiChanTicker";

class multiChanTicker final : public MultiChanTicker {
 public:
  ~multiChanTicker() override { Close(); }

  void Init(orvcore::Duration d) override {
    ticker_.Start(d);
    worker_.Start(kComponent, nullptr, [this] { run(); });
  }

  void AddChannel(TickChan ch) override {
    orvcore::MutexLock lk(mu_);
    channels_.push_back(std::move(ch));
  }

  void Close() override {
    if (!worker_.Started()) return;
    orvlogger::ComponentDebug(kComponent, "CLOSE");
    worker_.Close();
    ticker_.Stop();
  }

 private:
  void run() {
    const auto& tickC = ticker_.C();
    orvcore::Time t{};
    bool tok = false;
    while (worker_.Recv(tickC, t, tok)) {
      if (!tok) {
        worker_.waitStop();
        return;
      }
      orvlogger::ComponentDebug(kComponent, "Tick", t);
      size_t n;
      {
        // The lock is not held during Send, so a blocked consumer does not hold up AddChannel.
        // Queues are only appended, so indexes below n stay valid; one added meanwhile waits for
        // the next tick.
        orvcore::MutexLock lk(mu_);
        n = channels_.size();
      }
      for (size_t i = 0; i < n; ++i) {
        TickChan ch;
        {
          orvcore::MutexLock lk(mu_);
          ch = channels_[i];
        }
        // A closed queue is passed over; Close ends the hand-over.
        if (!worker_.Send(ch, t) && worker_.Stopping()) return;
      }
    }
  }

  orvchan::PeriodicTimer ticker_;
  orvcore::Mutex mu_;
  std::vector<TickChan> channels_ ORV_GUARDED_BY(mu_);
  orvchan::Worker worker_;
};

}  // namespace

std::shared_ptr<MultiChanTicker> NewTicker(orvcore::Duration d) {
  auto t = std::make_shared<multiChanTicker>();
  t->Init(d);
  return t;
}

}  // namespace multichanticker
