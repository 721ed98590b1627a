#include "pkg/multiChanTicker/multiChanTicker.h"

#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace multichanticker {

namespace {

constexpr const char* kComponent = "MultiChanTicker";

class multiChanTicker final : public MultiChanTicker {
 public:
  ~multiChanTicker() override { Close(); }

  void Init(orv::Duration d) override {
    done_ = orvchan::MakeChan<bool>(0);
    ticker_.Start(d);
    worker_ = std::thread([this] { run(); });
  }

  void AddChannel(TickChan ch) override {
    orv::MutexLock lk(mu_);
    channels_.push_back(std::move(ch));
  }

  void Close() override {
    if (!worker_.joinable()) return;
    orvlogger::ComponentDebug(kComponent, "CLOSE");
    done_->Send(true);
    // The worker answers by closing done.
    bool v;
    while (done_->Recv(v)) {
    }
    worker_.join();
    ticker_.Stop();
  }

 private:
  void finish() {
    done_->Close();
    orvlogger::ComponentDebug(kComponent, "DONE");
  }

  void run() {
    const auto& tickC = ticker_.C();
    while (true) {
      orv::Time t{};
      bool tok = false, dval = false, dok = false;
      int which = orvchan::Select(orvchan::RecvCase(tickC, t, tok), orvchan::RecvCase(done_, dval, dok));
      if (which == 1) {
        finish();
        return;
      }
      orvlogger::ComponentDebug(kComponent, "Tick", t);
      size_t n;
      {
        orv::MutexLock lk(mu_);
        n = channels_.size();
      }
      for (size_t i = 0; i < n; ++i) {
        TickChan ch;
        {
          orv::MutexLock lk(mu_);
          ch = channels_[i];
        }
        orv::Time send = t;
        bool sok = false;
        int w = orvchan::Select(orvchan::SendCase(ch, send, sok), orvchan::RecvCase(done_, dval, dok));
        if (w == 1) {
          finish();
          return;
        }
      }
    }
  }

  orvchan::PeriodicTimer ticker_;
  orv::Mutex mu_;
  std::vector<TickChan> channels_ ORV_GUARDED_BY(mu_);
  orvchan::ChanPtr<bool> done_;
  std::thread worker_;
};

}  // namespace

std::shared_ptr<MultiChanTicker> NewTicker(orv::Duration d) {
  auto t = std::make_shared<multiChanTicker>();
  t->Init(d);
  return t;
}

}  // namespace multichanticker
