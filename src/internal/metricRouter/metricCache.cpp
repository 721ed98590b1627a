#include "internal/metricRouter/metricCache.h"

#include <pthread.h>

#include <mutex>
#include <thread>

#include "internal/metricAggregator/metricAggregator.h"
#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/worker.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace metricrouter {

namespace {

constexpr const char* kComponent = "MetricCache";

struct metricCachePeriod {
  orvcore::Time startstamp{};  // unset for the very first period
  orvcore::Time stopstamp{};
  int numMetrics = 0;
  int sizeMetrics = 0;
  // Entries beyond numMetrics are left over from an earlier use and are
  // overwritten in place, so a steady flow needs no new storage.
  std::vector<orvmetric::OrvMetricPtr> metrics;
};

class metricCache final : public MetricCache {
 public:
  ~metricCache() override {
    if (started_ && !closed_) Close();
  }

  orvcore::Error Init(orvmetric::MetricChan output, std::shared_ptr<multichanticker::MultiChanTicker> ticker,
                  orvchan::WaitGroup* wg, int numPeriods) override {
    output_ = std::move(output);
    ticker_ = std::move(ticker);
    wg_ = wg;
    numPeriods_ = numPeriods < 1 ? 1 : numPeriods;
    {
      // No other thread yet; the lock keeps the contract plain.
      orvcore::MutexLock lk(lock_);
      curPeriod_ = 0;
      intervals_.assign(static_cast<size_t>(numPeriods_), metricCachePeriod{});
    }
    auto [agg, err] = metricaggregator::NewAggregator(output_);
    if (err) {
      orvlogger::ComponentError(kComponent, "Cannot create aggregator");
      return err;
    }
    aggEngine_ = std::move(agg);
    return {};
  }

  orvcore::Error AddAggregation(const std::string& name, const std::string& function, const std::string& condition,
                            const orvmetric::TagMap& tags, const orvmetric::MetaMap& meta) override {
    return aggEngine_->AddAggregation(name, function, condition, tags, meta);
  }

  orvcore::Error DeleteAggregation(const std::string& name) override { return aggEngine_->DeleteAggregation(name); }

  void Add(const orvmetric::OrvMetricPtr& m) override {
    orvcore::MutexLock lk(lock_);
    metricCachePeriod& p = intervals_[static_cast<size_t>(curPeriod_)];
    if (p.numMetrics < p.sizeMetrics) {
      p.metrics[static_cast<size_t>(p.numMetrics)] = m;
    } else {
      p.metrics.push_back(m);
      ++p.sizeMetrics;
    }
    ++p.numMetrics;
    p.stopstamp = m->Time();
  }

  CachePeriod GetPeriod(int age) override {
    CachePeriod r;
    if (age < 0 || age >= numPeriods_) {
      r.startstamp = r.stopstamp = orvcore::Now();
      return r;
    }
    orvcore::MutexLock lk(lock_);
    const metricCachePeriod& p = intervals_[static_cast<size_t>((curPeriod_ - age + numPeriods_) % numPeriods_)];
    r.startstamp = p.startstamp;
    r.stopstamp = p.stopstamp;
    r.metrics.assign(p.metrics.begin(), p.metrics.begin() + p.numMetrics);
    return r;
  }

  void Start() override {
    tickchan_ = orvchan::MakeChan<orvcore::Time>(0);
    startTime_ = orvcore::Now();
    // Registered twice in a row: the ticker hands each tick over to its
    // queues one after the other, so the second hand-over of a tick
    // completes only once the worker has closed the interval and waits
    // again. Without it the ticker would go on to the collectors while the
    // worker may not yet have closed the interval, and the first records of
    // the new interval would land in the old one.
    ticker_->AddChannel(tickchan_);
    ticker_->AddChannel(tickchan_);
    started_ = true;
    worker_.Start(kComponent, wg_, [this] { run(); });
    orvlogger::ComponentDebug(kComponent, "START");
  }

