/*
 * Reduces the metrics of one interval to new metrics by rules written as expressions.
 * AddAggregation compiles a rule's condition and function once; Eval then takes the rules in list
 * order, lets the condition select among the interval's metrics, hands the selected values to the
 * function and sends the outcome to the output queue without waiting. Constants about the host,
 * gathered in Init, are visible to both expressions. Init must come before AddAggregation, since
 * it sets the language the rules are compiled in; NewAggregator sees to that order.
 */
#include "internal/metricAggregator/metricAggregator.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "pkg/orvExpr/orvExprLibrary.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvExpr/orvExpr.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvTopology/orvTopology.h"

namespace metricaggregator {

namespace {

constexpr const char* kEvalComponent = "MetricCache";
constexpr const char* kAddComponent = "MetricAggregator";
constexpr std::string_view kCopy = "<copy>";

// config keeps the expression texts as they were compiled, for log lines and Rules; the two
// programs are what Eval runs.
struct aggregationRule {
  MetricAggregatorIntervalConfig config;
  orvexpr::ProgramPtr condition;
  orvexpr::ProgramPtr function;
};

// Turns every single quote into a double one, so a condition such as name == 'load' is compiled as
// name == "load".
std::string prepare(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\'') c = '"';
  return s;
}

// The variables of one evaluation: the interval's variables first, then the
// constants. Avoids copying the constants once per record.
class evalVariables final : public orvexpr::Variables {
 public:
  // Keeps only a reference, so the constants must outlive this object; Eval builds one per call
  // from its own member.
  explicit evalVariables(const orvexpr::ValueMap& constants) : constants_(constants) {}
  bool Lookup(std::string_view name, orvexpr::Value& out) const override {
    if (const orvexpr::Value* v = vars_.find(name)) {
      out = *v;
      return true;
    }
    if (const orvexpr::Value* v = constants_.find(name)) {
      out = *v;
      return true;
    }
    return false;
  }
  void Set(std::string_view name, orvexpr::Value v) { vars_.set(name, std::move(v)); }
  orvexpr::Value* Find(std::string_view name) { return vars_.find(name); }
  void Erase(std::string_view name) { vars_.erase(name); }

 private:
  const orvexpr::ValueMap& constants_;
  orvexpr::ValueMap vars_;
};

// Builds the tags or meta of a result: "<copy>" entries take the value of
// the last match that has the key and are left out when none has it.
template <class Get>
orvcore::FlatMap<std::string> resultMap(const orvcore::FlatMap<std::string>& rule,
                                    const std::vector<const orvmetric::OrvMetric*>& matches, Get get) {
  orvcore::FlatMap<std::string> out;
  out.reserve(rule.size());
  for (const auto& [k, v] : rule) {
    if (v != kCopy) {
      out.set(k, v);
      continue;
    }
    // No break on a hit: each later match overwrites the one before, so matches carrying a, b and
    // no such key give b.
    for (const orvmetric::OrvMetric* m : matches)
      if (const std::string* s = get(*m, k)) out.set(k, *s);
  }
  return out;
}

// Rules and constants are read and changed without a lock, so adding, deleting and evaluating must
// not overlap; the discard count alone is atomic and may be read meanwhile.
class metricAggregator final : public MetricAggregator {
 public:
  // Also starts over: rules added earlier are dropped. After a failure language_ may still be
  // null, and AddAggregation dereferences it, so an aggregator whose Init failed must not be used.
  orvcore::Error Init(orvmetric::MetricChan output) override {
    output_ = std::move(output);
    functions_.clear();
    constants_.clear();
    char hn[256] = {0};
    // One byte less than the buffer is offered, so a cut-off name still ends in the zero already
    // there.
    if (gethostname(hn, sizeof hn - 1) != 0) {
      orvcore::Error err(std::strerror(errno));
      orvlogger::Error(err.message());
      return err;
    }
    std::string hostname = hn;
    if (auto dot = hostname.find('.'); dot != std::string::npos) hostname.resize(dot);
    const orvtopology::CpuInformation ci = orvtopology::CpuInfo();
    constants_.set("hostname", orvexpr::Value::Text(hostname));
    constants_.set("numHWThreads", orvexpr::Value::Int(ci.NumHWthreads));
    constants_.set("numSockets", orvexpr::Value::Int(ci.NumSockets));
    constants_.set("numNumaDomains", orvexpr::Value::Int(ci.NumNumaDomains));
    constants_.set("numDies", orvexpr::Value::Int(ci.NumDies));
    constants_.set("smtWidth", orvexpr::Value::Int(ci.SMTWidth));
    language_ = &orvexpr::StandardLanguage();
    return {};
  }

