#include "sinks/natsSink.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/sinkConfig.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace sinks {

namespace {

constexpr size_t kMaxLineBytes = 1024;

}  // namespace

NatsSink::NatsSink() : encoder_(&buffer_) {}

NatsSink::~NatsSink() { Close(); }

std::pair<std::unique_ptr<Sink>, orv::Error> NatsSink::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<NatsSink> s(new NatsSink());
  s->name = "NatsSink(" + name + ")";
  NatsSinkConfig& c = s->config_;
  defaultSinkConfig common;
  orv::Error err = ReadSinkConfig(s->name, raw, common, [&](orvconfig::Binder& b) {
    b.String("host", c.host).String("port", c.port).String("subject", c.subject);
    b.String("user", c.user).Secret("password", c.password).String("flush_delay", c.flush_delay);
    b.Bool("jetstream", c.jetstream).String("stream", c.stream);
    b.StringList("servers", c.servers).Int("replicas", c.replicas).Int("max_bytes", c.max_bytes);
    b.String("max_age", c.max_age);
  });
  if (err) return {nullptr, err};
  c.type = common.type;
  if ((c.servers.empty() && (c.host.empty() || c.port.empty())) || c.subject.empty())
    return {nullptr, orv::Error("not all configuration variables set required by NatsSink")};
  natsclient::Connection::StreamSettings streamSettings;
  if (orv::Error lerr = natsclient::StreamLimits(c.replicas, c.max_bytes, c.max_age, streamSettings))
    return {nullptr, lerr};
  s->meta_as_tags = MetaAsTagsSet(common.meta_as_tags);
  {
    orv::MutexLock lk(s->mu_);
    s->encoder_.SetPrecision(lineprotocol::Precision::Second);
    s->encoder_.SetMaxLineBytes(kMaxLineBytes);
  }

  std::vector<std::string> servers = c.servers;
  if (servers.empty()) servers.push_back("nats://" + c.host + ":" + c.port);
  std::string url;
  for (const auto& u : servers) url += (url.empty() ? "" : ",") + u;
  if (!orv::CheckOnly()) {
    orvlogger::ComponentDebug(s->name, "Connect to", url);
    auto [client, cerr] = natsclient::Connection::Connect(servers, c.user, c.password, s->name);
    if (cerr) {
      orvlogger::ComponentError(s->name, "Connect to", url, "failed:", cerr.message());
      return {nullptr, orv::Error("unable to connect: " + cerr.message())};
    }
    s->client_ = std::move(client);
    if (c.jetstream) {
      if (c.stream.empty()) return {nullptr, orv::Error("\"stream\" must not be empty with \"jetstream\"")};
      natsclient::Connection::StreamSettings st = streamSettings;
      st.name = c.stream;
      st.subject = c.subject;
      if (orv::Error serr = s->client_->UseStream(st)) {
        orvlogger::ComponentError(s->name, "JetStream stream", c.stream, "failed:", serr.message());
        return {nullptr, orv::Error("unable to use stream " + c.stream + ": " + serr.message())};
      }
    }
  }
  // Message ids must differ between daemons and between runs of one, so
  // that the stream folds only this sink's own repeats of a batch.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  s->msgIdPrefix_ = std::string(host) + "-" + std::to_string(::getpid()) + "-" +
                    std::to_string(orv::UnixNano(orv::Now())) + "-" + name;

  if (!c.flush_delay.empty()) {
    auto d = orv::ParseDuration(c.flush_delay);
    if (!d) return {nullptr, orv::Error("time: invalid duration " + orv::Quote(c.flush_delay))};
    s->flushDelay_ = *d;
  }
  return {std::move(s), orv::Error()};
}

orv::Error NatsSink::Write(const orvmetric::OrvMetricPtr& m) {
  bool flushNow = false;
  orv::Error err;
  {
    orv::MutexLock lk(mu_);
    if (closed_) return orv::Error("sink closed");
    err = encoder_.Encode(m->ToPoint(meta_as_tags));
    if (err) orvlogger::ComponentError(name, "Write:", err.message());
    // A record that failed half-way may have left complete lines: they are
    // scheduled like any others.
    if (!buffer_.empty()) {
      if (flushDelay_.count() <= 0) {
        flushNow = true;
      } else if (!timerPending_) {
        // Records that arrive while a timer is pending do not move it: the
        // first record of a batch waits at most flush_delay.
        timerPending_ = true;
        if (!flushTimer_) flushTimer_ = std::make_unique<orvchan::OneShotTimer>([this] { (void)Flush(); });
        flushTimer_->Reset(flushDelay_);
      }
    }
  }
  if (flushNow) (void)Flush();
  return err;
}

