/*
 * Turns the raw counts of measured event sets into metric records by evaluating configured
 * formulas once per thread index. BuildEventset lays out the flat tables first; the measurement
 * then fills the counts and the time, and calcEventsetMetrics adds inverseClock, evaluates, sends
 * and stores the values. calcGlobalMetrics comes last, because its formulas read those stored
 * values across the sets. Both calculations share one evaluation helper and one record sender, and
 * differ in the variable source they give the formula.
 */
#include "collectors/likwidMetricCalc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "pkg/orvExpr/orvExprLibrary.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvExpr/orvExpr.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors::likwid {

namespace {

constexpr std::string_view kComponent = "LikwidCollector";

// The variables of one thread index of a working record, straight from its
// flat table: no map is built per evaluation.
class SetVariables : public orvexpr::Variables {
 public:
  // Both arguments are kept by reference or pointer, so they must outlive the object. values
  // points at the start of one thread's row, with one entry per name.
  SetVariables(const std::vector<std::string>& names, const double* values) : names_(names), values_(values) {}
  bool Lookup(std::string_view name, orvexpr::Value& out) const override {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) {
        out.SetFloat64(values_[i]);
        return true;
      }
    }
    return false;
  }

 private:
  const std::vector<std::string>& names_;
  const double* values_;
};

// The event-set metric values one thread index has in the sets of a Read;
// a later set shadows an earlier one, as if their maps were copied in order.
class GlobalVariables : public orvexpr::Variables {
 public:
  GlobalVariables(const std::vector<LikwidEventsetConfig>& sets, size_t n, int tid) : sets_(sets), n_(n), tid_(tid) {}
  bool Lookup(std::string_view name, orvexpr::Value& out) const override {
    // Counts down without going below zero: for n_ = 3 it visits 2, 1, 0, and for 0 nothing.
    for (size_t s = n_; s-- > 0;) {
      const LikwidEventsetConfig& w = sets_[s];
      const size_t m = w.metricNames.size();
      for (size_t j = 0; j < m; ++j) {
        const size_t k = static_cast<size_t>(tid_) * m + j;
        // A set that names the metric but stored nothing for this thread index is passed over, so
        // an earlier set can still supply the value.
        if (w.hasMetric[k] && w.metricNames[j] == name) {
          out.SetFloat64(w.metrics[k]);
          return true;
        }
      }
    }
    return false;
  }

 private:
  const std::vector<LikwidEventsetConfig>& sets_;
  size_t n_;
  int tid_;
};

bool invalid(double v) { return std::isnan(v) || std::isinf(v); }

// A formula that fails is logged and yields 0, which callers treat like any other result. NaN and
// infinity survive unless invalidToZero is set; callers then drop NaN but send infinity.
double evaluate(const LikwidCalcContext& ctx, const LikwidCollectorMetricConfig& m, const orvexpr::Variables& vars) {
  auto [v, err] = orvexpr::EvalFloat64Condition(m.calc, vars);
  if (err) {
    orvlogger::ComponentError(kComponent, "Calculation for metric", m.name, "failed:", err.message());
    v = 0;
  }
  if (ctx.invalidToZero && invalid(v)) v = 0;
  return v;
}

// Sends the records of one metric; the maps are reused across its records.
class Sender {
 public:
  Sender(const LikwidCalcContext& ctx, const LikwidCollectorMetricConfig& m, const orvmetric::MetricChan& out,
         orvcore::Time t)
      : m_(m), out_(out), meta_(*ctx.meta), t_(t) {
    // meta_ is a copy, so the unit of one metric doesn't reach the collector's shared meta.
    if (!m.unit.empty()) meta_.set("unit", m.unit);
    fields_.set("value", orvmetric::FieldValue(0.0));
  }
  void Send(std::string_view type, const int64_t* id, double v) {
    // The tag maps are built once per type; per record only the id text and
    // the value change in place.
    orvmetric::TagMap& tags = id ? withId_ : noId_;
    // The emptiness test must come first, since a fresh map has no "type" entry to dereference. A
    // type change occurs when totals follow the metric's own records.
    if (tags.empty() || *tags.find("type") != type) {
      tags.clear();
      tags.set("type", type);
      if (id) tags.set("type-id", "");
    }
    if (id) {
      const auto num = fmt::format_int(*id);
      tags.find("type-id")->assign(num.data(), num.size());
    }
    *fields_.find("value") = orvmetric::FieldValue(v);
    auto [rec, err] = orvmetric::New(m_.name, tags, meta_, fields_, t_);
    if (err) {
      orvcore::CountDropped(kComponent, "record construction failed");
      return;
    }
    out_->Send(std::move(rec));
  }

