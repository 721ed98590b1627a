#include "receivers/natsReceiver.h"

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "pkg/natsClient/natsClient.h"
#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/admission.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvMetric/deliveryMarker.h"
#include "pkg/orvMetric/orvMetric.h"
#include "receivers/recordDecoder.h"

namespace receivers {

struct NatsReceiver::Impl {
  std::string name;
  std::shared_ptr<orvcore::StatusEntry> status;  // set by Start
  NatsReceiverConfig config;
  lineprotocol::Precision precision = lineprotocol::Precision::Nanosecond;
  orvmetric::MetaMap meta;
  RecordDecoderOptions decodeOptions;
  std::string url;
  std::unique_ptr<natsclient::Connection> nc;
  orvmetric::MetricChan sink;
  // Closed by Close when the handler still waits for room in the queue after
  // the grace period, so that it gives up instead of blocking shut-down.
  orvchan::ChanPtr<bool> stop = orvchan::MakeChan<bool>(0);
  bool started = false;

  // JetStream mode: the fetching thread and its stop.
  std::thread fetcher;
  std::atomic<bool> stopping{false};
  std::promise<void> fetcherDone;

  // One message; runs on the client's delivery thread (or the fetcher).
  // Returns false when the receiver gave up on putting its records (shut
  // down with a full queue): the message was not fully delivered. Every
  // record has been handed on before it returns, so a message is never
  // acknowledged ahead of its records.
  bool handle(std::string_view payload) {
    size_t put = 0;
    RecordDecoder dec(meta, decodeOptions, [this, &put](std::vector<orvmetric::OrvMetricPtr>& batch) {
      if (!sink) return true;
      const size_t in = batch.size();
      const size_t n = PutRecords(sink, stop, batch);
      CountHandOver(status.get(), in, n);
      put += n;
      return n == in;
    });
    // A message is whole: its last line needs no line feed.
    if (dec.Push(payload) && dec.Finish()) return true;
    if (dec.Stopped()) {
      // Without JetStream the server will not send the message again.
      if (!config.jetstream) {
        const size_t lines = countLines(payload);
        if (lines > put) orvcore::CountDropped(name, "shutdown", lines - put);
      }
      return false;
    }
    orvlogger::ComponentError(name, dec.Failure().Message("_NatsReceive: Failed to decode", " time"));
    const size_t lines = countLines(payload);
    const auto delivered = static_cast<size_t>(dec.Records());
    if (lines > delivered) orvcore::CountDropped(name, "decode error", lines - delivered);
    // A message that cannot be read would come back for ever: it counts
    // as handled.
    return true;
  }

  // Lines that would be records: neither blank nor a comment.
  static size_t countLines(std::string_view payload) {
    size_t lines = 0;
    for (std::string_view rest = payload; !rest.empty();) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.find_first_not_of(" \t\r") != std::string_view::npos && line[0] != '#') ++lines;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return lines;
  }

  // JetStream mode: messages whose records are handed on but not yet
  // delivered by the sinks, one batch per fetch, oldest first. A delivery
  // marker follows each batch's records to the sink manager; the batch is
  // acknowledged once the marker's barrier says that everything before it
  // is delivered (or given up and counted, or spooled), so a daemon killed
  // with records in its sinks leaves their messages to the other readers of
  // the durable consumer. The server's limit of unacknowledged messages per
  // consumer (its max ack pending) then holds the readers back while the
  // sinks are slow. Fetcher thread only.
  struct HeldBatch {
    std::shared_ptr<orvmetric::DeliveryBarrier> barrier;
    std::vector<natsclient::Connection::HeldMessage> msgs;
    std::chrono::steady_clock::time_point touched;  // fetched, or the last "in progress" answer
  };
  std::deque<HeldBatch> held;
  static constexpr size_t kFetchBatch = 256;
  static constexpr size_t kMaxHeld = 2 * kFetchBatch;
  size_t heldMessages() const {
    size_t n = 0;
    for (const auto& b : held) n += b.msgs.size();
    return n;
  }
  // The server delivers a message again after 30 s without an answer; a
  // batch that waits for a slow sink says "in progress" well before that.
  static constexpr std::chrono::seconds kInProgressEvery{10};

  // Acknowledges the batches whose records are delivered, asks for those
  // whose marker was lost to be delivered again (to any reader), and keeps
  // the waiting ones from running out of acknowledgement time.
  void answerHeld(std::chrono::steady_clock::time_point now) {
    while (!held.empty() && held.front().barrier->Done()) {
      HeldBatch& b = held.front();
      const bool delivered = b.barrier->Delivered();
      for (auto& m : b.msgs) delivered ? m.Ack() : m.Nak();
      held.pop_front();
    }
    for (auto& b : held) {
      if (now - b.touched < kInProgressEvery) continue;
      for (auto& m : b.msgs) m.InProgress();
      b.touched = now;
    }
  }

