#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "internal/metricRouter/metricRouterImpl.h"
#include "orvunits/orvUnits.h"
#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/deliveryMarker.h"

namespace metricrouter::detail {

orvcore::Error routerCondition::Eval(const orvmetric::OrvMetric& m, bool& out) const {
  out = false;
  // Names resolve on the record itself in the precedence of the parameter
  // map, so no map is built per rule and record.
  orvexpr::MetricVariables vars(m);
  auto [v, err] = prog_->EvalBool(vars);
  if (err) return err;
  out = v;
  return {};
}

void metricRouter::Start() {
  if (started_) return;
  timestamp_ = orvcore::Now();
  tickchan_ = orvchan::MakeChan<orvcore::Time>(0);
  if (config_.interval_timestamp) ticker_->AddChannel(tickchan_);
  if (cache_) cache_->Start();
  // Receiver records need nothing of the forwarding thread's own: no host
  // name, no cache. With one output, where each record goes is plain, so
  // the receivers put theirs there themselves.
  if (recv_input_ && outputs_.size() == 1) {
    recvPath_ = std::make_shared<receiverPath>(outputs_[0], config_.interval_timestamp,
                                               std::make_shared<const ruleSet>(rules_), timestamp_);
    orvmetric::SetIngestPath(recv_input_, recvPath_);
  }
  started_ = true;
  worker_.Start(kComponent, wg_, [this] { run(); });
  orvlogger::ComponentDebug(kComponent, "STARTED");
}

void metricRouter::Close() {
  if (closed_) return;
  closed_ = true;
  orvlogger::ComponentDebug(kComponent, "CLOSE");
  // The receivers are closed before the router: none puts through the
  // path any more, and one started later must not.
  if (recvPath_) orvmetric::SetIngestPath(recv_input_, nullptr);
  if (started_) {
    worker_.Close();
  }
  if (cache_) {
    orvlogger::ComponentDebug(kComponent, "CACHE CLOSE");
    cache_->Close();
    cachewg_.Wait();
    // Aggregates of the last interval, evaluated as the cache stopped: the
    // forwarding thread has ended, so they are forwarded here, waiting at
    // most a second for room.
    stopping_ = false;
    orvmetric::OrvMetricPtr m;
    while (cache_input_->TryRecv(m) == 1) handleCache(m);
  }
}

template <class Handler>
void metricRouter::burst(const orvmetric::MetricChan& in, Handler handle) {
  // Taken a batch at a time: one lock of the input per batch.
  constexpr size_t kBatch = 64, kAhead = 2;
  orvmetric::OrvMetricPtr batch[kBatch];
  size_t left = static_cast<size_t>(rules_.maxForward - 1);
  while (left > 0 && !stopping_) {
    const size_t n = in->TryRecvMany(batch, std::min(left, kBatch));
    if (n == 0) break;
    left -= n;
    // Made on other processors: load the next records while this one is
    // handled.
    for (size_t i = 0; i < n && i < kAhead; ++i) batch[i]->Prefetch();
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) batch[i + kAhead]->Prefetch();
      if (stopping_) {
        // Close came while the output was full: what is taken already is
        // forwarded with the rest at the end.
        taken_.push_back({in.get() == coll_input_.get(), std::move(batch[i])});
        continue;
      }
      handle(batch[i]);
      batch[i].reset();
    }
  }
}

