#include "sinks/sinkManager.h"

#include <algorithm>
#include <atomic>

#include "pkg/orvChan/handOver.h"
#include "pkg/orvChan/shortWaitSpin.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvChan/worker.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/status.h"
#include "pkg/prometheus/seriesStore.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/deliveryMarker.h"

namespace sinks {

namespace {

constexpr const char* kComponent = "SinkManager";

class sinkManager final : public SinkManager {
 public:
  explicit sinkManager(const std::map<std::string, SinkConstructor>& registry) : registry_(registry) {}

  ~sinkManager() override { Close(); }

  orvcore::Error Init(orvchan::WaitGroup* wg, const std::string& path) {
    input_.reset();
    wg_ = wg;
    sinks_.clear();
    entries_.clear();
    leftOut_.clear();
    if (path.empty()) return {};

    orvconfig::json doc;
    if (orvcore::Error err = orvconfig::ReadJson(path, doc, {.firstValueOnly = true})) {
      orvlogger::ComponentError(kComponent, err.message());
      return err;
    }
    if (!doc.is_object() && !doc.is_null()) {
      orvcore::Error err(std::string("json: cannot unmarshal ") + doc.type_name() + " into the sinks configuration object");
      orvlogger::ComponentError(kComponent, err.message());
      return err;
    }
    // The parser keeps the last value of a repeated key.
    for (auto it = doc.begin(); doc.is_object() && it != doc.end(); ++it) {
      err_ = AddOutput(it.key(), it.value().dump());
      if (err_) orvlogger::ComponentError(kComponent, err_.message());
      if (sinks_.count(it.key())) {
        entries_[it.key()] = it.value();
      } else {
        leftOut_.push_back(it.key());
        if (!orvcore::CheckOnly()) {
          auto st = orvcore::RegisterStatus(orvcore::StatusKind::kSink, it.key());
          st->SetState("left out");
          st->Error(err_ ? err_.message() : "initialization failed");
        }
      }
    }
    publishRoster();
    if (sinks_.empty()) {
      orvlogger::ComponentError(kComponent, "Found no usable sinks");
      return orvcore::Error("found no usable sinks");
    }
    return {};
  }

  orvcore::Error AddOutput(const std::string& name, const std::string& raw) {
    defaultSinkConfig common;
    // Lenient here: only the type matters; the sink itself reads the entry
    // strictly.
    orvconfig::Binder b;
    b.String("type", common.type);
    if (auto err = b.BindText(raw, "")) return err;
    auto reg = registry_.find(common.type);
    if (reg == registry_.end()) {
      orvlogger::ComponentError(kComponent, "SKIP", name, "unknown sink:", common.type);
      return {};
    }
    auto [s, err] = reg->second(name, raw);
    if (err) {
      orvlogger::ComponentError(kComponent, "SKIP", name, "initialization failed:", err.message());
      if (s) s->Close();
      return err;
    }
    if (!s) {
      orvcore::Error e("sink constructor returned no sink");
      orvlogger::ComponentError(kComponent, "SKIP", name, "initialization failed:", e.message());
      return e;
    }
    orvlogger::ComponentDebug(kComponent, "ADD SINK", s->Name(), "with name", "'" + name + "'");
    auto& slot = sinks_[name];
    // A replaced sink would otherwise keep its file or connection open.
    if (slot) slot->Close();
    slot = std::move(s);
    return {};
  }

  orvcore::Roster Members() const override {
    orvcore::MutexLock lk(rosterMu_);
    return roster_;
  }

  orvcore::ReloadOutcome Reload(const std::string& path) override {
    orvcore::ReloadOutcome refused;
    orvconfig::json doc;
    if (orvcore::Error err = orvconfig::ReadJson(path, doc, {.firstValueOnly = true})) {
      refused.err = err;
      return refused;
    }
    if (!doc.is_object()) {
      refused.err = orvcore::Error(std::string("json: cannot unmarshal ") + doc.type_name() +
                               " into the sinks configuration object");
      return refused;
    }
    if (!started_.load()) {
      refused.err = orvcore::Error("the sink manager does not run");
      return refused;
    }
    if (auto done = reload_.Call(Request{std::move(doc), false})) return std::move(*done);
    refused.err = orvcore::Error("the sink manager has stopped");
    return refused;
  }

  void Reopen() override {
    if (started_.load()) reload_.Call(Request{{}, true});
  }

  void AddInput(orvmetric::MetricChan in) override { input_ = std::move(in); }
  void SetSeriesTap(std::shared_ptr<prometheus::SeriesStore> store) override { series_ = std::move(store); }