  void Close() override {
    orvlogger::ComponentDebug(kComponent, "CLOSE");
    if (!started_ || closed_) return;
    closed_ = true;
    worker_.Close();
  }

 private:
  // Waits for the next value of the tick queue; false when done came (or the
  // queue was closed).
  bool recvTick(orvcore::Time& t) {
    bool tok = false;
    return worker_.Recv(tickchan_, t, tok) && tok;
  }

  void run() {
    pthread_setname_np(pthread_self(), "MetricCache");
    orvcore::Time t{};
    bool haveTick = false;
    while (haveTick || recvTick(t)) {
      haveTick = false;
      orvcore::Time start, stop;
      rotate(t, start, stop);
      // The second hand-over of the same tick: the ticker moves on to the
      // collectors only now. The evaluation runs after it, so that the
      // collectors are not held up by it.
      orvcore::Time ack{};
      if (!recvTick(ack)) {
        // The ticker stopped before its second hand-over: the interval just
        // closed is still evaluated.
        evaluate(start, stop);
        break;
      }
      evaluate(start, stop);
      if (ack != t) {
        // Not the expected repeat: a tick of its own.
        t = ack;
        haveTick = true;
      }
    }
  }

  // Closes the current period at t and opens the next one; the closed
  // period's records go into handover_.
  void rotate(orvcore::Time t, orvcore::Time& start, orvcore::Time& stop) {
    {
      orvcore::MutexLock lk(lock_);
      metricCachePeriod& closing = intervals_[static_cast<size_t>(curPeriod_)];
      closing.stopstamp = t;
      curPeriod_ = (curPeriod_ + 1) % numPeriods_;
      // A copy, so that Add may refill the reused storage while the engine
      // reads the finished interval outside the lock.
      handover_.assign(closing.metrics.begin(), closing.metrics.begin() + closing.numMetrics);
      metricCachePeriod& opened = intervals_[static_cast<size_t>(curPeriod_)];
      opened.startstamp = t;
      opened.stopstamp = t;
      opened.numMetrics = 0;
      // Read after opening: with a single period both stamps are t.
      start = closing.startstamp;
      stop = closing.stopstamp;
    }
    // The first period has no opening tick; its interval began when the
    // cache started, and its results would otherwise carry the zero time.
    if (orvcore::IsZero(start)) start = startTime_;
  }

  void evaluate(orvcore::Time start, orvcore::Time stop) {
    if (!handover_.empty()) {
      aggEngine_->Eval(start, stop, handover_);
    } else {
      orvlogger::ComponentDebug(kComponent, "EMPTY INTERVAL?");
    }
    handover_.clear();  // keeps its storage for the next interval
  }

  int numPeriods_ = 1;
  int curPeriod_ ORV_GUARDED_BY(lock_) = 0;
  orvcore::Mutex lock_;
  std::vector<metricCachePeriod> intervals_ ORV_GUARDED_BY(lock_);
  orvchan::WaitGroup* wg_ = nullptr;
  std::shared_ptr<multichanticker::MultiChanTicker> ticker_;
  multichanticker::TickChan tickchan_;
  orvmetric::MetricChan output_;
  std::unique_ptr<metricaggregator::MetricAggregator> aggEngine_;

  orvcore::Time startTime_{};
  std::vector<orvmetric::OrvMetricPtr> handover_;  // worker only
  bool started_ = false;                           // set and read by the owner's thread
  bool closed_ = false;
  orvchan::Worker worker_;
};

}  // namespace

std::pair<std::unique_ptr<MetricCache>, orvcore::Error> NewCache(orvmetric::MetricChan output,
                                                             std::shared_ptr<multichanticker::MultiChanTicker> ticker,
                                                             orvchan::WaitGroup* wg, int numPeriods) {
  auto c = std::make_unique<metricCache>();
  if (auto err = c->Init(std::move(output), std::move(ticker), wg, numPeriods)) return {nullptr, err};
  return {std::unique_ptr<MetricCache>(std::move(c)), orvcore::Error()};
}

}  // namespace metricrouter
