#include "collectors/collectorManager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "collectors/availableCollectors.h"
#include "pkg/orvChan/handOver.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvChan/worker.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/status.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

constexpr const char* kComponent = "CollectorManager";

// How long Close waits for reads that are still running before it leaves
// them behind (a read blocked on a hung mount may never return).
constexpr std::chrono::seconds kReadWaitAtClose{2};

std::atomic<int> gFailThreadStarts{0};

// A long-lived thread that reads one parallel collector whenever the manager
// asks. Shared with its thread, which may outlive the manager when a read
// never returns.
struct Reader {
  std::shared_ptr<MetricCollector> c;
  std::shared_ptr<orvcore::StatusEntry> status;
  std::thread th;
  orvcore::Mutex m;
  std::condition_variable cv;
  bool request ORV_GUARDED_BY(m) = false;
  bool quit ORV_GUARDED_BY(m) = false;
  bool busy ORV_GUARDED_BY(m) = false;  // asked and not yet returned
  // Manager worker only.
  bool inCycle = false;  // asked in the current cycle, not yet back
  bool stuck = false;    // still reading when a later tick came
  int index = 0;
};

void readerLoop(std::shared_ptr<Reader> r, orvcore::Duration duration, orvmetric::MetricChan out,
                orvchan::ChanPtr<int> finished) {
  orvcore::UniqueLock lk(r->m);
  while (true) {
    r->cv.wait(lk.native(), [&]() ORV_REQUIRES(r->m) { return r->request || r->quit; });
    if (r->quit) return;
    r->request = false;
    lk.unlock();
    {
      // All records of one read reach the router with one wake-up.
      orvchan::SendBurst burst(out);
      r->status->Begin();
      const uint64_t sentBefore = orvchan::SentByThisThread();
      r->c->Read(duration, out);
      r->status->AddOut(orvchan::SentByThisThread() - sentBefore);
      r->status->End();
    }
    lk.lock();
    r->busy = false;
    r->cv.notify_all();
    // One slot per reader: never waits.
    finished->TrySend(r->index);
  }
}

// Init of one collector. A collector that fails only because this node
// lacks what it reads is no configuration problem: the check notes it, and
// at start it gets one info entry in the same words instead of the error
// entries it and the manager would write (*absent is set). What else it
// logged is passed on.
orvcore::Error initCollector(MetricCollector& c, const std::string& name, const std::string& raw, bool* absent) {
  *absent = false;
  orvcore::CheckKeyScope scope("collector " + name);
  orvlogger::Capture local;
  orvlogger::Capture* outer = orvlogger::SwapCapture(&local);
  orvcore::Error err = c.Init(raw);
  orvlogger::SwapCapture(outer);
  if (err && err.unavailable()) {
    *absent = true;
    std::string note = "collector " + name + " not available on this node: " + err.message();
    if (orvcore::CheckOnly()) {
      orvcore::CheckNote(std::move(note));
      return {};
    }
    // Its debug entries still say why (a library's own status, say).
    for (const auto& l : local.debug) orvlogger::detail::Write(orvlogger::detail::Writer::Debug, l);
    orvlogger::ComponentInfo(kComponent, note);
    return err;
  }
  if (orvcore::CheckOnly()) {
    if (outer)
      for (auto& e : local.error) outer->error.push_back(std::move(e));
    return err;
  }
  using orvlogger::detail::Writer;
  for (const auto& [w, lines] : {std::pair{Writer::Debug, &local.debug}, std::pair{Writer::Info, &local.info},
                                 std::pair{Writer::Warn, &local.warn}, std::pair{Writer::Error, &local.error}})
    for (const auto& l : *lines) orvlogger::detail::Write(w, l);
  return err;
}

class collectorManager final : public CollectorManager {
 public:
  explicit collectorManager(const CollectorRegistry& registry) : registry_(registry) {}