  // Both expressions are compiled before the list is touched, so a faulty one leaves an earlier
  // rule of that name in force. Names are unique in the list: a known name is replaced in its
  // place, keeping its turn in Eval.
  orvcore::Error AddAggregation(const std::string& name, const std::string& function, const std::string& condition,
                            const orvmetric::TagMap& tags, const orvmetric::MetaMap& meta) override {
    const std::string fn = prepare(function);
    const std::string cond = prepare(condition);
    auto [cprog, cerr] = orvexpr::Compile(cond, *language_);
    if (cerr) {
      orvlogger::ComponentError(kAddComponent, "Cannot add aggregation, invalid if condition", cond, ":",
                                cerr.message());
      return cerr;
    }
    auto [fprog, ferr] = orvexpr::Compile(fn, *language_);
    if (ferr) {
      orvlogger::ComponentError(kAddComponent, "Cannot add aggregation, invalid function condition", fn, ":",
                                ferr.message());
      return ferr;
    }
    aggregationRule r{MetricAggregatorIntervalConfig{name, fn, cond, tags, meta}, std::move(cprog), std::move(fprog)};
    for (auto& f : functions_) {
      if (f.config.Name == name) {
        f = std::move(r);
        return {};
      }
    }
    functions_.push_back(std::move(r));
    return {};
  }

  // One hit is enough, as AddAggregation keeps names unique. The order of the remaining rules is
  // kept.
  orvcore::Error DeleteAggregation(const std::string& name) override {
    for (auto it = functions_.begin(); it != functions_.end(); ++it) {
      if (it->config.Name == name) {
        functions_.erase(it);
        return {};
      }
    }
    return orvcore::Error("no aggregation for metric name " + name);
  }

  void Eval(orvcore::Time starttime, orvcore::Time endtime, const std::vector<orvmetric::OrvMetricPtr>& metrics) override;

  std::vector<MetricAggregatorIntervalConfig> Rules() const override {
    std::vector<MetricAggregatorIntervalConfig> r;
    for (const auto& f : functions_) r.push_back(f.config);
    return r;
  }

  // Relaxed is enough: the count stands alone and publishes no other data.
  uint64_t Discarded() const override { return discarded_.load(std::memory_order_relaxed); }

 private:
  // Hands a result over without waiting; false when the queue is full.
  bool send(const orvmetric::OrvMetricPtr& m) { return output_->TrySend(m); }

