#include "receivers/receiveManager.h"

#include <algorithm>
#include <vector>

#include "pkg/orvCore/initContext.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvConfig/reloadEntries.h"
#include "pkg/orvCore/status.h"
#include "pkg/orvCore/threadAnnotations.h"
#include "pkg/orvLogger/orvLogger.h"
#include "receivers/metricReceiver.h"

namespace receivers {

namespace {

constexpr const char* kComponent = "ReceiveManager";

// The manager has no thread of its own: every receiver runs its own, and all
// operations here run on the entry point's, the shutdown handler's or the
// reload's thread, one at a time (mu_).
class receiveManager final : public ReceiveManager {
 public:
  explicit receiveManager(const orvcore::InitContext& ctx) : ctx_(ctx) {}

  orvcore::Error Init(orvchan::WaitGroup* /*wg*/, const orvconfig::ordered_json& doc) {
    orvcore::MutexLock lk(mu_);
    inputs_.clear();
    config_.clear();
    names_.clear();
    members_ = {};
    output_.reset();

    if (!doc.is_object()) {
      orvcore::Error err(std::string("json: cannot unmarshal ") + doc.type_name() + " into receivers configuration object");
      orvlogger::ComponentError(kComponent, err.message());
      return err;
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // Failures are logged by AddInput; the other entries still count.
      if (orvcore::Error err = addInput(it.key(), orvconfig::json(it.value()))) {
        members_.leftOut.push_back(it.key());
        if (!ctx_.checkOnly) {
          auto st = orvcore::RegisterStatus(orvcore::StatusKind::kReceiver, it.key());
          st->SetState("left out");
          st->Error(err.message());
        }
      } else {
        members_.running.push_back(it.key());
      }
    }
    return {};
  }

  orvcore::Error addInput(const std::string& name, orvconfig::json entry) ORV_REQUIRES(mu_) {
    auto [r, err] = make(name, entry);
    if (err) return err;
    inputs_.push_back(std::move(r));
    config_.push_back(std::move(entry));
    names_.push_back(name);
    return {};
  }

  orvcore::Result<std::unique_ptr<Receiver>> make(const std::string& name, const orvconfig::json& entry) const {
    std::string type;
    orvconfig::Binder b;
    b.String("type", type);
    if (orvcore::Error err = b.Bind(entry, "receiver configuration")) {
      orvlogger::ComponentError(kComponent, "SKIP", type, "JSON config error:", err.message());
      return {nullptr, err};
    }
    if (type.empty()) {
      orvlogger::ComponentError(kComponent, "SKIP", "JSON config for receiver", name,
                                "does not contain a receiver type");
      return {nullptr, orvcore::Error("JSON config for receiver " + name + " does not contain a receiver type")};
    }
    const auto& registry = AvailableReceivers();
    auto reg = registry.find(type);
    if (reg == registry.end()) {
      orvlogger::ComponentError(kComponent, "SKIP", "unknown receiver type:", type);
      return {nullptr, orvcore::Error("unknown receiver type: " + type)};
    }
    auto [r, cerr] = reg->second(name, entry, ctx_);
    if (cerr || !r) {
      if (!cerr) cerr = orvcore::Error("no receiver created");
      orvlogger::ComponentError(kComponent, "SKIP", name, "initialization failed:", cerr.message());
      return {nullptr, cerr};
    }
    orvlogger::ComponentDebug(kComponent, "ADD RECEIVER", r->Name());
    return {std::move(r), orvcore::Error()};
  }

  orvcore::Roster Members() const override {
    orvcore::MutexLock lk(mu_);
    return members_;
  }