 private:
  const LikwidCollectorMetricConfig& m_;
  const orvmetric::MetricChan& out_;
  orvmetric::MetaMap meta_;
  orvmetric::TagMap noId_, withId_;
  orvmetric::FieldMap fields_;
  orvcore::Time t_;
};

// Sums per key, sent in ascending key order.
void sendTotals(Sender& s, std::string_view type, const std::map<int64_t, double>& sums) {
  for (const auto& [key, v] : sums) s.Send(type, &key, v);
}

}  // namespace

bool ValidMetricType(std::string_view type) {
  return type == "node" || type == "socket" || type == "hwthread" || type == "core" || type == "memoryDomain";
}

// With events PMC1=B and PMC0=A, eorder is PMC0, PMC1 and estr is "A:PMC0,B:PMC1". Both share one
// order because results are later fetched by position in eorder.
void BuildEventset(const LikwidCollectorEventsetConfig& cfg, int internal, size_t nthreads, LikwidEventsetConfig& w) {
  w.internal = internal;
  w.gid = -1;
  w.eorder.clear();
  for (const auto& e : cfg.events) w.eorder.push_back(e.first);
  std::sort(w.eorder.begin(), w.eorder.end());
  w.estr.clear();
  for (const std::string& counter : w.eorder) {
    auto it = std::find_if(cfg.events.begin(), cfg.events.end(), [&](const auto& e) { return e.first == counter; });
    if (!w.estr.empty()) w.estr += ',';
    w.estr += it->second;
    w.estr += ':';
    w.estr += counter;
  }
  w.vars = w.eorder;
  w.vars.push_back("time");
  w.vars.push_back("inverseClock");
  // The last two columns are addressed from the end of vars elsewhere, so "time" and
  // "inverseClock" must stay in this order. Two counters and two threads give 2 * 4 = 8 entries.
  w.results.assign(nthreads * w.vars.size(), 0.0);

  w.metricNames.clear();
  w.metricSlot.clear();
  // Metrics with the same name share a slot: names a, b, a give slots 0, 1, 0, and the later
  // calculation overwrites the earlier value.
  for (const auto& m : cfg.metrics) {
    auto it = std::find(w.metricNames.begin(), w.metricNames.end(), m.name);
    w.metricSlot.push_back(static_cast<int>(it - w.metricNames.begin()));
    if (it == w.metricNames.end()) w.metricNames.push_back(m.name);
  }
  w.metrics.assign(nthreads * w.metricNames.size(), 0.0);
  w.hasMetric.assign(nthreads * w.metricNames.size(), 0);
}

bool testLikwidMetricFormula(std::string_view formula, const std::vector<std::string>& vars) {
  std::map<std::string, double, std::less<>> params;
  for (const auto& v : vars) params[v] = 1.0;
  auto [value, err] = orvexpr::EvalFloat64Condition(formula, params);
  (void)value;
  return !err;
}

