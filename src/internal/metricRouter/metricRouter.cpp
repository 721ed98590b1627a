#include "internal/metricRouter/metricRouter.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/metricAggregator/metricAggregator.h"
#include "pkg/orvExpr/orvExprLibrary.h"
#include "internal/metricRouter/metricCache.h"
#include "orvunits/orvUnits.h"
#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/shortWaitSpin.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvChan/worker.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/textform.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvExpr/orvExpr.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/deliveryMarker.h"

namespace metricrouter {

namespace {

constexpr const char* kComponent = "MetricRouter";

// Aggregation results come back into the router through this queue. It has a
// few slots so that the cache's worker can hand a result over without waiting
// while the router is busy with a burst; a result is lost only when the
// router has been held up for longer than these slots last.
constexpr size_t kCacheInputSlots = 64;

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

// One tag rule of "add_tags" or "delete_tags".
orvcore::Error bindTagRule(const orvconfig::json& e, std::vector<metricRouterTagConfig>& out) {
  metricRouterTagConfig r;
  orvconfig::Binder b;
  b.String("key", r.key).String("value", r.value).String("if", r.cond);
  if (auto err = b.Bind(e)) return err;
  out.push_back(std::move(r));
  return {};
}

orvcore::Error bindAggregate(const orvconfig::json& e,
                         std::vector<metricaggregator::MetricAggregatorIntervalConfig>& out) {
  metricaggregator::MetricAggregatorIntervalConfig r;
  std::vector<std::pair<std::string, std::string>> tags, meta;
  orvconfig::Binder b;
  b.String("name", r.Name).String("function", r.Function).String("if", r.Condition);
  b.StringMap("tags", tags).StringMap("meta", meta);
  if (auto err = b.Bind(e)) return err;
  for (auto& [k, v] : tags) r.Tags.set(k, std::move(v));
  for (auto& [k, v] : meta) r.Meta.set(k, std::move(v));
  out.push_back(std::move(r));
  return {};
}

orvcore::Error bindConfig(const orvconfig::json& j, metricRouterConfig& c) {
  orvcore::CheckKeyScope scope("router");
  orvconfig::Binder b;
  // Each rule names its place in notes on its keys, e.g. add_tags[2].
  auto each = [](const char* kind, auto bindOne) {
    return [kind, bindOne, i = size_t{0}](const orvconfig::json& e) mutable {
      orvcore::CheckKeyScope rule(std::string(kind) + "[" + std::to_string(i++) + "]");
      return bindOne(e);
    };
  };
  b.String("hostname_tag", c.hostname_tag);
  b.ObjectList("add_tags", "[]metricRouterTagConfig", "metricRouterTagConfig",
               each("add_tags", [&](const orvconfig::json& e) { return bindTagRule(e, c.add_tags); }));
  b.ObjectList("delete_tags", "[]metricRouterTagConfig", "metricRouterTagConfig",
               each("delete_tags", [&](const orvconfig::json& e) { return bindTagRule(e, c.delete_tags); }));
  b.ObjectList("interval_aggregates", "[]MetricAggregatorIntervalConfig", "MetricAggregatorIntervalConfig",
               each("interval_aggregates",
                    [&](const orvconfig::json& e) { return bindAggregate(e, c.interval_aggregates); }));
  b.StringList("drop_metrics", c.drop_metrics).StringList("drop_metrics_if", c.drop_metrics_if);
  b.StringMap("rename_metrics", c.rename_metrics).Bool("interval_timestamp", c.interval_timestamp);
  b.Int("num_cache_intervals", c.num_cache_intervals).Int("max_forward", c.max_forward);
  b.Bool("normalize_units", c.normalize_units).StringMap("change_unit_prefix", c.change_unit_prefix);
  return b.Bind(j, "the router configuration object");
}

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

// The entry for a rule that does not compile, written once when the router
// is built: the file, the rule's place, the text and the compiler's message.
void reportUncompiled(const std::string& path, const std::string& place, const std::string& text,
                      const orvcore::Error& err) {
  orvlogger::ComponentError(kComponent, path + ": " + place, orvcore::Quote(text),
                            "does not compile, rule left out:", err.message());
}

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

// The keys whose change a reload cannot apply: they decide which queues
// are registered with the ticker and what the cache holds.
constexpr const char* kFixedKeys[] = {"interval_timestamp", "num_cache_intervals", "interval_aggregates"};

std::vector<std::string> fixedValues(const orvconfig::json& doc) {
  orvconfig::Binder b;
  std::vector<std::string> out;
  for (const char* k : kFixedKeys) {
    const orvconfig::json* v = doc.is_object() ? b.Find(doc, k) : nullptr;
    out.push_back(v && !v->is_null() ? v->dump() : "");
  }
  return out;
}

// Compiles the rules of c; a rule that does not compile is reported and
// left out.
ruleSet buildRules(const metricRouterConfig& c, const std::string& path) {
  ruleSet rs;
  rs.hostname_tag = c.hostname_tag;
  rs.normalize_units = c.normalize_units;
  rs.maxForward = c.max_forward > 1 ? static_cast<int>(std::min<int64_t>(c.max_forward, 1 << 30)) : 1;
  for (const auto& d : c.drop_metrics) rs.dropMetrics.insert(d);
  auto tagRules = [&path](const char* kind, const std::vector<metricRouterTagConfig>& in, std::vector<tagRule>& out) {
    for (size_t i = 0; i < in.size(); ++i) {
      tagRule r{in[i].key, in[i].value,
                routerCondition(in[i].cond, std::string(kind) + "[" + std::to_string(i) + "] \"if\"", true)};
      if (auto cerr = r.cond.Compile()) {
        reportUncompiled(path, r.cond.Place(), r.cond.Text(), cerr);
        continue;
      }
      out.push_back(std::move(r));
    }
  };
  tagRules("add_tags", c.add_tags, rs.addRules);
  tagRules("delete_tags", c.delete_tags, rs.delRules);
  for (size_t i = 0; i < c.drop_metrics_if.size(); ++i) {
    routerCondition rc(c.drop_metrics_if[i], "drop_metrics_if[" + std::to_string(i) + "]", false);
    if (auto cerr = rc.Compile()) {
      reportUncompiled(path, rc.Place(), rc.Text(), cerr);
      continue;
    }
    rs.dropIf.push_back(std::move(rc));
  }
  for (const auto& [k, v] : c.rename_metrics) rs.rename[k] = v;
  for (const auto& [k, v] : c.change_unit_prefix) rs.changePrefix.set(k, v);
  return rs;
}

class metricRouter final : public MetricRouter {
 public:
  ~metricRouter() override { Close(); }

