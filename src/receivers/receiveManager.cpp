#include "receivers/receiveManager.h"

#include <algorithm>
#include <vector>

#include "pkg/orvCore/checkMode.h"
#include "pkg/orvConfig/configBinder.h"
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
  orvcore::Error Init(orvchan::WaitGroup* /*wg*/, const std::string& path) {
    orvcore::MutexLock lk(mu_);
    inputs_.clear();
    config_.clear();
    members_ = {};
    output_.reset();

    // ordered_json keeps the file's order, so receivers are created and
    // started in the order the administrator wrote them.
    orvconfig::ordered_json doc;
    if (orvcore::Error err = orvconfig::ReadJson(path, doc)) {
      orvlogger::ComponentError(kComponent, err.message());
      return err;
    }
    if (!doc.is_object()) {
      orvcore::Error err(std::string("json: cannot unmarshal ") + doc.type_name() + " into receivers configuration object");
      orvlogger::ComponentError(kComponent, err.message());
      return err;
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // Failures are logged by AddInput; the other entries still count.
      if (orvcore::Error err = addInput(it.key(), it.value().dump())) {
        members_.leftOut.push_back(it.key());
        if (!orvcore::CheckOnly()) {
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

  orvcore::Error addInput(const std::string& name, const std::string& raw) ORV_REQUIRES(mu_) {
    auto [r, err] = make(name, raw);
    if (err) return err;
    inputs_.push_back(std::move(r));
    config_.push_back(orvconfig::json::parse(raw));
    return {};
  }

  static std::pair<std::unique_ptr<Receiver>, orvcore::Error> make(const std::string& name, const std::string& raw) {
    std::string type;
    orvconfig::Binder b;
    b.String("type", type);
    if (orvcore::Error err = b.BindText(raw, "receiver configuration")) {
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
    auto [r, cerr] = reg->second(name, raw);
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

  orvcore::ReloadOutcome Reload(const std::string& path) override {
    orvcore::ReloadOutcome out;
    orvconfig::ordered_json doc;
    if (orvcore::Error err = orvconfig::ReadJson(path, doc)) {
      out.err = err;
      return out;
    }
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
    // The entries as the file has them, compared without regard to key order.
    std::vector<std::pair<std::string, orvconfig::json>> want;
    for (auto it = doc.begin(); it != doc.end(); ++it)
      want.emplace_back(it.key(), orvconfig::json::parse(it.value().dump()));
    auto wanted = [&want](const std::string& name) -> const orvconfig::json* {
      for (const auto& [n, j] : want)
        if (n == name) return &j;
      return nullptr;
    };
    // Closed first, so that a changed receiver's new one can take the
    // same address.
    std::vector<std::unique_ptr<Receiver>> kept;
    std::vector<orvconfig::json> keptConfig;
    std::vector<std::string> keptNames;
    for (size_t i = 0; i < inputs_.size(); ++i) {
      const std::string name = members_.running[i];
      const orvconfig::json* w = wanted(name);
      if (w && *w == config_[i]) {
        out.kept.push_back(name);
        kept.push_back(std::move(inputs_[i]));
        keptConfig.push_back(std::move(config_[i]));
        keptNames.push_back(name);
        continue;
      }
      (w ? out.replaced : out.removed).push_back(name);
      const std::string display = inputs_[i]->Name();
      orvlogger::ComponentDebug(kComponent, "RELOAD CLOSE", display);
      inputs_[i]->Close();
      orvcore::UnregisterStatus(orvcore::StatusKind::kReceiver, display);
    }
    for (const auto& name : members_.leftOut) orvcore::UnregisterStatus(orvcore::StatusKind::kReceiver, name);
    inputs_.clear();
    config_.clear();
    orvcore::Roster roster;
    for (const auto& [name, cfg] : want) {
      auto k = std::find(keptNames.begin(), keptNames.end(), name);
      if (k != keptNames.end()) {
        const size_t at = static_cast<size_t>(k - keptNames.begin());
        inputs_.push_back(std::move(kept[at]));
        config_.push_back(std::move(keptConfig[at]));
        roster.running.push_back(name);
        continue;
      }
      const bool replaced = std::find(out.replaced.begin(), out.replaced.end(), name) != out.replaced.end();
      auto [r, err] = make(name, cfg.dump());
      if (err) {
        if (replaced) out.replaced.erase(std::find(out.replaced.begin(), out.replaced.end(), name));
        out.leftOut.push_back(name);
        roster.leftOut.push_back(name);
        auto st = orvcore::RegisterStatus(orvcore::StatusKind::kReceiver, name);
        st->SetState("left out");
        st->Error(err.message());
        continue;
      }
      if (!replaced) out.added.push_back(name);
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
      inputs_.push_back(std::move(r));
      config_.push_back(cfg);
    }
    members_ = std::move(roster);
    return out;
  }

  void AddOutput(orvmetric::MetricChan out) override {
    orvcore::MutexLock lk(mu_);
    output_ = std::move(out);
    for (auto& r : inputs_) r->SetSink(output_);
  }

  void Start() override {
    orvcore::MutexLock lk(mu_);
    orvlogger::ComponentDebug(kComponent, "START");
    for (auto& r : inputs_) {
      orvlogger::ComponentDebug(kComponent, "START", r->Name());
      auto st = orvcore::RegisterStatus(orvcore::StatusKind::kReceiver, r->Name());
      // The receiver has logged why; the status page shows it too, and the
      // receiver is not counted as running.
      if (orvcore::Error err = r->Start()) {
        st->Error("start failed: " + err.message());
        st->SetState("failed");
        continue;
      }
      st->SetState("running");
    }
    started_ = true;
    orvlogger::ComponentDebug(kComponent, "STARTED");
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
  mutable orvcore::Mutex mu_;
  std::vector<std::unique_ptr<Receiver>> inputs_ ORV_GUARDED_BY(mu_);
  orvmetric::MetricChan output_ ORV_GUARDED_BY(mu_);
  // The parsed entry of each of inputs_, and its name in members_.running.
  std::vector<orvconfig::json> config_ ORV_GUARDED_BY(mu_);
  orvcore::Roster members_ ORV_GUARDED_BY(mu_);
  bool started_ ORV_GUARDED_BY(mu_) = false;
  bool closed_ ORV_GUARDED_BY(mu_) = false;
};

}  // namespace

std::pair<std::unique_ptr<ReceiveManager>, orvcore::Error> NewReceiveManager(orvchan::WaitGroup* wg,
                                                                         const std::string& receiverConfigFile) {
  auto m = std::make_unique<receiveManager>();
  if (orvcore::Error err = m->Init(wg, receiverConfigFile)) return {nullptr, err};
  return {std::move(m), orvcore::Error()};
}

}  // namespace receivers
