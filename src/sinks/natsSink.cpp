#include "sinks/natsSink.h"

#include <unistd.h>

#include <algorithm>

#include "pkg/orvCore/checkMode.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/sinkConfig.h"

namespace sinks {

namespace {

constexpr size_t kMaxLineBytes = 1024;
// The server's default largest payload, for a server not reached yet.
constexpr int64_t kDefaultMaxPayload = 1 << 20;
// The longest wait for one acknowledgement (JetStream) or for the server
// to confirm what was published (core NATS).
constexpr std::chrono::seconds kAckWait{5};

std::chrono::milliseconds waitLeft(std::chrono::milliseconds cap) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(orvchan::ShutdownTimeLeft(cap));
}

}  // namespace

NatsSink::NatsSink() : encoder_(&buffer_) {}

NatsSink::~NatsSink() { Close(); }

std::pair<std::unique_ptr<Sink>, orvcore::Error> NatsSink::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<NatsSink> s(new NatsSink());
  s->name = "NatsSink(" + name + ")";
  NatsSinkConfig& c = s->config_;
  defaultSinkConfig common;
  orvcore::Error err = ReadSinkConfig(s->name, raw, common, [&](orvconfig::Binder& b) {
    b.String("host", c.host).String("port", c.port).String("subject", c.subject);
    b.String("user", c.user).Secret("password", c.password).String("flush_delay", c.flush_delay);
    b.Bool("jetstream", c.jetstream).String("stream", c.stream);
    BindDeliveryKeys(b, c.delivery);
    b.StringList("servers", c.servers).Int("replicas", c.replicas).Int("max_bytes", c.max_bytes);
    b.String("max_age", c.max_age);
  });
  if (err) return {nullptr, err};
  c.type = common.type;
  if ((c.servers.empty() && (c.host.empty() || c.port.empty())) || c.subject.empty())
    return {nullptr, orvcore::Error("not all configuration variables set required by NatsSink")};
  if (c.jetstream && c.stream.empty()) return {nullptr, orvcore::Error("\"stream\" must not be empty with \"jetstream\"")};
  if (orvcore::Error lerr = natsclient::StreamLimits(c.replicas, c.max_bytes, c.max_age, s->streamLimits_))
    return {nullptr, lerr};
  s->meta_as_tags = MetaAsTagsSet(common.meta_as_tags);
  s->encoder_.SetPrecision(lineprotocol::Precision::Second);
  s->encoder_.SetMaxLineBytes(kMaxLineBytes);
  if (!c.flush_delay.empty()) {
    auto d = orvcore::ParseDuration(c.flush_delay);
    if (!d) return {nullptr, orvcore::Error("time: invalid duration " + orvcore::Quote(c.flush_delay))};
    s->flushDelay_ = *d;
  }
  DeliveryQueue::Options qo;
  qo.name = s->name;
  if (orvcore::Error kerr = ApplyDeliveryKeys(c.delivery, qo)) return {nullptr, kerr};
  // One publish at a time: the subscribers see the batches in order.
  qo.maxInFlight = 1;
  // A NATS server restarts in seconds: try again soon, and often.
  qo.retry.initial = std::chrono::milliseconds(250);
  qo.retry.max = std::chrono::seconds(5);

  s->servers_ = c.servers;
  if (s->servers_.empty()) s->servers_.push_back("nats://" + c.host + ":" + c.port);
  for (const auto& u : s->servers_) s->url_ += (s->url_.empty() ? "" : ",") + u;
  // Message ids must differ between daemons and between runs of one, so
  // that the stream folds only this sink's own repeats of a batch.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  s->msgIdPrefix_ = std::string(host) + "-" + std::to_string(::getpid()) + "-" +
                    std::to_string(orvcore::UnixNano(orvcore::Now())) + "-" + name;
  if (orvcore::CheckOnly()) return {std::move(s), orvcore::Error()};

  orvlogger::ComponentDebug(s->name, "Connect to", s->url_);
  auto [client, cerr] = natsclient::Connection::Connect(s->servers_, c.user, c.password, s->name,
                                                        /*retryFirstConnect=*/true);
  if (cerr) {
    orvlogger::ComponentError(s->name, "Connect to", s->url_, "failed:", cerr.message());
    return {nullptr, orvcore::Error("unable to connect: " + cerr.message())};
  }
  s->client_ = std::move(client);
  if (!s->client_->Connected()) {
    // Once: the client logs "connected to" when the server is up, and the
    // engine holds the batches until then.
    orvlogger::ComponentError(s->name, "Connect to", s->url_,
                              "failed: server not reachable; records are kept and delivered once it is up");
  } else if (c.jetstream) {
    natsclient::Connection::StreamSettings st = s->streamLimits_;
    st.name = c.stream;
    st.subject = c.subject;
    if (orvcore::Error serr = s->client_->UseStream(st)) {
      orvlogger::ComponentError(s->name, "JetStream stream", c.stream, "failed:", serr.message());
      return {nullptr, orvcore::Error("unable to use stream " + c.stream + ": " + serr.message())};
    }
    s->streamBound_.store(true);
  }
  NatsSink* self = s.get();
  auto [q, qerr] = DeliveryQueue::Open(qo, [self](std::string_view body, uint64_t) { return self->send(body); });
  if (qerr) return {nullptr, qerr};
  s->queue_ = std::move(q);
  return {std::move(s), orvcore::Error()};
}

