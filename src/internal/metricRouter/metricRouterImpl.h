#pragma once
// The router's implementation, shared by its two sources: the configuration
// and rule building (metricRouter.cpp) and the forwarding thread
// (metricRouterForward.cpp).

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/metricAggregator/metricAggregator.h"
#include "internal/metricRouter/metricCache.h"
#include "internal/metricRouter/metricRouter.h"
#include "pkg/orvChan/shortWaitSpin.h"
#include "pkg/orvChan/worker.h"
#include "pkg/orvCore/initContext.h"
#include "pkg/orvCore/textform.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvExpr/orvExpr.h"
#include "pkg/orvExpr/orvExprLibrary.h"
#include "pkg/orvMetric/ingestPath.h"

namespace metricrouter::detail {

inline constexpr const char* kComponent = "MetricRouter";

struct metricRouterTagConfig {
  std::string key;
  std::string value;
  std::string cond;  // "if"; "*" means always
};

struct metricRouterConfig {
  std::string hostname_tag = "hostname";
  std::vector<metricRouterTagConfig> add_tags;
  std::vector<metricRouterTagConfig> delete_tags;
  std::vector<metricaggregator::MetricAggregatorIntervalConfig> interval_aggregates;
  std::vector<std::string> drop_metrics;
  std::vector<std::string> drop_metrics_if;
  std::vector<std::pair<std::string, std::string>> rename_metrics;
  bool interval_timestamp = false;
  int64_t num_cache_intervals = 0;
  int64_t max_forward = 50;
  bool normalize_units = false;
  std::vector<std::pair<std::string, std::string>> change_unit_prefix;
};

// A router condition as it runs for every record: "*" needs no evaluation.
// Compiled when the router is built; a condition that does not compile can
// never apply, so the router reports it once and leaves its rule out
// instead of failing on every record.
class routerCondition {
 public:
  // starIsAlways: the text "*" means always (tag rules) instead of being
  // compiled (drop conditions, where it does not compile).
  routerCondition(std::string text, std::string place, bool starIsAlways)
      : text_(std::move(text)), place_(std::move(place)), always_(starIsAlways && text_ == "*") {}
  // Compiles the condition; the compiler's error when it does not compile.
  orvcore::Error Compile() {
    if (always_) return {};
    auto [p, err] = orvexpr::Evaluable(text_);
    prog_ = std::move(p);
    return err;
  }
  bool Always() const { return always_; }
  const std::string& Text() const { return text_; }
  // Where the rule is written, e.g. add_tags[2] "if".
  const std::string& Place() const { return place_; }
  orvcore::Error Eval(const orvmetric::OrvMetric& m, bool& out) const;

 private:
  std::string text_;
  std::string place_;
  bool always_;
  orvexpr::ProgramPtr prog_;  // set by Compile; read-only afterwards
};

struct tagRule {
  std::string key;
  std::string value;
  routerCondition cond;
};

// The rules a reload can replace while the router runs. The forwarding
// thread owns the set in force; a reload hands it a new one.
struct ruleSet {
  std::string hostname_tag = "hostname";
  bool normalize_units = false;
  int maxForward = 1;
  std::unordered_set<std::string> dropMetrics;  // the drop set
  std::vector<tagRule> addRules;
  std::vector<tagRule> delRules;
  std::vector<routerCondition> dropIf;
  std::unordered_map<std::string, std::string> rename;
  orvcore::FlatMap<std::string> changePrefix;
};

// The drop decision, on the record as it is before the tag rules.
bool DropRecord(const ruleSet& rs, const orvmetric::OrvMetric& m);
// What forwarding does to a record before it is put: the tag rules,
// renaming (and the tag rules again), the unit step.
void ApplyRules(const ruleSet& rs, orvmetric::OrvMetric& m);

// The receiver records' way past the forwarding thread: receivers prepare
// their batches on their own threads and put them straight into the one
// output, so that the forwarding thread is left with the collectors' records
// and the aggregation results. A batch is prepared under one rule set.
class receiverPath final : public orvmetric::IngestPath {
 public:
  receiverPath(orvmetric::MetricChan out, bool intervalTimestamp, std::shared_ptr<const ruleSet> rules,
               orvcore::Time now)
      : out_(std::move(out)), intervalTimestamp_(intervalTimestamp), stamp_(now), rules_(std::move(rules)) {}
  void Prepare(std::vector<orvmetric::OrvMetricPtr>& batch) override;
  const orvmetric::MetricChan& Out() const override { return out_; }
  // A reload's rules, for the batches prepared from now on.
  void SetRules(std::shared_ptr<const ruleSet> rs) {
    orvcore::MutexLock lk(mu_);
    rules_ = std::move(rs);
  }
  // The interval time stamp, when the forwarding thread takes a tick.
  void SetTime(orvcore::Time t) { stamp_.store(t, std::memory_order_relaxed); }