  void Start() override {
    if (started_) return;
    started_.store(true);
    for (const auto& [name, s] : sinks_) {
      auto st = orvcore::RegisterStatus(orvcore::StatusKind::kSink, s->Name());
      st->SetState("running");
      status_[name] = std::move(st);
    }
    worker_.Start(kComponent, wg_, [this] { run(); });
    orvlogger::ComponentDebug(kComponent, "STARTED");
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (!started_) {
      // Never started: no worker to hand the sinks' closing to.
      reload_.End();
      closeSinks();
      return;
    }
    orvlogger::ComponentDebug(kComponent, "CLOSE");
    worker_.Close();
  }

 private:
  // From here on a record is read only: the sinks get it as const.
  void forward(orvmetric::OrvMetricPtr& m) {
    const orvmetric::ConstOrvMetricPtr c(std::move(m));
    forward(&c, 1);
  }
  // The records between delivery markers go to the sinks as one batch
  // each; a marker asks every sink to report when what it has so far is
  // delivered.
  void forward(const orvmetric::ConstOrvMetricPtr* ms, size_t n) {
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!orvmetric::IsDeliveryMarker(ms[i])) continue;
      if (i > from) write(ms + from, i - from);
      markerReached(ms[i]);
      from = i + 1;
    }
    if (n > from) write(ms + from, n - from);
  }

  void markerReached(const orvmetric::ConstOrvMetricPtr& m) {
    std::shared_ptr<orvmetric::DeliveryBarrier> b = orvmetric::BarrierOfMarker(m);
    if (!b) return;
    b->Expect(static_cast<int>(sinks_.size()));
    for (auto& [name, s] : sinks_) s->WhenDelivered([b](bool delivered) { b->Arrive(delivered); });
  }

  // Each sink takes the whole batch in one call, in the sinks' order.
  void write(const orvmetric::ConstOrvMetricPtr* ms, size_t n) {
    for (size_t i = 0; i < n; ++i) orvlogger::ComponentDebug(kComponent, "WRITE", ms[i]);
    // Only after a reload whose sinks could all not be made.
    if (sinks_.empty()) orvcore::CountDropped(kComponent, "no sink", n);
    if (series_) series_->Update(ms, n);
    for (auto& [name, s] : sinks_) {
      Sink* sk = s.get();
      orvcore::StatusEntry* st = statusOf(name);
      size_t failed = 0;
      sk->WriteMany(ms, n, [sk, st, &failed](size_t, const orvcore::Error& err) {
        ++failed;
        if (st) st->Error("write failed: " + err.message());
        orvlogger::ComponentError(kComponent, "WRITE", sk->Name(), "write failed:", err.message());
      });
      if (st) {
        st->AddIn(n);
        st->AddOut(n - failed);
      }
    }
  }

  // A sink without a delivery queue writes at the end of a burst (or in
  // its flush): that is its last send on the status pages.
  void endBursts() {
    for (auto& [name, s] : sinks_) {
      orvcore::StatusEntry* st = statusOf(name);
      if (st) st->Begin();
      s->EndBurst();
      if (st) st->End();
    }
  }

  // The earliest time a sink wants its buffer flushed.
  orvchan::SteadyClock::time_point nextDue() const {
    auto due = orvchan::SteadyClock::time_point::max();
    for (const auto& [name, s] : sinks_) due = std::min(due, s->FlushDue());
    return due;
  }

  // Flushes every sink whose buffer is due; the sinks' timers were this.
  void flushDue() {
    const auto now = orvchan::SteadyClock::now();
    for (auto& [name, s] : sinks_) {
      if (s->FlushDue() > now) continue;
      orvlogger::ComponentDebug(s->Name(), "Starting flush triggered by flush timer");
      orvcore::StatusEntry* st = statusOf(name);
      if (st) st->Begin();
      orvcore::Error err = s->Flush();
      if (st) st->End();
      if (err) {
        if (st) st->Error("flush failed: " + err.message());
        orvlogger::ComponentError(s->Name(), "Flush triggered by flush timer: flush failed:", err.message());
      }
    }
  }

