#include "collectors/collectorManager.h"

#include <thread>
#include <vector>

#include "collectors/availableCollectors.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvCore/configBinder.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

constexpr const char* kComponent = "CollectorManager";

// Init of one collector. In the configuration check, a collector that
// fails only because this node lacks what it reads is noted, with what it
// logged, rather than reported as a configuration problem.
orv::Error initCollector(MetricCollector& c, const std::string& name, const std::string& raw) {
  if (!orv::CheckOnly()) return c.Init(raw);
  orvlogger::Capture local;
  orvlogger::Capture* outer = orvlogger::SwapCapture(&local);
  orv::Error err = c.Init(raw);
  orvlogger::SwapCapture(outer);
  if (err && err.unavailable()) {
    orv::CheckNote("collector " + name + " not available on this node: " + err.message());
    return {};
  }
  if (outer)
    for (auto& e : local.error) outer->error.push_back(std::move(e));
  return err;
}

class collectorManager final : public CollectorManager {
 public:
  explicit collectorManager(const CollectorRegistry& registry) : registry_(registry) {}

  orv::Error Init(std::shared_ptr<multichanticker::MultiChanTicker> ticker, orv::Duration duration,
                  orvchan::WaitGroup* wg, const std::string& path) override {
    collectors_.clear();
    serial_.clear();
    output_.reset();
    done_ = orvchan::MakeChan<bool>(0);
    wg_ = wg;
    ticker_ = std::move(ticker);
    duration_ = duration;

    orvconfig::json doc;
    if (orv::Error err = orvconfig::ReadFile(path, doc, {.firstValueOnly = true})) {
      orvlogger::Error(err.message());
      return err;
    }
    if (doc.is_null()) return {};
    if (!doc.is_object()) {
      orv::Error err(std::string("json: cannot unmarshal ") + doc.type_name() +
                     " into the collectors configuration object");
      orvlogger::Error(err.message());
      return err;
    }
    const auto& registry = registry_;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string& name = it.key();
      auto reg = registry.find(name);
      if (reg == registry.end()) {
        orvlogger::ComponentError(kComponent, "SKIP unknown collector", name);
        continue;
      }
      const auto& c = reg->second;
      if (orv::Error err = initCollector(*c, name, it.value().dump())) {
        orvlogger::ComponentError(kComponent, "Collector", name, "initialization failed:", err.message());
        continue;
      }
      orvlogger::ComponentDebug(kComponent, "ADD COLLECTOR", c->Name());
      (c->Parallel() ? collectors_ : serial_).push_back(c);
    }
    return {};
  }

  void AddOutput(orvmetric::MetricChan out) override { output_ = std::move(out); }

  void Start() override {
    tick_ = orvchan::MakeChan<orv::Time>(0);
    ticker_->AddChannel(tick_);
    wg_->Add(1);
    worker_ = std::thread([this] { run(); });
    orvlogger::ComponentDebug(kComponent, "STARTED");
  }

  void Close() override {
    if (!worker_.joinable()) return;
    orvlogger::ComponentDebug(kComponent, "CLOSE");
    done_->Send(true);
    bool v;
    while (done_->Recv(v)) {
    }
    worker_.join();
  }

  ~collectorManager() override { Close(); }

 private:
  // True when Close asked the worker to stop (tested without waiting).
  bool stopRequested() {
    bool v;
    return done_->TryRecv(v) != 0;
  }

  void run() {
    while (true) {
      orv::Time t{};
      bool tok = false, dv = false, dok = false;
      int which = orvchan::Select(orvchan::RecvCase(tick_, t, tok), orvchan::RecvCase(done_, dv, dok));
      if (which != 0 || !tok) break;
      if (!cycle(t)) break;
    }
    cleanup();
  }

  // One cycle: all parallel reads at once, then the serial ones. Returns
  // false when a stop request came in between.
  bool cycle(orv::Time t) {
    parallel_run_ = true;
    bool stopped = false;
    for (const auto& c : collectors_) {
      if (stopRequested()) {
        stopped = true;
        break;
      }
      orvlogger::ComponentDebug(kComponent, c->Name(), t);
      reads_.emplace_back([this, c] { c->Read(duration_, output_); });
    }
    joinReads();
    if (stopped) return false;
    for (const auto& c : serial_) {
      if (stopRequested()) return false;
      orvlogger::ComponentDebug(kComponent, c->Name(), t);
      c->Read(duration_, output_);
    }
    return true;
  }

  void joinReads() {
    for (auto& th : reads_) th.join();
    reads_.clear();
    parallel_run_ = false;
  }

  void cleanup() {
    if (parallel_run_) joinReads();
    for (const auto& c : collectors_) c->Close();
    for (const auto& c : serial_) c->Close();
    done_->Close();
    orvlogger::ComponentDebug(kComponent, "DONE");
    wg_->Done();
  }

  const CollectorRegistry& registry_;
  std::vector<std::shared_ptr<MetricCollector>> collectors_;
  std::vector<std::shared_ptr<MetricCollector>> serial_;
  orvmetric::MetricChan output_;
  orvchan::ChanPtr<bool> done_;
  orvchan::ChanPtr<orv::Time> tick_;
  std::shared_ptr<multichanticker::MultiChanTicker> ticker_;
  orv::Duration duration_{0};
  orvchan::WaitGroup* wg_ = nullptr;
  // Parallel reads in flight; touched only by the worker.
  std::vector<std::thread> reads_;
  bool parallel_run_ = false;
  std::thread worker_;
};

}  // namespace

std::pair<std::unique_ptr<CollectorManager>, orv::Error> NewCollectorManager(
    std::shared_ptr<multichanticker::MultiChanTicker> ticker, orv::Duration duration, orvchan::WaitGroup* wg,
    const std::string& path) {
  return NewCollectorManagerFrom(AvailableCollectors(), std::move(ticker), duration, wg, path);
}

std::pair<std::unique_ptr<CollectorManager>, orv::Error> NewCollectorManagerFrom(
    const CollectorRegistry& registry, std::shared_ptr<multichanticker::MultiChanTicker> ticker,
    orv::Duration duration, orvchan::WaitGroup* wg, const std::string& path) {
  auto m = std::make_unique<collectorManager>(registry);
  if (orv::Error err = m->Init(std::move(ticker), duration, wg, path)) return {nullptr, err};
  return {std::unique_ptr<CollectorManager>(std::move(m)), orv::Error()};
}

}  // namespace collectors