void metricRouter::run() {
  // A closed input would be ready for ever; it is left out from then on.
  orvmetric::MetricChan coll = coll_input_, recv = recv_input_, cacheIn = cache_input_;
  while (!stopping_) {
    orvmetric::OrvMetricPtr mk, mr, mc;
    orvcore::Time t{};
    bool okk = false, okr = false, okc = false, okt = false, dval = false, okd = false;
    // At high rates a short spin spares the sleep and the wake-up.
    inSpin_.Spin([&] { return (recv && recv->Len() > 0) || (coll && coll->Len() > 0); });
    inSpin_.BeforeBlock();
    int w = orvchan::Select(orvchan::RecvCase(cacheIn, mk, okk), orvchan::RecvCase(recv, mr, okr),
                            orvchan::RecvCase(coll, mc, okc), orvchan::RecvCase(tickchan_, t, okt),
                            orvchan::RecvCase(worker_.Done(), dval, okd));
    inSpin_.AfterBlock();
    // Between two wake-ups: a burst is handled under one rule set.
    if (reloadPending_.load(std::memory_order_acquire)) takeNewRules();
    switch (w) {
      case 0:
        if (!okk) { cacheIn.reset(); break; }
        handleCache(mk);
        break;
      case 1: {
        if (!okr) { recv.reset(); break; }
        orvchan::SendBurst b;
        for (const auto& o : outputs_) b.add(o.get());
        handleReceiver(mr);
        burst(recv, [this](orvmetric::OrvMetricPtr& m) { handleReceiver(m); });
        break;
      }
      case 2: {
        if (!okc) { coll.reset(); break; }
        // What one wake-up takes reaches the sink manager with one wake-up.
        orvchan::SendBurst b;
        for (const auto& o : outputs_) b.add(o.get());
        handleCollector(mc);
        burst(coll, [this](orvmetric::OrvMetricPtr& m) { handleCollector(m); });
        break;
      }
      case 3:
        if (!okt) { tickchan_.reset(); break; }
        timestamp_ = t;
        if (recvPath_) recvPath_->SetTime(t);
        orvlogger::ComponentDebug(kComponent, "Update timestamp", orvcore::UnixNano(t));
        break;
      default:
        stopping_ = true;
        break;
    }
  }
  // The producers have stopped, but what they handed over is forwarded
  // while the sink manager (closed after the router) still takes it: a
  // JetStream receiver acknowledges records once they are in our input.
  // Bounded by the shutdown deadline; only what is left then is counted.
  draining_ = true;
  {
    orvchan::SendBurst b;
    for (const auto& o : outputs_) b.add(o.get());
    for (auto& [j, um] : unput_) {
      if (drainExpired() || drainStalled_ || !put(outputs_[j], um)) orvcore::CountDropped(kComponent, "shutdown", 1);
    }
    unput_.clear();
    for (auto& [fromCollector, tm] : taken_) {
      if (drainExpired() || drainStalled_) {
        orvcore::CountDropped(kComponent, "shutdown", 1);
        continue;
      }
      if (fromCollector) handleCollector(tm);
      else handleReceiver(tm);
    }
    taken_.clear();
  }
  orvmetric::OrvMetricPtr m;
  for (const auto* in : {&coll, &recv}) {
    if (!*in) continue;
    orvchan::SendBurst b;
    for (const auto& o : outputs_) b.add(o.get());
    while (!drainExpired() && !drainStalled_ && (*in)->TryRecv(m) == 1) {
      if (in == &coll) handleCollector(m);
      else handleReceiver(m);
    }
  }
  size_t left = (coll ? coll->Len() : 0) + (recv ? recv->Len() : 0);
  if (left > 0) orvcore::CountDropped(kComponent, "shutdown", left);
}

bool metricRouter::drainExpired() const {
  return orvchan::ShuttingDown() && orvchan::SteadyClock::now() >= orvchan::ShutdownDeadline();
}

void metricRouter::handleCollector(orvmetric::OrvMetricPtr& m) {
  m->AddTag(rules_.hostname_tag, hostname_);
  if (config_.interval_timestamp) m->SetTime(timestamp_);
  if (!dropMetric(*m)) forward(m, cache_ != nullptr);
  if (cache_) cache_->Add(m);
}

void metricRouter::handleReceiver(orvmetric::OrvMetricPtr& m) {
  if (orvmetric::IsDeliveryMarker(m)) {
    forwardMarker(m);
    return;
  }
  if (config_.interval_timestamp) m->SetTime(timestamp_);
  if (dropMetric(*m)) return;
  forward(m);
}

void metricRouter::handleCache(orvmetric::OrvMetricPtr& m) {
  if (dropMetric(*m)) return;
  m->AddTag(rules_.hostname_tag, hostname_);
  forward(m);
}

bool DropRecord(const ruleSet& rs, const orvmetric::OrvMetric& m) {
  if (!rs.dropMetrics.empty() && rs.dropMetrics.count(m.Name())) return true;
  for (const auto& c : rs.dropIf) {
    bool v = false;
    if (auto err = c.Eval(m, v)) {
      orvlogger::ComponentError(kComponent, err.message(), c.Place());
      continue;
    }
    if (v) return true;
  }
  return false;
}

namespace {

void doAddTags(const ruleSet& rs, orvmetric::OrvMetric& m) {
  for (const auto& r : rs.addRules) {
    if (!r.cond.Always()) {
      bool v = false;
      if (auto err = r.cond.Eval(m, v)) {
        orvlogger::ComponentError(kComponent, err.message(), r.cond.Place());
        continue;
      }
      if (!v) continue;
    }
    m.AddTag(r.key, r.value);
  }
}

void doDelTags(const ruleSet& rs, orvmetric::OrvMetric& m) {
  for (const auto& r : rs.delRules) {
    if (!r.cond.Always()) {
      bool v = false;
      if (auto err = r.cond.Eval(m, v)) {
        orvlogger::ComponentError(kComponent, err.message(), r.cond.Place());
        continue;
      }
      if (!v) continue;
    }
    m.RemoveTag(r.key);
  }
}

}  // namespace