  void run() {
    bool ok = false;
    while (input_) {
      // A waiting Close goes first, so that it waits for the current burst
      // at most, however full the input is.
      if (worker_.StopRequested()) break;
      const auto due = nextDue();
      if (due <= orvchan::SteadyClock::now()) {
        flushDue();
        continue;
      }
      orvmetric::OrvMetricPtr m;
      const Got got = wait(input_, m, ok, due);
      if (got == Got::kStop) break;
      if (got == Got::kTimeout) {
        flushDue();
        continue;
      }
      if (got == Got::kReload) {
        reload_.Serve([this](Request& r) { return serve(r); });
        continue;
      }
      if (!ok) {
        // The input was closed: nothing more can come; the sinks' buffers
        // still go out when due, until Close.
        waitStopFlushing();
        break;
      }
      forward(m);
      // A burst of what is queued already, without looking at the stop
      // request; taken a batch at a time, one lock of the input per batch.
      constexpr size_t kBatch = 64;
      orvmetric::OrvMetricPtr batch[kBatch];
      orvmetric::ConstOrvMetricPtr readOnly[kBatch];
      for (size_t left = static_cast<size_t>(maxForward_); left > 0;) {
        const size_t n = input_->TryRecvMany(batch, std::min(left, kBatch));
        if (n == 0) break;
        left -= n;
        // Moves of the pointers only; the use counts are not touched.
        for (size_t i = 0; i < n; ++i) readOnly[i] = std::move(batch[i]);
        forward(readOnly, n);
        for (size_t i = 0; i < n; ++i) readOnly[i].reset();
      }
      endBursts();
    }
    if (!input_) waitStopFlushing();
    // A reload asked for from now on is refused: the sinks are closing.
    reload_.End();
    // The router has stopped, so nothing more comes: what it handed over is
    // still written (a JetStream receiver may already have acknowledged
    // those records), up to the shutdown deadline. Only what is left then
    // is counted as dropped.
    if (input_) {
      orvmetric::OrvMetricPtr m;
      while ((!orvchan::ShuttingDown() || orvchan::SteadyClock::now() < orvchan::ShutdownDeadline()) &&
             input_->TryRecv(m) == 1)
        forward(m);
      endBursts();
      if (size_t left = input_->Len(); left > 0) orvcore::CountDropped(kComponent, "shutdown", left);
    }
    closeSinks();
  }

  // Waits for the stop request, flushing the sinks when due meanwhile.
  void waitStopFlushing() {
    orvmetric::MetricChan none;
    orvmetric::OrvMetricPtr m;
    bool ok = false;
    while (true) {
      const Got got = wait(none, m, ok, nextDue());
      if (got == Got::kStop) return;
      if (got == Got::kTimeout) flushDue();
      if (got == Got::kReload) reload_.Serve([this](Request& r) { return serve(r); });
    }
  }

  // The worker's one wait: a record of in (none without it), the stop
  // request, a reload to serve, or the deadline.
  enum class Got { kRecord, kStop, kReload, kTimeout };
  Got wait(const orvmetric::MetricChan& in, orvmetric::OrvMetricPtr& m, bool& ok,
           orvchan::SteadyClock::time_point deadline) {
    if (worker_.Stopping()) return Got::kStop;
    bool dv = false, dok = false, wv = false, wok = false;
    int w;
    if (in) {
      spin_.Spin([&in] { return in->Len() > 0 || in->Closed(); });
      spin_.BeforeBlock();
      w = orvchan::SelectUntil(deadline, orvchan::RecvCase(in, m, ok), orvchan::RecvCase(worker_.Done(), dv, dok),
                               orvchan::RecvCase(reload_.Wake(), wv, wok));
      spin_.AfterBlock();
    } else {
      w = orvchan::SelectUntil(deadline, orvchan::RecvCase(worker_.Done(), dv, dok),
                               orvchan::RecvCase(reload_.Wake(), wv, wok));
      if (w >= 0) ++w;
    }
    if (w == orvchan::kSelectTimeout) return Got::kTimeout;
    if (w == 1) {
      worker_.MarkStopping();
      return Got::kStop;
    }
    if (w == 2) return Got::kReload;
    return Got::kRecord;
  }

  struct Request {
    orvconfig::json doc;
    bool reopenOnly = false;
  };
  orvcore::ReloadOutcome serve(const Request& r) {
    if (!r.reopenOnly) return applyReload(r.doc);
    for (auto& [name, s] : sinks_) s->Reopen();
    return {};
  }

