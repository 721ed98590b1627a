#include "receivers/natsReceiver.h"

#include "pkg/orvCore/checkMode.h"
#include "pkg/lineprotocol/decoder.h"
#include "pkg/natsClient/natsClient.h"
#include "pkg/orvChan/chan.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/jsonConfig.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/orvMetric.h"
#include "receivers/recordDecoder.h"

namespace receivers {

struct NatsReceiver::Impl {
  std::string name;
  NatsReceiverConfig config;
  lineprotocol::Precision precision = lineprotocol::Precision::Nanosecond;
  orvmetric::MetaMap meta;
  std::string url;
  std::unique_ptr<natsclient::Connection> nc;
  orvmetric::MetricChan sink;
  // Closed by Close when the handler still waits for room in the queue after
  // the grace period, so that it gives up instead of blocking shut-down.
  orvchan::ChanPtr<bool> stop = orvchan::MakeChan<bool>(0);
  bool started = false;

  bool put(std::vector<orvmetric::OrvMetricPtr>& batch) {
    if (!sink) return true;
    for (size_t i = 0; i < batch.size(); ++i) {
      // Most puts find room; the select (two queues to lock) is for a full one.
      if (sink->TrySend(batch[i])) continue;
      bool sendOk = false, stopOk = false, sv = false;
      int which = orvchan::Select(orvchan::SendCase(sink, batch[i], sendOk), orvchan::RecvCase(stop, sv, stopOk));
      if (which != 0 || !sendOk) {
        orv::CountDropped(name, "shutdown", batch.size() - i);
        return false;
      }
    }
    return true;
  }

  // One message; runs on the client's delivery thread.
  void handle(std::string_view payload) {
    RecordDecoderOptions o;
    o.precision = precision;
    RecordDecoder dec(meta, o, [this](std::vector<orvmetric::OrvMetricPtr>& b) { return put(b); });
    if (dec.Push(payload) && dec.Finish()) return;
    // A malformed line structure shows only when the next line is asked
    // for; it is logged like the other failures, so no line vanishes unseen.
    if (dec.Failure()) {
      orv::CountDropped(name, "decode error");
      orvlogger::ComponentError(name, dec.Failure().Message("_NatsReceive: Failed to decode", " time"));
    }
  }
};

namespace {

bool parsePrecision(const std::string& s, lineprotocol::Precision& p) {
  if (s == "ns" || s.empty()) p = lineprotocol::Precision::Nanosecond;
  else if (s == "us") p = lineprotocol::Precision::Microsecond;
  else if (s == "ms") p = lineprotocol::Precision::Millisecond;
  else if (s == "s") p = lineprotocol::Precision::Second;
  else return false;
  return true;
}

}  // namespace

NatsReceiver::~NatsReceiver() { Close(); }

std::pair<std::unique_ptr<Receiver>, orv::Error> NatsReceiver::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<NatsReceiver> r(new NatsReceiver());
  r->impl_ = std::make_unique<Impl>();
  Impl& im = *r->impl_;
  r->name = "NatsReceiver(" + name + ")";
  im.name = r->name;
  NatsReceiverConfig& c = im.config;

  if (!raw.empty()) {
    orvjson::json j;
    orv::Error err = orvjson::Parse(raw, j);
    if (!err && !j.is_object() && !j.is_null())
      err = orv::Error(std::string("json: cannot unmarshal ") + j.type_name() + " into NatsReceiver configuration");
    if (!err && j.is_object()) {
      if (!err) err = orvjson::GetString(j, "type", c.type);
      if (!err) err = orvjson::GetString(j, "address", c.address);
      if (!err) err = orvjson::GetString(j, "port", c.port);
      if (!err) err = orvjson::GetString(j, "subject", c.subject);
      if (!err) err = orvjson::GetString(j, "user", c.user);
      if (!err) err = orvjson::GetString(j, "password", c.password);
      if (!err) err = orvjson::GetString(j, "precision", c.precision);
      if (!err && !parsePrecision(c.precision, im.precision))
        err = orv::Error("invalid precision \"" + c.precision + "\": must be one of ns, us, ms, s");
    }
    if (err) {
      orvlogger::ComponentError(r->name, "Error reading config:", err.message());
      return {nullptr, err};
    }
  }
  if (c.address.empty() || c.port.empty() || c.subject.empty())
    return {nullptr, orv::Error("not all configuration variables set required by NatsReceiver")};
  im.meta.set("source", r->name);
  im.url = "nats://" + c.address + ":" + c.port;
  orvlogger::ComponentDebug(r->name, "NewNatsReceiver", im.url, "Subject", c.subject);
  if (orv::CheckOnly()) return {std::move(r), orv::Error()};
  auto [conn, err] = natsclient::Connection::Connect(im.url, c.user, c.password, r->name);
  if (err) return {nullptr, err};
  im.nc = std::move(conn);
  return {std::move(r), orv::Error()};
}

void NatsReceiver::Start() {
  Impl& im = *impl_;
  if (im.started || !im.nc) return;
  im.started = true;
  im.sink = sink;
  orvlogger::ComponentDebug(name, "START");
  Impl* imp = &im;
  if (orv::Error err = im.nc->Subscribe(im.config.subject, [imp](std::string_view p) { imp->handle(p); }))
    orvlogger::ComponentError(name, "subscribing to", im.config.subject, "failed:", err.message());
}

void NatsReceiver::Close() {
  if (!impl_ || !impl_->nc) return;
  Impl& im = *impl_;
  orvlogger::ComponentDebug(name, "CLOSE");
  // The router still takes records while receivers close, so a handler that
  // waits for room gets it soon; only a queue nobody empties makes it give up.
  if (!im.nc->Unsubscribe(std::chrono::seconds(5))) {
    im.stop->Close();
    im.nc->Unsubscribe(std::chrono::seconds(5));
  }
  im.nc->Close();
  im.nc.reset();
}

}  // namespace receivers