orv::Error NatsSink::Flush() {
  std::string batch;
  {
    orv::MutexLock lk(mu_);
    timerPending_ = false;
    if (buffer_.empty()) return {};
    batch.swap(buffer_);
    buffer_.reserve(batch.size());
  }
  if (orv::Error err = publish(batch)) {
    orvlogger::ComponentError(name, "Flush:", err.message());
    orv::CountDropped(name, "publish failed", static_cast<uint64_t>(std::count(batch.begin(), batch.end(), '\n')));
    return err;
  }
  return {};
}

// One message into the stream, repeated until the server has stored it: a
// server restart or a leader change takes a few seconds, the pauses grow up
// to about ten seconds in all. Repeats carry the same id, so a message whose
// acknowledgement was lost is stored once. Once Close has begun, the pauses
// end and a few quick attempts remain.
orv::Error NatsSink::publishStored(std::string_view message, const std::string& msgId) {
  using namespace std::chrono_literals;
  auto pause = 250ms;
  orv::Error err;
  for (int attempt = 0; attempt < 6; ++attempt) {
    err = client_->PublishAcked(config_.subject, message, msgId, 2s);
    if (!err) return {};
    if (closing_.load() && attempt >= 1) break;
    if (attempt == 5) break;
    std::this_thread::sleep_for(closing_.load() ? 50ms : pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 4s);
  }
  return err;
}

// Publishes the batch as one message, or, when it exceeds the largest payload
// the server accepts, as several messages cut at line ends: the server would
// refuse the whole batch otherwise.
orv::Error NatsSink::publish(std::string_view batch) {
  if (!client_) return orv::Error("connection closed");
  const std::string id = msgIdPrefix_ + "-" + std::to_string(batchSeq_.fetch_add(1) + 1);
  int piece = 0;
  auto send = [&](std::string_view part) {
    if (!config_.jetstream) return client_->Publish(config_.subject, part);
    return publishStored(part, piece++ == 0 ? id : id + "." + std::to_string(piece));
  };
  int64_t maxPayload = client_->MaxPayload();
  // The server counts a JetStream publish's headers (message id, expected
  // stream) against the payload limit.
  if (config_.jetstream && maxPayload > 4096) maxPayload -= 1024;
  if (maxPayload <= 0 || batch.size() <= static_cast<size_t>(maxPayload)) return send(batch);
  orv::Error first;
  size_t lost = 0;
  while (!batch.empty()) {
    size_t n = batch.size();
    if (n > static_cast<size_t>(maxPayload)) {
      size_t cut = batch.rfind('\n', static_cast<size_t>(maxPayload) - 1);
      n = (cut == std::string_view::npos) ? static_cast<size_t>(maxPayload) : cut + 1;
    }
    if (orv::Error err = send(batch.substr(0, n))) {
      if (!first) first = err;
      lost += n;
    }
    batch.remove_prefix(n);
  }
  if (first) return orv::Error(first.message() + " (" + std::to_string(lost) + " bytes of the batch lost)");
  return {};
}

void NatsSink::Close() {
  std::unique_ptr<orvchan::OneShotTimer> timer;
  {
    orv::MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
    timer = std::move(flushTimer_);
  }
  closing_.store(true);
  orvlogger::ComponentDebug(name, "Close");
  // Destroying the timer waits for a Flush it is running; then the records
  // still buffered go out, as the other buffered sinks send theirs at Close.
  timer.reset();
  (void)Flush();
  if (client_) {
    // Give the client a moment to hand what it holds to the server, no
    // more than the shutdown budget leaves.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        orvchan::ShutdownTimeLeft(std::chrono::seconds(2)));
    if (client_->Connected() && wait.count() > 0) (void)client_->Flush(wait);
    client_->Close();
    client_.reset();
  }
}

}  // namespace sinks