  orvcore::Error Init(std::shared_ptr<multichanticker::MultiChanTicker> ticker, orvcore::Duration duration,
                  orvchan::WaitGroup* wg, const std::string& path) override {
    collectors_.clear();
    serial_.clear();
    entries_.clear();
    setMembers({});
    output_.reset();
    wg_ = wg;
    ticker_ = std::move(ticker);
    duration_ = duration;

    orvconfig::json doc;
    if (orvcore::Error err = orvconfig::ReadJson(path, doc, {.firstValueOnly = true})) {
      orvlogger::Error(err.message());
      return err;
    }
    if (doc.is_null()) return {};
    if (!doc.is_object()) {
      orvcore::Error err(std::string("json: cannot unmarshal ") + doc.type_name() +
                     " into the collectors configuration object");
      orvlogger::Error(err.message());
      return err;
    }
    orvcore::Roster members;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string& name = it.key();
      if (auto c = initEntry(name, it.value())) {
        members.running.push_back(name);
        entries_[name] = it.value();
        (c->Parallel() ? collectors_ : serial_).push_back(std::move(c));
      } else {
        members.leftOut.push_back(name);
      }
    }
    setMembers(std::move(members));
    return {};
  }

  orvcore::Roster Members() const override {
    orvcore::MutexLock lk(membersMu_);
    return members_;
  }

  orvcore::ReloadOutcome Reload(const std::string& path) override {
    orvcore::ReloadOutcome refused;
    orvconfig::json doc;
    if (orvcore::Error err = orvconfig::ReadJson(path, doc, {.firstValueOnly = true})) {
      refused.err = err;
      return refused;
    }
    if (doc.is_null()) doc = orvconfig::json::object();
    if (!doc.is_object()) {
      refused.err = orvcore::Error(std::string("json: cannot unmarshal ") + doc.type_name() +
                               " into the collectors configuration object");
      return refused;
    }
    if (!started_.load()) {
      refused.err = orvcore::Error("the collectors do not run");
      return refused;
    }
    if (auto done = reload_.Call(std::move(doc))) return std::move(*done);
    refused.err = orvcore::Error("the collectors have stopped");
    return refused;
  }

  void AddOutput(orvmetric::MetricChan out) override { output_ = std::move(out); }

  void Start() override {
    if (worker_.Started()) return;
    tick_ = orvchan::MakeChan<orvcore::Time>(0);
    buildReaders();
    ticker_->AddChannel(tick_);
    started_.store(true);
    worker_.Start(kComponent, wg_, [this] { run(); });
    orvlogger::ComponentDebug(kComponent, "STARTED");
  }

  void Close() override {
    if (!worker_.Started()) {
      reload_.End();
      return;
    }
    orvlogger::ComponentDebug(kComponent, "CLOSE");
    worker_.Close();
  }

  ~collectorManager() override { Close(); }

 private:
  // One reader per parallel collector, indexed as collectors_; the read
  // threads start on the first read.
  void buildReaders() {
    readers_.clear();
    serialStatus_.clear();
    finished_ = orvchan::MakeChan<int>(std::max<size_t>(collectors_.size(), 1));
    for (size_t i = 0; i < collectors_.size(); ++i) {
      auto r = std::make_shared<Reader>();
      r->c = collectors_[i];
      r->index = static_cast<int>(i);
      r->status = orvcore::RegisterStatus(orvcore::StatusKind::kCollector, r->c->Name());
      r->status->SetState("running");
      readers_.push_back(std::move(r));
    }
    for (const auto& c : serial_) {
      serialStatus_.push_back(orvcore::RegisterStatus(orvcore::StatusKind::kCollector, c->Name()));
      serialStatus_.back()->SetState("running");
    }
  }

  void setMembers(orvcore::Roster r) {
    orvcore::MutexLock lk(membersMu_);
    members_ = std::move(r);
  }

  // The collector of an entry, initialised; null when it is left out
  // (logged, and named on the status pages unless absent from this node).
  std::shared_ptr<MetricCollector> initEntry(const std::string& name, const orvconfig::json& entry) {
    auto reg = registry_.find(name);
    if (reg == registry_.end()) {
      orvlogger::ComponentError(kComponent, "SKIP unknown collector", name);
      leftOut(name, "unknown collector");
      return nullptr;
    }
    const auto& c = reg->second;
    bool absent = false;
    orvcore::Error err = initCollector(*c, name, entry.dump(), &absent);
    if (err || (absent && orvcore::CheckOnly())) {
      if (!absent) {
        orvlogger::ComponentError(kComponent, "Collector", name, "initialization failed:", err.message());
        leftOut(name, "initialization failed: " + err.message());
      }
      return nullptr;
    }
    orvlogger::ComponentDebug(kComponent, "ADD COLLECTOR", c->Name());
    return c;
  }

  void run() {
    std::optional<orvcore::Time> next;
    while (true) {
      if (!next) {
        orvcore::Time t{};
        bool tok = false, dv = false, dok = false, wv = false, wok = false;
        const int w = orvchan::Select(orvchan::RecvCase(tick_, t, tok), orvchan::RecvCase(worker_.Done(), dv, dok),
                                      orvchan::RecvCase(reload_.Wake(), wv, wok));
        if (w == 1) {
          worker_.MarkStopping();
          break;
        }
        if (w == 2) {
          // Between two cycles: no read of this manager runs.
          reload_.Serve([this](orvconfig::json& doc) { return applyReload(doc); });
          continue;
        }
        if (!tok) break;
        next = t;
      }
      orvcore::Time t = *next;
      next.reset();
      if (!cycle(t, next)) break;
    }
    reload_.End();
    cleanup();
  }

  // On the worker between two cycles (no read runs): the collectors of the
  // file's entries. A collector object serves one entry name, so a changed
  // entry closes it and initialises it again with the new entry.
  orvcore::ReloadOutcome applyReload(const orvconfig::json& doc) {
    orvcore::ReloadOutcome out;
    if (orvchan::ShuttingDown()) {
      out.err = orvcore::Error("a stop has begun");
      return out;
    }
    int idx, outstanding = 0;
    while (finished_->TryRecv(idx) == 1) readerBack(idx, outstanding);
    for (const auto& rp : readers_)
      if (rp->stuck) {
        out.err = orvcore::Error("the read of " + rp->c->Name() + " is still running");
        return out;
      }
    std::map<std::string, std::shared_ptr<MetricCollector>> running;
    for (const auto& [name, entry] : entries_) {
      auto reg = registry_.find(name);
      if (reg == registry_.end()) continue;
      auto it = doc.find(name);
      if (it != doc.end() && *it == entry) {
        out.kept.push_back(name);
        running[name] = reg->second;
        continue;
      }
      (it == doc.end() ? out.removed : out.replaced).push_back(name);
      const std::string display = reg->second->Name();
      orvlogger::ComponentDebug(kComponent, "RELOAD CLOSE", display);
      reg->second->Close();
      orvcore::UnregisterStatus(orvcore::StatusKind::kCollector, display);
    }
    // The read threads are idle between cycles: they end here and start
    // again with the next read, indexed as the new set.
    for (auto& rp : readers_) {
      {
        orvcore::MutexLock lk(rp->m);
        rp->quit = true;
      }
      rp->cv.notify_all();
      if (rp->th.joinable()) rp->th.join();
    }
    {
      orvcore::MutexLock lk(membersMu_);
      for (const auto& name : members_.leftOut) orvcore::UnregisterStatus(orvcore::StatusKind::kCollector, name);
    }
    orvcore::Roster members;
    std::map<std::string, orvconfig::json> entries;
    collectors_.clear();
    serial_.clear();
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string& name = it.key();
      std::shared_ptr<MetricCollector> c;
      const bool replaced = std::find(out.replaced.begin(), out.replaced.end(), name) != out.replaced.end();
      if (auto k = running.find(name); k != running.end()) {
        c = k->second;
      } else if ((c = initEntry(name, it.value()))) {
        if (!replaced) out.added.push_back(name);
      } else {
        if (replaced) out.replaced.erase(std::find(out.replaced.begin(), out.replaced.end(), name));
        out.leftOut.push_back(name);
        members.leftOut.push_back(name);
        continue;
      }
      members.running.push_back(name);
      entries[name] = it.value();
      (c->Parallel() ? collectors_ : serial_).push_back(std::move(c));
    }
    entries_ = std::move(entries);
    buildReaders();
    setMembers(std::move(members));
    return out;
  }

  // Starts the reader's thread on its first read; a thread that cannot be
  // started costs this read only.
  bool ensureThread(Reader& r) {
    if (r.th.joinable()) return true;
    try {
      if (gFailThreadStarts.load() > 0 && gFailThreadStarts.fetch_sub(1) > 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      r.th = std::thread(readerLoop, readers_[static_cast<size_t>(r.index)], duration_, output_, finished_);
      return true;
    } catch (const std::system_error& e) {
      orvlogger::ComponentError(kComponent, r.c->Name(), "read skipped: cannot start read thread:", e.what());
      return false;
    }
  }

  // A finished read of an earlier cycle.
  void readerBack(int idx, int& outstanding) {
    Reader& r = *readers_[static_cast<size_t>(idx)];
    if (r.inCycle) {
      r.inCycle = false;
      --outstanding;
    }
    if (r.stuck) {
      r.stuck = false;
      r.status->SetStuck(false);
      orvlogger::ComponentError(kComponent, r.c->Name(), "read returned, collected again");
    }
  }

  // One cycle: all parallel reads at once, waited for until they returned
  // or the next tick came (then taken into next), then the serial reads.
  // Returns false when a stop request came in between.
  bool cycle(orvcore::Time t, std::optional<orvcore::Time>& next) {
    int idx;
    int outstanding = 0;
    while (finished_->TryRecv(idx) == 1) readerBack(idx, outstanding);
    parallel_run_ = true;
    for (auto& rp : readers_) {
      Reader& r = *rp;
      if (worker_.StopRequested()) return false;
      if (r.stuck) continue;
      orvlogger::ComponentDebug(kComponent, r.c->Name(), t);
      if (!ensureThread(r)) continue;
      {
        orvcore::MutexLock lk(r.m);
        r.request = true;
        r.busy = true;
      }
      r.cv.notify_one();
      r.inCycle = true;
      ++outstanding;
    }
    // A closed tick queue never ends the wait.
    orvchan::ChanPtr<orvcore::Time> tick = tick_;
    while (outstanding > 0) {
      orvcore::Time nt{};
      bool fok = false, tok = false, dv = false, dok = false;
      int w = orvchan::Select(orvchan::RecvCase(finished_, idx, fok), orvchan::RecvCase(tick, nt, tok),
                              orvchan::RecvCase(worker_.Done(), dv, dok));
      if (w == 0) {
        readerBack(idx, outstanding);
      } else if (w == 1 && !tok) {
        tick.reset();
      } else if (w == 1) {
        // The next tick is due: the reads still running are left to
        // finish on their own and skipped until they have.
        next = nt;
        for (auto& rp : readers_) {
          if (!rp->inCycle) continue;
          rp->inCycle = false;
          rp->stuck = true;
          rp->status->SetStuck(true);
          orvlogger::ComponentError(kComponent, rp->c->Name(),
                                    "read still running at the next tick, skipped until it returns");
        }
        outstanding = 0;
      } else {
        worker_.MarkStopping();
        return false;
      }
    }
    parallel_run_ = false;
    for (size_t i = 0; i < serial_.size(); ++i) {
      if (worker_.StopRequested()) return false;
      orvlogger::ComponentDebug(kComponent, serial_[i]->Name(), t);
      serialStatus_[i]->Begin();
      const uint64_t sentBefore = orvchan::SentByThisThread();
      serial_[i]->Read(duration_, output_);
      serialStatus_[i]->AddOut(orvchan::SentByThisThread() - sentBefore);
      serialStatus_[i]->End();
    }
    return true;
  }

  // Waits, up to the bound, until no read runs any more. Returns the
  // readers whose read is still running.
  std::vector<std::shared_ptr<Reader>> waitReads() {
    auto until = std::chrono::steady_clock::now() + kReadWaitAtClose;
    if (orvchan::ShuttingDown()) until = std::min(until, orvchan::ShutdownDeadline());
    std::vector<std::shared_ptr<Reader>> running;
    for (auto& rp : readers_) {
      orvcore::UniqueLock lk(rp->m);
      if (!rp->cv.wait_until(lk.native(), until, [&]() ORV_REQUIRES(rp->m) { return !rp->busy; }))
        running.push_back(rp);
    }
    return running;
  }

  void cleanup() {
    auto running = waitReads();
    parallel_run_ = false;
    for (auto& rp : readers_) {
      bool left = std::find(running.begin(), running.end(), rp) != running.end();
      {
        orvcore::MutexLock lk(rp->m);
        rp->quit = true;
      }
      rp->cv.notify_all();
      if (!rp->th.joinable()) continue;
      if (left) {
        // Blocked in the system (a hung mount): the thread ends with the
        // process; the collector stays open since its read still uses it.
        orvlogger::ComponentError(kComponent, rp->c->Name(), "read still running at shutdown, left behind");
        rp->th.detach();
      } else {
        rp->th.join();
      }
    }
    for (auto& rp : readers_) {
      if (std::find(running.begin(), running.end(), rp) == running.end()) rp->c->Close();
    }
    for (const auto& c : serial_) c->Close();
    for (auto& rp : readers_) rp->status->SetState("stopped");
    for (auto& st : serialStatus_) st->SetState("stopped");
  }

  // An entry of the file that does not run: the status pages name it (an
  // absent device is no fault and is not reported).
  static void leftOut(const std::string& name, const std::string& why) {
    if (orvcore::CheckOnly()) return;
    auto st = orvcore::RegisterStatus(orvcore::StatusKind::kCollector, name);
    st->SetState("left out");
    st->Error(why);
  }

  const CollectorRegistry& registry_;
  std::vector<std::shared_ptr<MetricCollector>> collectors_;
  std::vector<std::shared_ptr<MetricCollector>> serial_;
  std::vector<std::shared_ptr<Reader>> readers_;
  std::vector<std::shared_ptr<orvcore::StatusEntry>> serialStatus_;  // one per serial_ entry
  mutable orvcore::Mutex membersMu_;
  orvcore::Roster members_ ORV_GUARDED_BY(membersMu_);  // by name in the file
  // The parsed entry of every running collector, by its name in the file.
  std::map<std::string, orvconfig::json> entries_;
  orvchan::HandOver<orvconfig::json, orvcore::ReloadOutcome> reload_;
  std::atomic<bool> started_{false};
  orvmetric::MetricChan output_;
  orvchan::ChanPtr<orvcore::Time> tick_;
  // Indexes of readers whose read returned.
  orvchan::ChanPtr<int> finished_;
  std::shared_ptr<multichanticker::MultiChanTicker> ticker_;
  orvcore::Duration duration_{0};
  orvchan::WaitGroup* wg_ = nullptr;
  bool parallel_run_ = false;
  orvchan::Worker worker_;
};

}  // namespace

void FailReadThreadStartsForTest(int n) { gFailThreadStarts.store(n); }

std::pair<std::unique_ptr<CollectorManager>, orvcore::Error> NewCollectorManager(
    std::shared_ptr<multichanticker::MultiChanTicker> ticker, orvcore::Duration duration, orvchan::WaitGroup* wg,
    const std::string& path) {
  return NewCollectorManagerFrom(AvailableCollectors(), std::move(ticker), duration, wg, path);
}

std::pair<std::unique_ptr<CollectorManager>, orvcore::Error> NewCollectorManagerFrom(
    const CollectorRegistry& registry, std::shared_ptr<multichanticker::MultiChanTicker> ticker,
    orvcore::Duration duration, orvchan::WaitGroup* wg, const std::string& path) {
  auto m = std::make_unique<collectorManager>(registry);
  if (orvcore::Error err = m->Init(std::move(ticker), duration, wg, path)) return {nullptr, err};
  return {std::unique_ptr<CollectorManager>(std::move(m)), orvcore::Error()};
}

}  // namespace collectors