 private:
  const orvmetric::MetricChan out_;
  const bool intervalTimestamp_;
  std::atomic<orvcore::Time> stamp_;
  orvcore::Mutex mu_;
  std::shared_ptr<const ruleSet> rules_ ORV_GUARDED_BY(mu_);
};

class metricRouter final : public MetricRouter {
 public:
  ~metricRouter() override { Close(); }

  orvcore::Error Init(std::shared_ptr<multichanticker::MultiChanTicker> tk, orvchan::WaitGroup* w,
                  const orvconfig::json& doc, const std::string& path, const orvcore::InitContext& ctx);

  void AddCollectorInput(orvmetric::MetricChan in) override { coll_input_ = std::move(in); }
  void AddReceiverInput(orvmetric::MetricChan in) override { recv_input_ = std::move(in); }
  void AddOutput(orvmetric::MetricChan out) override { outputs_.push_back(std::move(out)); }
  void Start() override;
  void Close() override;
  orvcore::Error Reload(const orvconfig::json& doc) override;

 private:
  // Forwarding thread: puts a rule set handed over by Reload in force.
  void takeNewRules();
  void run();
  template <class Handler>
  void burst(const orvmetric::MetricChan& in, Handler handle);
  // The handlers take the caller's reference: the last output is given
  // it instead of a copy, so that the router never holds the last
  // reference to a record and frees it on its own thread while the sink
  // manager, which has it in its cache, would do that cheaper.
  void handleCollector(orvmetric::OrvMetricPtr& m);
  void handleReceiver(orvmetric::OrvMetricPtr& m);
  void handleCache(orvmetric::OrvMetricPtr& m);
  void forwardMarker(orvmetric::OrvMetricPtr& m);
  bool dropMetric(const orvmetric::OrvMetric& m) const;
  // keep: the caller still needs m afterwards.
  void forward(orvmetric::OrvMetricPtr& m, bool keep = false);
  // Moves v into out; v is left as it was when it was not put.
  bool put(const orvmetric::MetricChan& out, orvmetric::OrvMetricPtr& v);
  bool drainExpired() const;
  // Forwarding thread only: the waits for input and for room in an output.
  orvchan::ShortWaitSpin inSpin_, outSpin_;

  std::string hostname_;
  orvmetric::MetricChan coll_input_;
  orvmetric::MetricChan recv_input_;
  orvmetric::MetricChan cache_input_;
  std::vector<orvmetric::MetricChan> outputs_;
  orvchan::WaitGroup* wg_ = nullptr;
  orvcore::Time timestamp_{};  // forwarding thread only (after Start)
  std::shared_ptr<multichanticker::MultiChanTicker> ticker_;
  metricRouterConfig config_;
  std::unique_ptr<MetricCache> cache_;
  orvchan::WaitGroup cachewg_;
  std::vector<std::string> fixed_;  // values of kFixedKeys as Init read them

  // Compiled forms of the configuration: set by Init, then the forwarding
  // thread's own (Close reads them after the thread has ended).
  ruleSet rules_;
  // A rule set from Reload not yet in force.
  orvcore::Mutex reloadMu_;
  std::unique_ptr<ruleSet> pending_ ORV_GUARDED_BY(reloadMu_);
  std::atomic<bool> reloadPending_{false};
  std::string path_;
  // Set by Start when receiver records can bypass the forwarding thread.
  std::shared_ptr<receiverPath> recvPath_;

  multichanticker::TickChan tickchan_;
  orvchan::Worker worker_;
  bool started_ = false;
  bool closed_ = false;
  bool stopping_ = false;  // forwarding thread only: done arrived during a put
  bool draining_ = false;  // forwarding thread only: forwarding what was left at Close
  bool drainStalled_ = false;  // forwarding thread only: the output took nothing while draining
  // Records taken from an input in a batch but not yet handled when Close
  // came (true: from the collectors); forwarding thread only.
  std::vector<std::pair<bool, orvmetric::OrvMetricPtr>> taken_;
  // Outputs (by index) a record had not reached when Close ended the wait
  // for room; forwarding thread only. They get it first in the drain.
  std::vector<std::pair<size_t, orvmetric::OrvMetricPtr>> unput_;
};

}  // namespace metricrouter::detail