orvcore::Error NatsSink::Write(const orvmetric::ConstOrvMetricPtr& m) {
  if (closed_) return orvcore::Error("sink closed");
  const size_t before = buffer_.size();
  orvcore::Error err = encoder_.Encode(*m, meta_as_tags);
  if (err) orvlogger::ComponentError(name, "Write:", err.message());
  // A record that failed half-way may have left complete lines: they are
  // sent like any others.
  if (buffer_.size() > before) {
    bufferedLines_ += static_cast<uint64_t>(std::count(buffer_.begin() + static_cast<ptrdiff_t>(before), buffer_.end(), '\n'));
    if (flushDelay_.count() <= 0) {
      (void)Flush();
    } else if (due_ == orvchan::SteadyClock::time_point::max()) {
      // Records that arrive before the flush do not move it: the first
      // record of a batch waits at most flush_delay.
      due_ = orvchan::SteadyClock::now() + flushDelay_;
    }
  }
  return err;
}

orvcore::Error NatsSink::Flush() {
  due_ = orvchan::SteadyClock::time_point::max();
  if (buffer_.empty() || !queue_) return {};
  // The batch's message id travels with it as a comment line, so that every
  // repeat (from memory or from the spool) carries the same id; send takes
  // it off before publishing.
  std::string batch;
  batch.reserve(msgIdPrefix_.size() + 24 + buffer_.size());
  batch += '#';
  batch += msgIdPrefix_;
  batch += '-';
  batch += std::to_string(++batchSeq_);
  batch += '\n';
  batch += buffer_;
  queue_->Submit(std::string_view(batch), bufferedLines_);
  buffer_.clear();
  bufferedLines_ = 0;
  return {};
}

orvcore::Error NatsSink::publishPiece(std::string_view piece, const std::string& msgId) {
  if (!config_.jetstream) return client_->Publish(config_.subject, piece);
  const auto wait = waitLeft(kAckWait);
  if (wait.count() <= 0) return orvcore::Error("shutdown deadline passed");
  return client_->PublishAcked(config_.subject, piece, msgId, wait);
}

// On a sender thread. The batch goes out as one message, or, when it exceeds
// the largest payload the server accepts, as several cut at line ends: the
// server would refuse the whole batch otherwise. A repeat publishes every
// piece again under the same ids, so a stream stores each piece once.
SendResult NatsSink::send(std::string_view batch) {
  std::string id;
  if (!batch.empty() && batch.front() == '#') {
    const size_t nl = batch.find('\n');
    id.assign(batch.substr(1, nl == std::string_view::npos ? nl : nl - 1));
    batch.remove_prefix(nl == std::string_view::npos ? batch.size() : nl + 1);
  }
  if (batch.empty()) return SendResult::Delivered();
  // While the server is away the client would only buffer the message and
  // call it sent: the engine keeps it instead, and counts what it gives up.
  if (!client_->Connected()) return SendResult::Retry("Flush: not connected to " + url_);
  if (config_.jetstream && !streamBound_.load()) {
    natsclient::Connection::StreamSettings st = streamLimits_;
    st.name = config_.stream;
    st.subject = config_.subject;
    if (orvcore::Error err = client_->UseStream(st))
      return SendResult::Retry("Flush: JetStream stream " + config_.stream + " failed: " + err.message());
    streamBound_.store(true);
  }
  int64_t maxPayload = client_->MaxPayload();
  if (maxPayload <= 0) maxPayload = kDefaultMaxPayload;
  // The server counts a JetStream publish's headers (message id, expected
  // stream) against the payload limit.
  if (config_.jetstream && maxPayload > 4096) maxPayload -= 1024;
  int piece = 0;
  while (!batch.empty()) {
    size_t n = batch.size();
    if (n > static_cast<size_t>(maxPayload)) {
      size_t cut = batch.rfind('\n', static_cast<size_t>(maxPayload) - 1);
      n = (cut == std::string_view::npos) ? static_cast<size_t>(maxPayload) : cut + 1;
    }
    const std::string pieceId = piece == 0 ? id : id + "." + std::to_string(piece);
    if (orvcore::Error err = publishPiece(batch.substr(0, n), pieceId)) return SendResult::Retry("Flush: " + err.message());
    ++piece;
    batch.remove_prefix(n);
  }
  if (!config_.jetstream) {
    // Core NATS acknowledges nothing: the batch counts as sent once the
    // server has answered a ping behind it, so that a server that stops
    // now does not take it along unnoticed.
    const auto wait = waitLeft(kAckWait);
    if (wait.count() <= 0) return SendResult::Retry("Flush: shutdown deadline passed");
    if (orvcore::Error err = client_->Flush(wait)) return SendResult::Retry("Flush: " + err.message());
  }
  return SendResult::Delivered();
}

void NatsSink::Close() {
  if (closed_) return;
  closed_ = true;
  orvlogger::ComponentDebug(name, "Close");
  (void)Flush();
  if (queue_) {
    queue_->CloseForSink();
    queue_.reset();
  }
  if (client_) {
    client_->Close();
    client_.reset();
  }
}

}  // namespace sinks