  std::vector<aggregationRule> functions_;
  orvexpr::ValueMap constants_;
  const orvexpr::Language* language_ = nullptr;
  orvmetric::MetricChan output_;
  std::atomic<uint64_t> discarded_{0};
};

// Runs the rules in turn: select, collect, evaluate, send. Results are stamped with starttime.
// Variables and lists are shared by the rules, so each round must clear or overwrite what the last
// one left.
void metricAggregator::Eval(orvcore::Time starttime, orvcore::Time endtime,
                            const std::vector<orvmetric::OrvMetricPtr>& metrics) {
  evalVariables vars(constants_);
  vars.Set("starttime", orvexpr::Value::Time(starttime));
  vars.Set("endtime", orvexpr::Value::Time(endtime));

  uint64_t lost = 0;
  // The six value lists, by the kind of the collected values, in the order
  // in which the first non-empty one is taken.
  enum { kF64, kF32, kInt, kI32, kI64, kBool, kLists };
  orvexpr::ValueList lists[kLists];
  std::vector<const orvmetric::OrvMetric*> matches;
  orvexpr::ValueList matchValues;

  for (const aggregationRule& rule : functions_) {
    const auto& cfg = rule.config;
    orvlogger::ComponentDebug(kEvalComponent, "COLLECT", cfg.Name, "COND", cfg.Condition);
    for (auto& l : lists) l.clear();
    matches.clear();

    for (const auto& mp : metrics) {
      const orvmetric::OrvMetric& m = *mp;
      vars.Set("metric", orvexpr::Value::Record(&m));
      auto [sel, err] = rule.condition->EvalBool(vars);
      if (err) {
        orvlogger::ComponentError(kEvalComponent, "COLLECT", cfg.Name, "COND", cfg.Condition, ":", err.message());
        continue;
      }
      if (!sel) continue;
      // A match without a "value" field, or with one of another kind such as text, still joins
      // matches: of three matches with one such, "metrics" holds three and "values" two.
      if (const orvmetric::FieldValue* v = m.FindField("value")) {
        switch (orvmetric::KindOf(*v)) {
          case orvmetric::ValueKind::Float64: lists[kF64].push_back(orvexpr::Value::Float64(std::get<double>(*v))); break;
          case orvmetric::ValueKind::Float32: lists[kF32].push_back(orvexpr::Value::Float32(std::get<float>(*v))); break;
          case orvmetric::ValueKind::Int:
            lists[kInt].push_back(orvexpr::Value::Int(std::get<orvmetric::PlainInt>(*v).v));
            break;
          case orvmetric::ValueKind::Int32: lists[kI32].push_back(orvexpr::Value::Int32(std::get<int32_t>(*v))); break;
          case orvmetric::ValueKind::Int64: lists[kI64].push_back(orvexpr::Value::Int64(std::get<int64_t>(*v))); break;
          case orvmetric::ValueKind::Bool: lists[kBool].push_back(orvexpr::Value::Bool(std::get<bool>(*v))); break;
          default: orvlogger::ComponentError(kEvalComponent, "COLLECT ADD VALUE", *v, "FAILED"); break;
        }
      }
      matches.push_back(&m);
    }
    // Gone before the function runs, which would otherwise see the last metric tested, selected or
    // not.
    vars.Erase("metric");

    int nonEmpty = 0;
    int first = -1;
    // Kinds are not merged. With two Float64 and five Int64 values the error below is logged, yet
    // the function still runs, on the two Float64 values alone.
    for (int i = 0; i < kLists; ++i) {
      if (lists[i].empty()) continue;
      ++nonEmpty;
      if (first < 0) first = i;
    }
    if (nonEmpty > 1) orvlogger::ComponentError(kEvalComponent, "Collected values of different types");
    size_t count = 0;
    if (first >= 0) {
      count = lists[first].size();
      vars.Set("values", orvexpr::Value::List(std::move(lists[first])));
      // A moved-from list has no defined content, so a fresh one takes its place for the next
      // rule.
      lists[first] = orvexpr::ValueList();
    }
    orvlogger::ComponentDebug(kEvalComponent, "EVALUATE", cfg.Name, "METRICS", count, "CALC", cfg.Function);

    matchValues.clear();
    matchValues.reserve(matches.size());
    for (const orvmetric::OrvMetric* m : matches) matchValues.push_back(orvexpr::Value::Record(m));
    vars.Set("metrics", orvexpr::Value::List(std::move(matchValues)));
    matchValues = orvexpr::ValueList();

    // Besides there being nothing to compute, "values" may still be the list of an earlier rule
    // here, as it is set only when a list was filled.
    if (count == 0) continue;

    auto [value, err] = rule.function->Eval(vars);
    if (err) {
      orvlogger::ComponentError(kEvalComponent, "EVALUATE", cfg.Name, "METRICS", count, "CALC", cfg.Function, ":",
                                err.message());
      break;  // the rules after a failing function wait for the next interval
    }

    orvmetric::TagMap tags =
        resultMap(cfg.Tags, matches, [](const orvmetric::OrvMetric& m, std::string_view k) { return m.FindTag(k); });
    orvmetric::MetaMap meta =
        resultMap(cfg.Meta, matches, [](const orvmetric::OrvMetric& m, std::string_view k) { return m.FindMeta(k); });

    orvmetric::FieldValue field;
    // Text and numbers of these kinds become the field; any other result is logged and skips this
    // rule alone, whereas a failing function ends the whole round.
    switch (value.kind()) {
      case orvexpr::Kind::String: field = std::string(value.text()); break;
      case orvexpr::Kind::Float32: field = value.f32(); break;
      case orvexpr::Kind::Float64: field = value.f64(); break;
      case orvexpr::Kind::Int64: field = value.i64(); break;
      case orvexpr::Kind::Int: field = orvmetric::PlainInt{value.i64()}; break;
      default:
        orvlogger::ComponentError(kEvalComponent, "Expression evaluator returned an invalid type:", value.String(),
                                  "skipping metric", cfg.Name);
        continue;
    }
    orvmetric::FieldMap fields;
    fields.set("value", std::move(field));
    auto [result, nerr] = orvmetric::New(cfg.Name, std::move(tags), std::move(meta), std::move(fields), starttime);
    if (nerr || !result) continue;
    orvlogger::ComponentDebug(kEvalComponent, "SEND", *result);
    if (!send(result)) ++lost;
  }

  // Matches and the interval's records are released with the variables; the
  // records themselves stay owned by the cache.
  if (lost > 0) {
    // fetch_add returns the count before the addition: with 5 discarded earlier and 2 now, total
    // is 7.
    uint64_t total = discarded_.fetch_add(lost, std::memory_order_relaxed) + lost;
    orvcore::CountDropped(kEvalComponent, "queue full", lost);
    orvlogger::ComponentError(kEvalComponent, "Router queue full, discarded aggregation results:", lost,
                              "total:", total);
  }
}

}  // namespace

// Returns a null pointer with the error when Init fails, so a caller gets no aggregator without
// constants and language.
orvcore::Result<std::unique_ptr<MetricAggregator>> NewAggregator(orvmetric::MetricChan output) {
  auto a = std::make_unique<metricAggregator>();
  if (auto err = a->Init(std::move(output))) return {nullptr, err};
  return {std::unique_ptr<MetricAggregator>(std::move(a)), orvcore::Error()};
}

}  // namespace metricaggregator