void calcEventsetMetrics(const LikwidCalcContext& ctx, const LikwidCollectorEventsetConfig& cfg,
                         LikwidEventsetConfig& w, orvcore::Duration, const orvmetric::MetricChan& out) {
  const LikwidThreads& th = *ctx.threads;
  const size_t nvars = w.vars.size();
  const size_t inverseClock = nvars - 1;
  // Must precede the formulas, as the slot still holds 0 from BuildEventset. A base frequency of
  // 2.5e9 Hz gives 4e-10; an unknown one is NaN and carries over into the quotient.
  for (const auto& [cpu, tid] : th.cpu2tid) w.Result(tid, inverseClock) = 1.0 / ctx.basefreq;

  const size_t nm = w.metricNames.size();
  for (size_t mi = 0; mi < cfg.metrics.size(); ++mi) {
    const LikwidCollectorMetricConfig& m = cfg.metrics[mi];
    const size_t slot = static_cast<size_t>(w.metricSlot[mi]);
    Sender send(ctx, m, out, orvcore::Now());
    const bool node = m.type == "node";
    // Socket metrics are evaluated once per socket, at the index of its first hardware thread;
    // other types run over every hardware thread.
    const auto& scope = m.type == "socket" ? th.sock2tid : th.cpu2tid;
    if (!m.calc.empty()) {
      for (const auto& [domain, tid] : scope) {
        SetVariables vars(w.vars, &w.results[static_cast<size_t>(tid) * nvars]);
        const double v = evaluate(ctx, m, vars);
        const size_t k = static_cast<size_t>(tid) * nm + slot;
        // Stored even when unpublished or NaN, so that global formulas can use metrics that are
        // never sent themselves.
        w.metrics[k] = v;
        w.hasMetric[k] = 1;
        if (!std::isnan(v) && m.publish) send.Send(m.type, node ? nullptr : &domain, v);
      }
    }
    // Totals add up what was published: a metric that is not published
    // sends no totals either (a total of nothing would be a made-up 0).
    if (!m.publish) continue;
    // Callers pass only thread indices of the scope just evaluated, so hasMetric needs no check
    // here. NaN is left out because it would spoil the whole sum.
    auto storedValue = [&](int tid, double& v) {
      if (m.calc.empty()) return false;
      v = w.metrics[static_cast<size_t>(tid) * nm + slot];
      return !std::isnan(v);
    };
    // If thread indices 0 and 1 map to core key 0 and hold 3 and 4, one record with id 0 and value
    // 7 is sent. A key without usable values gets no record.
    if (m.send_core_total_values) {
      std::map<int64_t, double> sums;
      for (const auto& [domain, tid] : scope) {
        double v;
        if (storedValue(tid, v)) sums[th.tid2core[static_cast<size_t>(tid)]] += v;
      }
      sendTotals(send, "core", sums);
    }
    if (m.send_socket_total_values) {
      std::map<int64_t, double> sums;
      for (const auto& [domain, tid] : scope) {
        double v;
        if (storedValue(tid, v)) sums[th.tid2socket[static_cast<size_t>(tid)]] += v;
      }
      sendTotals(send, "socket", sums);
    }
    if (m.send_node_total_values) {
      double sum = 0;
      for (const auto& [domain, tid] : scope) {
        double v;
        if (storedValue(tid, v)) sum += v;
      }
      send.Send("node", nullptr, sum);
    }
  }
}

void calcGlobalMetrics(const LikwidCalcContext& ctx, const std::vector<LikwidCollectorMetricConfig>& globals,
                       const std::vector<LikwidEventsetConfig>& sets, size_t nsets, orvcore::Duration,
                       const orvmetric::MetricChan& out) {
  const LikwidThreads& th = *ctx.threads;
  // One timestamp serves all global records of this call, whereas event-set metrics take a new one
  // per metric.
  const orvcore::Time t = orvcore::Now();
  for (const LikwidCollectorMetricConfig& g : globals) {
    Sender send(ctx, g, out, t);
    const bool node = g.type == "node";
    const auto& scope = g.type == "socket" ? th.sock2tid : th.cpu2tid;
    for (const auto& [domain, tid] : scope) {
      GlobalVariables vars(sets, nsets, tid);
      // The result isn't stored, so a global formula can't refer to another global metric.
      const double v = evaluate(ctx, g, vars);
      if (!std::isnan(v) && g.publish) send.Send(g.type, node ? nullptr : &domain, v);
    }
  }
}

}  // namespace collectors::likwid