  orvcore::Error Init(std::shared_ptr<multichanticker::MultiChanTicker> tk, orvchan::WaitGroup* w,
                  const std::string& path);

  void AddCollectorInput(orvmetric::MetricChan in) override { coll_input_ = std::move(in); }
  void AddReceiverInput(orvmetric::MetricChan in) override { recv_input_ = std::move(in); }
  void AddOutput(orvmetric::MetricChan out) override { outputs_.push_back(std::move(out)); }
  void Start() override;
  void Close() override;
  orvcore::Error Reload(const std::string& path) override;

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
  void doAddTags(orvmetric::OrvMetric& m) const;
  void doDelTags(orvmetric::OrvMetric& m) const;
  void prepareUnit(orvmetric::OrvMetric& m);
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

orvcore::Error metricRouter::Init(std::shared_ptr<multichanticker::MultiChanTicker> tk, orvchan::WaitGroup* w,
                              const std::string& path) {
  outputs_.clear();
  wg_ = w;
  ticker_ = std::move(tk);
  config_ = metricRouterConfig{};

  char hn[256] = {0};
  if (gethostname(hn, sizeof hn - 1) != 0) {
    orvcore::Error err(orvcore::ErrnoText(errno));
    orvlogger::Error(err.message());
    return err;
  }
  hostname_ = hn;
  if (auto dot = hostname_.find('.'); dot != std::string::npos) hostname_.resize(dot);

  orvconfig::json doc;
  orvcore::Error err = orvconfig::ReadJson(path, doc);
  if (!err) err = bindConfig(doc, config_);
  if (err) {
    orvlogger::ComponentError(kComponent, err.message());
    return err;
  }

  // One slot per rule at least, so that one interval's results always fit.
  cache_input_ = orvmetric::MakeMetricChan(std::max(kCacheInputSlots, config_.interval_aggregates.size()));
  if (config_.num_cache_intervals > 0) {
    int n = static_cast<int>(std::min<int64_t>(config_.num_cache_intervals, 1 << 20));
    auto [c, err] = NewCache(cache_input_, ticker_, &cachewg_, n);
    if (err) {
      orvlogger::ComponentError(kComponent, "MetricCache initialization failed:", err.message());
      return err;
    }
    cache_ = std::move(c);
  }
  // Every rule is compiled now, also the aggregation rules of a router
  // without cache, so that a broken one is reported once, where it is.
  for (size_t i = 0; i < config_.interval_aggregates.size(); ++i) {
    const auto& a = config_.interval_aggregates[i];
    const std::string place = "interval_aggregates[" + std::to_string(i) + "] ";
    bool ok = true;
    for (const auto& [key, text] : {std::pair{"\"if\"", &a.Condition}, std::pair{"\"function\"", &a.Function}}) {
      if (!ok) break;
      auto [p, cerr] = orvexpr::Compile(orvexpr::PrepareAggregation(*text), orvexpr::StandardLanguage());
      if (cerr) {
        reportUncompiled(path, place + key, *text, cerr);
        ok = false;
      }
    }
    // A refused rule is logged by the engine and left out.
    if (ok && cache_) (void)cache_->AddAggregation(a.Name, a.Function, a.Condition, a.Tags, a.Meta);
  }

  rules_ = buildRules(config_, path);
  fixed_ = fixedValues(doc);
  path_ = path;
  return {};
}

orvcore::Error metricRouter::Reload(const std::string& path) {
  metricRouterConfig c;
  orvconfig::json doc;
  orvcore::Error err = orvconfig::ReadJson(path, doc);
  if (!err) err = bindConfig(doc, c);
  if (err) return err;
  std::vector<std::string> now = fixedValues(doc);
  std::string changed;
  for (size_t i = 0; i < now.size(); ++i)
    if (now[i] != fixed_[i]) changed += (changed.empty() ? "" : ", ") + std::string(kFixedKeys[i]);
  if (!changed.empty()) return orvcore::Error("changes to " + changed + " need a restart");
  auto rs = std::make_unique<ruleSet>(buildRules(c, path));
  {
    orvcore::MutexLock lk(reloadMu_);
    pending_ = std::move(rs);
  }
  reloadPending_.store(true, std::memory_order_release);
  return {};
}

void metricRouter::takeNewRules() {
  std::unique_ptr<ruleSet> rs;
  {
    orvcore::MutexLock lk(reloadMu_);
    rs = std::move(pending_);
    reloadPending_.store(false, std::memory_order_relaxed);
  }
  if (!rs) return;
  rules_ = std::move(*rs);
  orvlogger::ComponentInfo(kComponent, "reload: the rules of " + path_ + " are in force");
}

void metricRouter::Start() {
  if (started_) return;
  timestamp_ = orvcore::Now();
  tickchan_ = orvchan::MakeChan<orvcore::Time>(0);
  if (config_.interval_timestamp) ticker_->AddChannel(tickchan_);
  if (cache_) cache_->Start();
  started_ = true;
  worker_.Start(kComponent, wg_, [this] { run(); });
  orvlogger::ComponentDebug(kComponent, "STARTED");
}

void metricRouter::Close() {
  if (closed_) return;
  closed_ = true;
  orvlogger::ComponentDebug(kComponent, "CLOSE");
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

bool metricRouter::dropMetric(const orvmetric::OrvMetric& m) const {
  if (!rules_.dropMetrics.empty() && rules_.dropMetrics.count(m.Name())) return true;
  for (const auto& c : rules_.dropIf) {
    bool v = false;
    if (auto err = c.Eval(m, v)) {
      orvlogger::ComponentError(kComponent, err.message(), c.Place());
      continue;
    }
    if (v) return true;
  }
  return false;
}

void metricRouter::doAddTags(orvmetric::OrvMetric& m) const {
  for (const auto& r : rules_.addRules) {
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

void metricRouter::doDelTags(orvmetric::OrvMetric& m) const {
  for (const auto& r : rules_.delRules) {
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

void metricRouter::prepareUnit(orvmetric::OrvMetric& m) {
  if (!rules_.normalize_units && rules_.changePrefix.empty()) return;
  orvunits::PrepareUnit(m, rules_.normalize_units, rules_.changePrefix);
}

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
  orvlogger::ComponentDebug(kComponent, "FORWARD", *m);
  doAddTags(*m);
  doDelTags(*m);
  if (!rules_.rename.empty()) {
    auto it = rules_.rename.find(m->Name());
    if (it != rules_.rename.end()) {
      std::string old = m->Name();
      m->SetName(it->second);
      m->AddMeta("oldname", old);
      doAddTags(*m);
      doDelTags(*m);
    }
  }
  prepareUnit(*m);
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

}  // namespace

std::pair<std::unique_ptr<MetricRouter>, orvcore::Error> New(std::shared_ptr<multichanticker::MultiChanTicker> tk,
                                                         orvchan::WaitGroup* w, const std::string& routerConfigFile) {
  auto r = std::make_unique<metricRouter>();
  if (auto err = r->Init(std::move(tk), w, routerConfigFile)) return {nullptr, err};
  return {std::unique_ptr<MetricRouter>(std::move(r)), orvcore::Error()};
}

}  // namespace metricrouter
