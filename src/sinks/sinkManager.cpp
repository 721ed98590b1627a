#include "sinks/sinkManager.h"

#include <algorithm>

#include "pkg/orvChan/shutdown.h"
#include "pkg/orvChan/worker.h"
#include "pkg/orvCore/configBinder.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/status.h"
#include "pkg/orvLogger/orvLogger.h"

namespace sinks {

namespace {

constexpr const char* kComponent = "SinkManager";

class sinkManager final : public SinkManager {
 public:
  explicit sinkManager(const std::map<std::string, SinkConstructor>& registry) : registry_(registry) {}

  ~sinkManager() override { Close(); }

  orv::Error Init(orvchan::WaitGroup* wg, const std::string& path) {
    input_.reset();
    wg_ = wg;
    sinks_.clear();
    leftOut_.clear();
    if (path.empty()) return {};

    orvconfig::json doc;
    if (orv::Error err = orvconfig::ReadFile(path, doc, {.firstValueOnly = true})) {
      orvlogger::ComponentError(kComponent, err.message());
      return err;
    }
    if (!doc.is_object() && !doc.is_null()) {
      orv::Error err(std::string("json: cannot unmarshal ") + doc.type_name() + " into the sinks configuration object");
      orvlogger::ComponentError(kComponent, err.message());
      return err;
    }
    // The parser keeps the last value of a repeated key.
    for (auto it = doc.begin(); doc.is_object() && it != doc.end(); ++it) {
      err_ = AddOutput(it.key(), it.value().dump());
      if (err_) orvlogger::ComponentError(kComponent, err_.message());
      if (!sinks_.count(it.key())) {
        leftOut_.push_back(it.key());
        if (!orv::CheckOnly()) {
          auto st = orv::RegisterStatus(orv::StatusKind::kSink, it.key());
          st->SetState("left out");
          st->Error(err_ ? err_.message() : "initialization failed");
        }
      }
    }
    if (sinks_.empty()) {
      orvlogger::ComponentError(kComponent, "Found no usable sinks");
      return orv::Error("found no usable sinks");
    }
    return {};
  }

  orv::Error AddOutput(const std::string& name, const std::string& raw) {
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
      orv::Error e("sink constructor returned no sink");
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

  orv::Roster Members() const override {
    orv::Roster r;
    for (const auto& [name, s] : sinks_) r.running.push_back(name);
    r.leftOut = leftOut_;
    return r;
  }

  void AddInput(orvmetric::MetricChan in) override { input_ = std::move(in); }

  void Start() override {
    if (started_) return;
    started_ = true;
    for (const auto& [name, s] : sinks_) {
      auto st = orv::RegisterStatus(orv::StatusKind::kSink, s->Name());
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
  // Each sink takes the whole batch in one call, in the sinks' order.
  void forward(const orvmetric::ConstOrvMetricPtr* ms, size_t n) {
    for (size_t i = 0; i < n; ++i) orvlogger::ComponentDebug(kComponent, "WRITE", ms[i]);
    for (auto& [name, s] : sinks_) {
      Sink* sk = s.get();
      orv::StatusEntry* st = statusOf(name);
      size_t failed = 0;
      sk->WriteMany(ms, n, [sk, st, &failed](size_t, const orv::Error& err) {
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
      if (orv::Error err = s->Flush()) {
        if (orv::StatusEntry* st = statusOf(name)) st->Error("flush failed: " + err.message());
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
      const auto got = worker_.RecvUntil(input_, m, ok, due);
      if (got == orvchan::Worker::RecvResult::kStop) break;
      if (got == orvchan::Worker::RecvResult::kTimeout) {
        flushDue();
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
      for (auto& [name, s] : sinks_) s->EndBurst();
    }
    if (!input_) waitStopFlushing();
    // The router has stopped, so nothing more comes: what it handed over is
    // still written (a JetStream receiver may already have acknowledged
    // those records), up to the shutdown deadline. Only what is left then
    // is counted as dropped.
    if (input_) {
      orvmetric::OrvMetricPtr m;
      while ((!orvchan::ShuttingDown() || orvchan::SteadyClock::now() < orvchan::ShutdownDeadline()) &&
             input_->TryRecv(m) == 1)
        forward(m);
      for (auto& [name, s] : sinks_) s->EndBurst();
      if (size_t left = input_->Len(); left > 0) orv::CountDropped(kComponent, "shutdown", left);
    }
    closeSinks();
  }

  // Waits for the stop request, flushing the sinks when due meanwhile.
  void waitStopFlushing() {
    orvmetric::MetricChan none;
    orvmetric::OrvMetricPtr m;
    bool ok = false;
    while (worker_.RecvUntil(none, m, ok, nextDue()) == orvchan::Worker::RecvResult::kTimeout) flushDue();
  }

  void closeSinks() {
    for (auto& [name, s] : sinks_) s->Close();
    for (auto& [name, st] : status_) st->SetState("stopped");
  }

  orv::StatusEntry* statusOf(const std::string& name) {
    auto it = status_.find(name);
    return it == status_.end() ? nullptr : it->second.get();
  }

  const std::map<std::string, SinkConstructor>& registry_;
  orvmetric::MetricChan input_;
  orvchan::WaitGroup* wg_ = nullptr;
  // By entry name; the map's order is the order sinks see each record and
  // are closed in.
  std::map<std::string, std::unique_ptr<Sink>> sinks_;
  std::vector<std::string> leftOut_;  // entries of the file that made no sink
  orv::Error err_;                     // Init only: the last entry's outcome
  // By entry name, as sinks_; set by Start (the worker's from then on).
  std::map<std::string, std::shared_ptr<orv::StatusEntry>> status_;
  int maxForward_ = 50;
  orvchan::Worker worker_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace

std::pair<std::unique_ptr<SinkManager>, orv::Error> NewSinkManager(
    orvchan::WaitGroup* wg, const std::string& sinkConfigFile, const std::map<std::string, SinkConstructor>& registry) {
  auto m = std::make_unique<sinkManager>(registry);
  if (orv::Error err = m->Init(wg, sinkConfigFile)) {
    // Sinks made before the failure are closed by the manager's destructor.
    return {nullptr, err};
  }
  return {std::unique_ptr<SinkManager>(std::move(m)), orv::Error()};
}

std::pair<std::unique_ptr<SinkManager>, orv::Error> NewSinkManager(orvchan::WaitGroup* wg,
                                                                   const std::string& sinkConfigFile) {
  return NewSinkManager(wg, sinkConfigFile, AvailableSinks());
}

}  // namespace sinks
