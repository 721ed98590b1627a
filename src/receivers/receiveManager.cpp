#include "receivers/receiveManager.h"

#include <vector>

#include "pkg/orvCore/checkMode.h"
#include "pkg/orvCore/configBinder.h"
#include "pkg/orvCore/status.h"
#include "pkg/orvLogger/orvLogger.h"
#include "receivers/metricReceiver.h"

namespace receivers {

namespace {

constexpr const char* kComponent = "ReceiveManager";

// The manager has no thread of its own: every receiver runs its own, and all
// operations here run on the entry point's or the shutdown handler's thread.
class receiveManager final : public ReceiveManager {
 public:
  orv::Error Init(orvchan::WaitGroup* /*wg*/, const std::string& path) {
    inputs_.clear();
    config_.clear();
    members_ = {};
    output_.reset();

    // ordered_json keeps the file's order, so receivers are created and
    // started in the order the administrator wrote them.
    orvconfig::ordered_json doc;
    if (orv::Error err = orvconfig::ReadFile(path, doc)) {
      orvlogger::ComponentError(kComponent, err.message());
      return err;
    }
    if (!doc.is_object()) {
      orv::Error err(std::string("json: cannot unmarshal ") + doc.type_name() + " into receivers configuration object");
      orvlogger::ComponentError(kComponent, err.message());
      return err;
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // Failures are logged by AddInput; the other entries still count.
      if (orv::Error err = AddInput(it.key(), it.value().dump())) {
        members_.leftOut.push_back(it.key());
        if (!orv::CheckOnly()) {
          auto st = orv::RegisterStatus(orv::StatusKind::kReceiver, it.key());
          st->SetState("left out");
          st->Error(err.message());
        }
      } else {
        members_.running.push_back(it.key());
      }
    }
    return {};
  }

  orv::Error AddInput(const std::string& name, const std::string& raw) {
    std::string type;
    orvconfig::Binder b;
    b.String("type", type);
    if (orv::Error err = b.BindText(raw, "receiver configuration")) {
      orvlogger::ComponentError(kComponent, "SKIP", type, "JSON config error:", err.message());
      return err;
    }
    if (type.empty()) {
      orvlogger::ComponentError(kComponent, "SKIP", "JSON config for receiver", name,
                                "does not contain a receiver type");
      return orv::Error("JSON config for receiver " + name + " does not contain a receiver type");
    }
    const auto& registry = AvailableReceivers();
    auto reg = registry.find(type);
    if (reg == registry.end()) {
      orvlogger::ComponentError(kComponent, "SKIP", "unknown receiver type:", type);
      return orv::Error("unknown receiver type: " + type);
    }
    auto [r, cerr] = reg->second(name, raw);
    if (cerr || !r) {
      if (!cerr) cerr = orv::Error("no receiver created");
      orvlogger::ComponentError(kComponent, "SKIP", name, "initialization failed:", cerr.message());
      return cerr;
    }
    orvlogger::ComponentDebug(kComponent, "ADD RECEIVER", r->Name());
    inputs_.push_back(std::move(r));
    config_.push_back(raw);
    return {};
  }

  orv::Roster Members() const override { return members_; }

  void AddOutput(orvmetric::MetricChan out) override {
    output_ = std::move(out);
    for (auto& r : inputs_) r->SetSink(output_);
  }

  void Start() override {
    orvlogger::ComponentDebug(kComponent, "START");
    for (auto& r : inputs_) {
      orvlogger::ComponentDebug(kComponent, "START", r->Name());
      auto st = orv::RegisterStatus(orv::StatusKind::kReceiver, r->Name());
      // The receiver has logged why; the status page shows it too, and the
      // receiver is not counted as running.
      if (orv::Error err = r->Start()) {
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
    if (closed_) return;
    closed_ = true;
    orvlogger::ComponentDebug(kComponent, "CLOSE");
    for (auto& r : inputs_) {
      orvlogger::ComponentDebug(kComponent, "CLOSE", r->Name());
      r->Close();
      orv::RegisterStatus(orv::StatusKind::kReceiver, r->Name())->SetState("stopped");
    }
    orvlogger::ComponentDebug(kComponent, "DONE");
  }

  // A manager destroyed without Close (a failed start-up after New) still
  // stops its receivers, which may hold sockets and connections.
  ~receiveManager() override {
    if (started_) Close();
  }

 private:
  std::vector<std::unique_ptr<Receiver>> inputs_;
  orvmetric::MetricChan output_;
  std::vector<std::string> config_;
  orv::Roster members_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace

std::pair<std::unique_ptr<ReceiveManager>, orv::Error> NewReceiveManager(orvchan::WaitGroup* wg,
                                                                         const std::string& receiverConfigFile) {
  auto m = std::make_unique<receiveManager>();
  if (orv::Error err = m->Init(wg, receiverConfigFile)) return {nullptr, err};
  return {std::move(m), orv::Error()};
}

}  // namespace receivers