void ApplyRules(const ruleSet& rs, orvmetric::OrvMetric& m) {
  orvlogger::ComponentDebug(kComponent, "FORWARD", m);
  doAddTags(rs, m);
  doDelTags(rs, m);
  if (!rs.rename.empty()) {
    auto it = rs.rename.find(m.Name());
    if (it != rs.rename.end()) {
      std::string old = m.Name();
      m.SetName(it->second);
      m.AddMeta("oldname", old);
      doAddTags(rs, m);
      doDelTags(rs, m);
    }
  }
  if (rs.normalize_units || !rs.changePrefix.empty()) orvunits::PrepareUnit(m, rs.normalize_units, rs.changePrefix);
}

void receiverPath::Prepare(std::vector<orvmetric::OrvMetricPtr>& batch) {
  std::shared_ptr<const ruleSet> rs;
  {
    orvcore::MutexLock lk(mu_);
    rs = rules_;
  }
  const orvcore::Time stamp = stamp_.load(std::memory_order_relaxed);
  size_t kept = 0;
  for (auto& m : batch) {
    // As on the forwarding thread: a marker follows its records untouched.
    if (!orvmetric::IsDeliveryMarker(m)) {
      if (intervalTimestamp_) m->SetTime(stamp);
      if (DropRecord(*rs, *m)) {
        m.reset();
        continue;
      }
      ApplyRules(*rs, *m);
    }
    if (&batch[kept] != &m) batch[kept] = std::move(m);
    ++kept;
  }
  batch.resize(kept);
}

bool metricRouter::dropMetric(const orvmetric::OrvMetric& m) const { return DropRecord(rules_, m); }

bool metricRouter::put(const orvmetric::MetricChan& out, orvmetric::OrvMetricPtr& v) {
  if (out->TrySendFrom(v)) return true;
  if (draining_) {
    // Close has been asked for already; the consumer still takes records,
    // so room comes soon unless it has stopped: wait at most a second (and
    // never past the shutdown deadline), once. A consumer that took nothing
    // in that second gets no more waits.
    if (drainStalled_) return false;
    auto until = orvchan::SteadyClock::now() + std::chrono::seconds(1);
    if (orvchan::ShuttingDown()) until = std::min(until, orvchan::ShutdownDeadline());
    while (orvchan::SteadyClock::now() < until) {
      if (out->TrySendFrom(v)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drainStalled_ = true;
    return false;
  }
  // The queue is full: wait for room, but let Close end the wait, so that a
  // consumer that stopped taking records cannot hold up the shutdown.
  if (outSpin_.Spin([&out] { return out->Len() < out->Cap() || out->Closed(); }) && out->TrySendFrom(v)) {
    return true;
  }
  bool sok = false, dval = false, dok = false;
  outSpin_.BeforeBlock();
  int w = orvchan::Select(orvchan::SendCase(out, v, sok), orvchan::RecvCase(worker_.Done(), dval, dok));
  outSpin_.AfterBlock();
  if (w == 1) {
    stopping_ = true;
    return false;
  }
  return true;
}

void metricRouter::forwardMarker(orvmetric::OrvMetricPtr& m) {
  // Received records are forwarded as they come and never held by the
  // cache, so the marker follows them at once, untouched. One that cannot
  // be put is dropped uncounted: its receiver then acknowledges nothing.
  for (size_t j = 0; j < outputs_.size(); ++j) {
    orvmetric::OrvMetricPtr copy = m;
    if ((stopping_ && !draining_) || !put(outputs_[j], copy)) return;
  }
}

void metricRouter::forward(orvmetric::OrvMetricPtr& m, bool keep) {
  ApplyRules(rules_, *m);
  for (size_t j = 0; j < outputs_.size(); ++j) {
    const bool last = j + 1 == outputs_.size() && !keep;
    orvmetric::OrvMetricPtr copy;
    if (!last) copy = m;
    if (!(stopping_ && !draining_) && put(outputs_[j], last ? m : copy)) continue;
    if (draining_) {
      orvcore::CountDropped(kComponent, "shutdown", 1);
    } else {
      // Close came while this output was full: the record is not lost but
      // put with the rest of what is left, in the drain.
      for (size_t k = j; k < outputs_.size(); ++k) unput_.push_back({k, m});
    }
    break;
  }
}

}  // namespace metricrouter::detail
