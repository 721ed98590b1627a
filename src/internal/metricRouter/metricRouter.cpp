#include "internal/metricRouter/metricRouter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "internal/metricRouter/metricRouterImpl.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvExpr/orvExpr.h"
#include "pkg/orvExpr/orvExprLibrary.h"
#include "pkg/orvLogger/orvLogger.h"

namespace metricrouter {

namespace detail {

namespace {


// Aggregation results come back into the router through this queue. It has a
// few slots so that the cache's worker can hand a result over without waiting
// while the router is busy with a burst; a result is lost only when the
// router has been held up for longer than these slots last.
constexpr size_t kCacheInputSlots = 64;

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

orvcore::Error bindConfig(const orvconfig::json& j, metricRouterConfig& c, const orvcore::InitContext& ctx) {
  orvcore::CheckKeyScope scope("router", ctx);
  orvconfig::Binder b;
  // Each rule names its place in notes on its keys, e.g. add_tags[2].
  auto each = [&ctx](const char* kind, auto bindOne) {
    return [kind, bindOne, &ctx, i = size_t{0}](const orvconfig::json& e) mutable {
      orvcore::CheckKeyScope rule(std::string(kind) + "[" + std::to_string(i++) + "]", ctx);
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


// The entry for a rule that does not compile, written once when the router
// is built: the file, the rule's place, the text and the compiler's message.
void reportUncompiled(const std::string& path, const std::string& place, const std::string& text,
                      const orvcore::Error& err) {
  orvlogger::ComponentError(kComponent, path + ": " + place, orvcore::Quote(text),
                            "does not compile, rule left out:", err.message());
}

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

}  // namespace

orvcore::Error metricRouter::Init(std::shared_ptr<multichanticker::MultiChanTicker> tk, orvchan::WaitGroup* w,
                              const orvconfig::json& doc, const std::string& path, const orvcore::InitContext& ctx) {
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

  if (orvcore::Error err = bindConfig(doc, config_, ctx)) {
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

orvcore::Error metricRouter::Reload(const orvconfig::json& doc) {
  metricRouterConfig c;
  // The running daemon's: nothing to note.
  if (orvcore::Error err = bindConfig(doc, c, orvcore::InitContext{})) return err;
  std::vector<std::string> now = fixedValues(doc);
  std::string changed;
  for (size_t i = 0; i < now.size(); ++i)
    if (now[i] != fixed_[i]) changed += (changed.empty() ? "" : ", ") + std::string(kFixedKeys[i]);
  if (!changed.empty()) return orvcore::Error("changes to " + changed + " need a restart");
  auto rs = std::make_unique<ruleSet>(buildRules(c, path_));
  if (recvPath_) recvPath_->SetRules(std::make_shared<const ruleSet>(*rs));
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

}  // namespace detail

orvcore::Result<std::unique_ptr<MetricRouter>> New(std::shared_ptr<multichanticker::MultiChanTicker> tk,
                                                   orvchan::WaitGroup* w, const orvconfig::json& doc,
                                                   const std::string& origin, const orvcore::InitContext& ctx) {
  auto r = std::make_unique<detail::metricRouter>();
  if (auto err = r->Init(std::move(tk), w, doc, origin, ctx)) return {nullptr, err};
  return {std::unique_ptr<MetricRouter>(std::move(r)), orvcore::Error()};
}

}  // namespace metricrouter