  // On the worker, between two bursts: the sinks of the file's entries.
  // What the sinks removed or replaced hold is delivered (or counted) by
  // their Close before a replacement opens the same spool or file.
  orvcore::ReloadOutcome applyReload(const orvconfig::json& doc) {
    orvcore::ReloadOutcome out;
    if (orvchan::ShuttingDown()) {
      out.err = orvcore::Error("a stop has begun");
      return out;
    }
    std::vector<std::string> closing;
    for (const auto& [name, raw] : entries_) {
      auto it = doc.find(name);
      if (it == doc.end()) {
        out.removed.push_back(name);
        closing.push_back(name);
      } else if (*it != raw) {
        out.replaced.push_back(name);
        closing.push_back(name);
      } else {
        out.kept.push_back(name);
      }
    }
    for (const auto& name : closing) {
      auto s = std::move(sinks_[name]);
      sinks_.erase(name);
      entries_.erase(name);
      const std::string display = s->Name();
      orvlogger::ComponentDebug(kComponent, "RELOAD CLOSE", display);
      s->Close();
      // A replacement is a new sink, with figures of its own.
      status_.erase(name);
      orvcore::UnregisterStatus(orvcore::StatusKind::kSink, display);
    }
    std::vector<std::string> nowLeftOut;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string& name = it.key();
      if (entries_.count(name)) continue;
      const bool replaced = std::find(out.replaced.begin(), out.replaced.end(), name) != out.replaced.end();
      orvcore::Error err = AddOutput(name, it.value().dump());
      if (!sinks_.count(name)) {
        if (replaced) {
          // Its old sink is gone: the status pages keep the entry as left out.
          out.replaced.erase(std::find(out.replaced.begin(), out.replaced.end(), name));
        }
        out.leftOut.push_back(name);
        nowLeftOut.push_back(name);
        auto st = orvcore::RegisterStatus(orvcore::StatusKind::kSink, name);
        st->SetState("left out");
        st->Error(err ? err.message() : "initialization failed");
        status_.erase(name);
        continue;
      }
      entries_[name] = it.value();
      if (!replaced) out.added.push_back(name);
      if (std::find(leftOut_.begin(), leftOut_.end(), name) != leftOut_.end())
        orvcore::UnregisterStatus(orvcore::StatusKind::kSink, name);
      auto st = orvcore::RegisterStatus(orvcore::StatusKind::kSink, sinks_[name]->Name());
      st->SetState("running");
      status_[name] = std::move(st);
    }
    // Entries left out before and gone from the file now.
    for (const auto& name : leftOut_)
      if (!doc.contains(name)) orvcore::UnregisterStatus(orvcore::StatusKind::kSink, name);
    leftOut_ = std::move(nowLeftOut);
    publishRoster();
    if (sinks_.empty())
      orvlogger::ComponentError(kComponent, "Found no usable sinks: records are dropped (counted) until a reload "
                                            "brings one");
    return out;
  }

  void publishRoster() {
    orvcore::Roster r;
    for (const auto& [name, s] : sinks_) r.running.push_back(name);
    r.leftOut = leftOut_;
    orvcore::MutexLock lk(rosterMu_);
    roster_ = std::move(r);
  }

  void closeSinks() {
    for (auto& [name, s] : sinks_) s->Close();
    for (auto& [name, st] : status_) st->SetState("stopped");
  }

  orvcore::StatusEntry* statusOf(const std::string& name) {
    auto it = status_.find(name);
    return it == status_.end() ? nullptr : it->second.get();
  }

  const std::map<std::string, SinkConstructor>& registry_;
  orvmetric::MetricChan input_;
  orvchan::WaitGroup* wg_ = nullptr;
  // By entry name; the map's order is the order sinks see each record and
  // are closed in.
  std::map<std::string, std::unique_ptr<Sink>> sinks_;
  // The parsed entry each sink of sinks_ was made from.
  std::map<std::string, orvconfig::json> entries_;
  std::vector<std::string> leftOut_;  // entries of the file that made no sink
  mutable orvcore::Mutex rosterMu_;
  orvcore::Roster roster_ ORV_GUARDED_BY(rosterMu_);  // sinks_ and leftOut_, for other threads
  orvchan::HandOver<Request, orvcore::ReloadOutcome> reload_;
  orvchan::ShortWaitSpin spin_;  // worker only
  orvcore::Error err_;                     // Init only: the last entry's outcome
  // By entry name, as sinks_; set by Start (the worker's from then on).
  std::map<std::string, std::shared_ptr<orvcore::StatusEntry>> status_;
  std::shared_ptr<prometheus::SeriesStore> series_;  // set before Start
  int maxForward_ = 50;
  orvchan::Worker worker_;
  std::atomic<bool> started_{false};
  bool closed_ = false;
};

}  // namespace

std::pair<std::unique_ptr<SinkManager>, orvcore::Error> NewSinkManager(
    orvchan::WaitGroup* wg, const std::string& sinkConfigFile, const std::map<std::string, SinkConstructor>& registry) {
  auto m = std::make_unique<sinkManager>(registry);
  if (orvcore::Error err = m->Init(wg, sinkConfigFile)) {
    // Sinks made before the failure are closed by the manager's destructor.
    return {nullptr, err};
  }
  return {std::unique_ptr<SinkManager>(std::move(m)), orvcore::Error()};
}

std::pair<std::unique_ptr<SinkManager>, orvcore::Error> NewSinkManager(orvchan::WaitGroup* wg,
                                                                   const std::string& sinkConfigFile) {
  return NewSinkManager(wg, sinkConfigFile, AvailableSinks());
}

}  // namespace sinks