  orvcore::ReloadOutcome Reload(const orvconfig::ordered_json& doc) override {
    orvcore::ReloadOutcome out;
    if (!doc.is_object()) {
      out.err = orvcore::Error(std::string("json: cannot unmarshal ") + doc.type_name() +
                           " into receivers configuration object");
      return out;
    }
    orvcore::MutexLock lk(mu_);
    if (!started_ || closed_) {
      out.err = orvcore::Error(closed_ ? "the receivers are closing" : "the receivers do not run");
      return out;
    }
    // The entries as the file has them, in its order.
    std::vector<std::pair<std::string, orvconfig::json>> want;
    for (auto it = doc.begin(); it != doc.end(); ++it)
      want.emplace_back(it.key(), orvconfig::json(it.value()));
    std::vector<std::pair<std::string, orvconfig::json>> running;
    for (size_t i = 0; i < inputs_.size(); ++i) running.emplace_back(names_[i], config_[i]);
    const std::vector<std::string> closing = orvconfig::SortRunning(running, orvconfig::json(doc), out);
    // Closed first, so that a changed receiver's new one can take the
    // same address.
    std::vector<std::unique_ptr<Receiver>> kept;
    std::vector<orvconfig::json> keptConfig;
    std::vector<std::string> keptNames;
    for (size_t i = 0; i < inputs_.size(); ++i) {
      const std::string& name = running[i].first;
      if (std::find(closing.begin(), closing.end(), name) == closing.end()) {
        kept.push_back(std::move(inputs_[i]));
        keptConfig.push_back(std::move(config_[i]));
        keptNames.push_back(name);
        continue;
      }
      const std::string display = inputs_[i]->Name();
      orvlogger::ComponentDebug(kComponent, "RELOAD CLOSE", display);
      inputs_[i]->Close();
      orvcore::UnregisterStatus(orvcore::StatusKind::kReceiver, display);
    }
    for (const auto& name : members_.leftOut) orvcore::UnregisterStatus(orvcore::StatusKind::kReceiver, name);
    inputs_.clear();
    config_.clear();
    names_.clear();
    orvcore::Roster roster;
    for (const auto& [name, cfg] : want) {
      auto k = std::find(keptNames.begin(), keptNames.end(), name);
      if (k != keptNames.end()) {
        const size_t at = static_cast<size_t>(k - keptNames.begin());
        inputs_.push_back(std::move(kept[at]));
        config_.push_back(std::move(keptConfig[at]));
        names_.push_back(name);
        roster.running.push_back(name);
        continue;
      }
      auto [r, err] = make(name, cfg);
      out.Made(name, !err);
      if (err) {
        roster.leftOut.push_back(name);
        auto st = orvcore::RegisterStatus(orvcore::StatusKind::kReceiver, name);
        st->SetState("left out");
        st->Error(err.message());
        continue;
      }
      r->SetSink(output_);
      // As at start: the receiver has logged why, the status page shows it.
      auto st = orvcore::RegisterStatus(orvcore::StatusKind::kReceiver, r->Name());
      if (orvcore::Error err = r->Start()) {
        st->Error("start failed: " + err.message());
        st->SetState("failed");
      } else {
        st->SetState("running");
        roster.running.push_back(name);
      }
      // Kept also when it failed to start: the next reload compares its
      // entry (a fixed entry replaces it) and Close stops it.
      inputs_.push_back(std::move(r));
      config_.push_back(cfg);
      names_.push_back(name);
    }
    members_ = std::move(roster);
    return out;
  }

  void AddOutput(orvmetric::MetricChan out) override {
    orvcore::MutexLock lk(mu_);
    output_ = std::move(out);
    for (auto& r : inputs_) r->SetSink(output_);
  }

  orvcore::Error Start() override {
    orvcore::MutexLock lk(mu_);
    orvlogger::ComponentDebug(kComponent, "START");
    orvcore::Error first;
    for (auto& r : inputs_) {
      orvlogger::ComponentDebug(kComponent, "START", r->Name());
      auto st = orvcore::RegisterStatus(orvcore::StatusKind::kReceiver, r->Name());
      // The receiver has logged why; the status page shows it too, and the
      // receiver is not counted as running.
      if (orvcore::Error err = r->Start()) {
        st->Error("start failed: " + err.message());
        st->SetState("failed");
        if (!first) first = orvcore::Error(r->Name() + ": start failed: " + err.message());
        continue;
      }
      st->SetState("running");
    }
    // Also after a failure: Close then stops those that did start.
    started_ = true;
    orvlogger::ComponentDebug(kComponent, "STARTED");
    return first;
  }

  void Close() override {
    orvcore::MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
    orvlogger::ComponentDebug(kComponent, "CLOSE");
    for (auto& r : inputs_) {
      orvlogger::ComponentDebug(kComponent, "CLOSE", r->Name());
      r->Close();
      orvcore::RegisterStatus(orvcore::StatusKind::kReceiver, r->Name())->SetState("stopped");
    }
    orvlogger::ComponentDebug(kComponent, "DONE");
  }

  // A manager destroyed without Close (a failed start-up after New) still
  // stops its receivers, which may hold sockets and connections.
  ~receiveManager() override {
    bool started;
    {
      orvcore::MutexLock lk(mu_);
      started = started_;
    }
    if (started) Close();
  }

 private:
  const orvcore::InitContext ctx_;
  mutable orvcore::Mutex mu_;
  std::vector<std::unique_ptr<Receiver>> inputs_ ORV_GUARDED_BY(mu_);
  orvmetric::MetricChan output_ ORV_GUARDED_BY(mu_);
  // The parsed entry and the entry's name of each of inputs_. Not
  // members_.running: a receiver that failed to start is in inputs_ but not
  // running.
  std::vector<orvconfig::json> config_ ORV_GUARDED_BY(mu_);
  std::vector<std::string> names_ ORV_GUARDED_BY(mu_);
  orvcore::Roster members_ ORV_GUARDED_BY(mu_);
  bool started_ ORV_GUARDED_BY(mu_) = false;
  bool closed_ ORV_GUARDED_BY(mu_) = false;
};

}  // namespace

orvcore::Result<std::unique_ptr<ReceiveManager>> NewReceiveManager(orvchan::WaitGroup* wg,
                                                                         const orvconfig::ordered_json& config,
                                                                         const orvcore::InitContext& ctx) {
  auto m = std::make_unique<receiveManager>(ctx);
  if (orvcore::Error err = m->Init(wg, config)) return {nullptr, err};
  return {std::move(m), orvcore::Error()};
}

}  // namespace receivers