  // Hands the records of fetched messages on, then the batch's marker.
  void take(std::vector<natsclient::Connection::HeldMessage>& got) {
    HeldBatch b;
    size_t i = 0;
    // Admission may close within a batch: the rest go back to the stream
    // for a later delivery. A message whose records could not all be put
    // (shut down with a full queue) goes back too.
    for (; i < got.size() && orvcore::AdmissionOpen(); ++i) {
      if (!handle(got[i].Payload())) break;
      got[i].DropPayload();
      b.msgs.push_back(std::move(got[i]));
    }
    for (; i < got.size(); ++i) got[i].Nak();
    if (b.msgs.empty()) return;
    b.barrier = std::make_shared<orvmetric::DeliveryBarrier>();
    if (sink) {
      std::vector<orvmetric::OrvMetricPtr> marker{orvmetric::MakeDeliveryMarker(b.barrier)};
      // Not put (shut down with a full queue): the marker is dropped here
      // and the barrier reports the batch lost.
      (void)PutRecords(sink, stop, marker);
    }
    b.touched = std::chrono::steady_clock::now();
    held.push_back(std::move(b));
  }

  // JetStream mode: fetch, hand over, acknowledge what is delivered, until
  // Close.
  void fetchLoop() {
    using namespace std::chrono_literals;
    bool down = false;
    bool paused = false;
    while (!stopping.load()) {
      answerHeld(std::chrono::steady_clock::now());
      // While the sinks cannot take more, messages stay in the stream
      // unacknowledged instead of becoming records a sink would have to
      // drop; fetching resumes when they can.
      if (!orvcore::AdmissionOpen()) {
        if (!paused) orvlogger::ComponentInfo(name, "holding messages in stream", config.stream,
                                              "while the sinks cannot take more records");
        paused = true;
        std::this_thread::sleep_for(100ms);
        continue;
      }
      if (paused) orvlogger::ComponentInfo(name, "fetching from stream", config.stream, "again");
      paused = false;
      // At most kMaxHeld messages wait for the sinks: that bounds what one
      // reader holds in memory and in flight, and leaves the consumer's own
      // limit (max_ack_pending, shared by all its readers) to the others.
      const size_t waiting = heldMessages();
      if (waiting >= kMaxHeld) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      // With batches waiting for their acknowledgement the wait is short,
      // so that they are answered soon after their delivery.
      std::vector<natsclient::Connection::HeldMessage> got;
      auto [n, err] = nc->FetchHeld(static_cast<int>(std::min<size_t>(kFetchBatch, kMaxHeld - waiting)),
                                    held.empty() ? 500ms : 20ms, got);
      if (err) {
        if (!down) orvlogger::ComponentError(name, "fetching from stream", config.stream, "failed:", err.message());
        down = true;
        std::this_thread::sleep_for(held.empty() ? 250ms : 20ms);
        continue;
      }
      if (down && n > 0) orvlogger::ComponentInfo(name, "fetching from stream", config.stream, "again");
      if (n > 0) down = false;
      take(got);
    }
    // Shutdown: the router and the sinks still run, so what was handed on
    // is delivered in a moment; it is acknowledged then. What is not
    // delivered within the shutdown budget goes back to the stream, never
    // acknowledged.
    const auto until = std::chrono::steady_clock::now() + orvchan::ShutdownTimeLeft(std::chrono::seconds(5));
    while (!held.empty()) {
      const auto now = std::chrono::steady_clock::now();
      answerHeld(now);
      if (held.empty() || now >= until) break;
      std::this_thread::sleep_for(5ms);
    }
    size_t back = 0;
    for (auto& b : held) {
      for (auto& m : b.msgs) m.Nak();
      back += b.msgs.size();
    }
    held.clear();
    if (back > 0)
      orvlogger::ComponentInfo(name, "shutdown:", back, "messages not yet delivered by the sinks go back to stream",
                               config.stream);
    fetcherDone.set_value();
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

std::pair<std::unique_ptr<Receiver>, orvcore::Error> NatsReceiver::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<NatsReceiver> r(new NatsReceiver());
  r->impl_ = std::make_unique<Impl>();
  Impl& im = *r->impl_;
  r->name = "NatsReceiver(" + name + ")";
  im.name = r->name;
  NatsReceiverConfig& c = im.config;

  if (!raw.empty()) {
    orvconfig::Binder b;
    b.String("type", c.type).String("address", c.address).String("port", c.port).String("subject", c.subject);
    b.String("user", c.user).Secret("password", c.password).String("precision", c.precision);
    b.String("queue_group", c.queue_group).Bool("jetstream", c.jetstream).String("stream", c.stream);
    b.String("durable", c.durable).Int("max_tags", c.max_tags).Int("max_fields", c.max_fields);
    b.String("durable", c.durable).StringList("servers", c.servers).Int("replicas", c.replicas);
    b.Int("max_bytes", c.max_bytes).String("max_age", c.max_age).Int("max_ack_pending", c.max_ack_pending);
    orvcore::Error err = b.BindText(raw, "NatsReceiver configuration");
    if (!err && (c.max_ack_pending < 0 || c.max_ack_pending > (int64_t(1) << 31)))
      err = orvcore::Error("invalid max_ack_pending " + std::to_string(c.max_ack_pending));
    for (auto [key, v] : {std::pair{"max_tags", c.max_tags}, std::pair{"max_fields", c.max_fields}})
      if (!err && (v < 0 || v > (int64_t(1) << 31)))
        err = orvcore::Error(std::string("invalid ") + key + " " + std::to_string(v));
    if (!err && !parsePrecision(c.precision, im.precision))
      err = orvcore::Error("invalid precision \"" + c.precision + "\": must be one of ns, us, ms, s");
    if (err) {
      orvlogger::ComponentError(r->name, "Error reading config:", err.message());
      return {nullptr, err};
    }
  }
  if ((c.servers.empty() && (c.address.empty() || c.port.empty())) || c.subject.empty())
    return {nullptr, orvcore::Error("not all configuration variables set required by NatsReceiver")};
  if (c.durable.empty()) c.durable = name;
  natsclient::Connection::StreamSettings streamSettings;
  if (orvcore::Error lerr = natsclient::StreamLimits(c.replicas, c.max_bytes, c.max_age, streamSettings))
    return {nullptr, lerr};
  if (c.jetstream && c.stream.empty())
    return {nullptr, orvcore::Error("\"stream\" must not be empty with \"jetstream\"")};
  // Consumer names may not hold these.
  if (c.jetstream && c.durable.find_first_of(" .*>\t") != std::string::npos)
    return {nullptr, orvcore::Error("invalid durable name " + orvcore::Quote(c.durable))};
  im.decodeOptions.precision = im.precision;
  im.decodeOptions.maxTags = static_cast<size_t>(c.max_tags);
  im.decodeOptions.maxFields = static_cast<size_t>(c.max_fields);
  im.meta.set("source", r->name);
  std::vector<std::string> servers = c.servers;
  if (servers.empty()) servers.push_back("nats://" + c.address + ":" + c.port);
  im.url.clear();
  for (const auto& u : servers) im.url += (im.url.empty() ? "" : ",") + u;
  orvlogger::ComponentDebug(r->name, "NewNatsReceiver", im.url, "Subject", c.subject);
  if (orvcore::CheckOnly()) return {std::move(r), orvcore::Error()};
  auto [conn, err] = natsclient::Connection::Connect(servers, c.user, c.password, r->name);
  if (err) return {nullptr, err};
  im.nc = std::move(conn);
  if (c.jetstream) {
    natsclient::Connection::StreamSettings st = streamSettings;
    st.name = c.stream;
    st.subject = c.subject;
    if (orvcore::Error serr = im.nc->UseStream(st)) return {nullptr, orvcore::Error("stream " + c.stream + ": " + serr.message())};
  }
  return {std::move(r), orvcore::Error()};
}

orvcore::Error NatsReceiver::Start() {
  Impl& im = *impl_;
  if (im.started || !im.nc) return {};
  im.started = true;
  im.sink = sink;
  im.status = status;
  orvlogger::ComponentDebug(name, "START");
  Impl* imp = &im;
  if (im.config.jetstream) {
    if (orvcore::Error err = im.nc->PullSubscribe(im.config.subject, im.config.durable, im.config.max_ack_pending)) {
      orvlogger::ComponentError(name, "subscribing to", im.config.subject, "through consumer", im.config.durable,
                                "failed:", err.message());
      return err;
    }
    im.fetcher = std::thread([imp] { imp->fetchLoop(); });
    return {};
  }
  orvcore::Error err = im.nc->Subscribe(
      im.config.subject, [imp](std::string_view p) { (void)imp->handle(p); }, im.config.queue_group);
  if (err) orvlogger::ComponentError(name, "subscribing to", im.config.subject, "failed:", err.message());
  return err;
}

void NatsReceiver::Close() {
  if (!impl_ || !impl_->nc) return;
  Impl& im = *impl_;
  orvlogger::ComponentDebug(name, "CLOSE");
  // The router still takes records while receivers close, so a handler that
  // waits for room gets it soon; only a queue nobody empties makes it give up.
  // Within the shutdown budget, so that the sinks keep the rest of it.
  const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(
      orvchan::ShutdownTimeLeft(std::chrono::seconds(5)));
  if (im.fetcher.joinable()) {
    im.stopping.store(true);
    if (im.fetcherDone.get_future().wait_for(grace + std::chrono::seconds(1)) != std::future_status::ready)
      im.stop->Close();
    im.fetcher.join();
    // The last acknowledgements go out before the connection closes.
    (void)im.nc->Flush(std::chrono::seconds(1));
  } else if (!im.nc->Unsubscribe(grace)) {
    // Given up: the handler stops waiting for room and returns at once.
    im.stop->Close();
    im.nc->Unsubscribe(std::chrono::seconds(5));
  }
  im.nc->Close();
  im.nc.reset();
}

}  // namespace receivers
