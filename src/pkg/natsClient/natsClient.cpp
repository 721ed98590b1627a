/*
 * Connects to one or several NATS servers and carries messages over that connection, either as
 * plain publish and subscribe or through a JetStream stream with acknowledgements. Connect
 * allocates a State and gives its raw pointer to the client library as the closure of the
 * callbacks, which run on the library's threads. UseStream has to come before PublishAcked and
 * PullSubscribe, and PullSubscribe before Fetch and FetchHeld. Close sets closing, closes the
 * connection and waits for the callbacks to set closedFired and subDone; it deletes the State only
 * after that, and otherwise leaves it allocated.
 */
#include "pkg/natsClient/natsClient.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/textform.h"
#include "pkg/orvCore/timeutil.h"
#include "pkg/orvLogger/orvLogger.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace natsclient {

// Everything the client's callbacks touch. It lives until the client has
// reported the connection closed and the subscription finished, so no
// callback can come after it is freed.
struct Connection::State {
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  jsCtx* js = nullptr;
  // The name last given to UseStream; PublishAcked and PullSubscribe pass it on, so that the
  // server ties their requests to this stream.
  std::string stream;
  natsSubscription* pull = nullptr;  // used by one fetching thread at a time
  // The configured servers joined with commas, for log entries only; the connection itself may be
  // on any one of them.
  std::string url;
  std::string component;
  Handler handler;

  orvcore::Mutex m;
  std::condition_variable cv;
  bool closedFired ORV_GUARDED_BY(m) = false;
  bool subDone ORV_GUARDED_BY(m) = false;
  bool closed = false;       // Close ran; only the owner's thread touches it
  // Set by Close before it closes the connection. onDisconnected reads it on a library thread,
  // hence the atomic, and stays quiet about a loss that was asked for.
  std::atomic<bool> closing{false};
  // The running total of dropped messages at the last report, from which onError works out how
  // many are new.
  std::atomic<int64_t> droppedLogged{0};
};

namespace {

// The library keeps its last error per thread, so this has to run on the thread whose call failed,
// before another library call replaces the detail. The detail is added only when the status text
// does not already contain it.
std::string statusText(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  std::string text = natsStatus_GetText(s);
  if (detail && *detail && text.find(detail) == std::string::npos) text += ": " + std::string(detail);
  return text;
}

void onMsg(natsConnection* /*nc*/, natsSubscription* /*sub*/, natsMsg* msg, void* closure) {
  auto* st = static_cast<Connection::State*>(closure);
  // The view points into msg, which is destroyed right after the handler returns: a handler that
  // keeps the payload must copy it.
  std::string_view payload(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  if (st->handler) st->handler(payload);
  natsMsg_Destroy(msg);
}

// Runs once the subscription is finished and its last handler call has returned; Unsubscribe and
// Close wait for the flag set here.
void onComplete(void* closure) {
  auto* st = static_cast<Connection::State*>(closure);
  {
    orvcore::MutexLock lk(st->m);
    st->subDone = true;
  }
  st->cv.notify_all();
}

void onDisconnected(natsConnection* /*nc*/, void* closure) {
  auto* st = static_cast<Connection::State*>(closure);
  if (st->closing.load()) return;
  orvlogger::ComponentError(st->component, "disconnected from", st->url, "- reconnecting");
}

void onReconnected(natsConnection* nc, void* closure) {
  auto* st = static_cast<Connection::State*>(closure);
  // In a cluster the client may come back on another server than before.
  char now[256] = {};
  if (natsConnection_GetConnectedUrl(nc, now, sizeof now) == NATS_OK && now[0] != '\0')
    orvlogger::ComponentInfo(st->component, "reconnected to", now);
  else
    orvlogger::ComponentInfo(st->component, "reconnected to", st->url);
}

void onFirstConnected(natsConnection* /*nc*/, void* closure) {
  auto* st = static_cast<Connection::State*>(closure);
  orvlogger::ComponentInfo(st->component, "connected to", st->url);
}

void onClosed(natsConnection* /*nc*/, void* closure) {
  auto* st = static_cast<Connection::State*>(closure);
  {
    orvcore::MutexLock lk(st->m);
    st->closedFired = true;
  }
  st->cv.notify_all();
}

void onError(natsConnection* /*nc*/, natsSubscription* sub, natsStatus err, void* closure) {
  auto* st = static_cast<Connection::State*>(closure);
  if (err == NATS_SLOW_CONSUMER && sub) {
    int64_t dropped = 0;
    natsSubscription_GetDropped(sub, &dropped);
    // The library reports the total since the subscription began, while the log names only the new
    // losses: totals of 120 and then 150 are logged as 120 and 30.
    int64_t before = st->droppedLogged.exchange(dropped);
    orvlogger::ComponentError(st->component, "messages arrive faster than they are handled; dropped",
                              dropped - before, "messages");
    return;
  }
  orvlogger::ComponentError(st->component, "NATS error:", natsStatus_GetText(err));
}

}  // namespace

orvcore::Result<std::unique_ptr<Connection>> Connection::Connect(const std::string& url,
                                                                       const std::string& user,
                                                                       const std::string& password,
                                                                       const std::string& component,
                                                                       bool retryFirstConnect) {
  return Connect(std::vector<std::string>{url}, user, password, component, retryFirstConnect);
}

orvcore::Result<std::unique_ptr<Connection>> Connection::Connect(const std::vector<std::string>& servers,
                                                                       const std::string& user,
                                                                       const std::string& password,
                                                                       const std::string& component,
                                                                       bool retryFirstConnect) {
  if (servers.empty()) return {nullptr, orvcore::Error("no NATS server given")};
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s != NATS_OK) return {nullptr, orvcore::Error(statusText(s))};
  auto* st = new State();
  // A comma goes before each server but the first, so servers a and b give "a,b".
  for (const auto& u : servers) st->url += (st->url.empty() ? "" : ",") + u;
  st->component = component;
  if (servers.size() == 1) {
    s = natsOptions_SetURL(opts, servers[0].c_str());
  } else {
    // These pointers borrow the strings in servers, which stay in place until the options are set.
    std::vector<const char*> urls;
    urls.reserve(servers.size());
    for (const auto& u : servers) urls.push_back(u.c_str());
    s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  }
  if (s == NATS_OK && !user.empty() && !password.empty())
    s = natsOptions_SetUserInfo(opts, user.c_str(), password.c_str());
  // A negative limit means that the client never stops trying to reconnect.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  // A subscriber that comes back later than the publishers misses what they
  // replay from their reconnect buffers: retry soon (the client adds jitter,
  // so a cluster's nodes do not all knock at once).
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 250);
  // The callbacks get st itself, not the Connection, so st must not move or be freed while the
  // library may still call them.
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, onDisconnected, st);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, onReconnected, st);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, onClosed, st);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, onError, st);
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  // Only a server that is not there is waited for: one that refuses the
  // credentials would refuse them on every attempt.
  if (retryFirstConnect && (s == NATS_NO_SERVER || s == NATS_IO_ERROR || s == NATS_TIMEOUT)) {
    natsConnection_Destroy(nc);
    nc = nullptr;
    // The first attempt ran without this option, so that refused credentials came back as an error
    // at once. Only now, with the server known to be out of reach, is the library told to go on by
    // itself, and onFirstConnected reports the later success.
    s = natsOptions_SetRetryOnFailedConnect(opts, true, onFirstConnected, st);
    if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
    // Not up yet, trying in the background: the connection exists.
    if (s == NATS_NOT_YET_CONNECTED) s = NATS_OK;
  }
  // The connection works on its own copy of the options, so they can go whether or not connecting
  // succeeded.
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    // The text is taken before the clean-up, whose library calls could replace the last error it
    // is built from.
    std::string text = statusText(s);
    // A connection that never came up reports nothing through the
    // callbacks, so the state can go with it.
    natsConnection_Destroy(nc);
    delete st;
    return {nullptr, orvcore::Error(text)};
  }
  st->nc = nc;
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<Connection> c(new Connection());
  c->state_ = st;
  return {std::move(c), orvcore::Error()};
}

Connection::~Connection() { Close(); }

orvcore::Error Connection::Publish(const std::string& subject, std::string_view payload) {
  if (!state_ || state_->closed) return orvcore::Error("connection closed");
  // Success means only that the client took the message into its buffer. Flush tells whether the
  // server has processed it, and PublishAcked whether a stream has stored it.
  natsStatus s = natsConnection_Publish(state_->nc, subject.c_str(), payload.data(), static_cast<int>(payload.size()));
  if (s != NATS_OK) return orvcore::Error(statusText(s));
  return {};
}

orvcore::Error Connection::Flush(std::chrono::milliseconds timeout) {
  if (!state_ || state_->closed) return orvcore::Error("connection closed");
  natsStatus s = natsConnection_FlushTimeout(state_->nc, timeout.count());
  if (s != NATS_OK) return orvcore::Error(statusText(s));
  return {};
}

int64_t Connection::MaxPayload() const {
  if (!state_ || state_->closed) return 0;
  return natsConnection_GetMaxPayload(state_->nc);
}

orvcore::Error Connection::Subscribe(const std::string& subject, Handler handler, const std::string& queueGroup) {
  if (!state_ || state_->closed) return orvcore::Error("connection closed");
  if (state_->sub) return orvcore::Error("already subscribed");
  // The handler is stored before subscribing because the first message may reach onMsg on the
  // delivery thread before the subscribe call returns.
  state_->handler = std::move(handler);
  natsSubscription* sub = nullptr;
  natsStatus s = queueGroup.empty()
                     ? natsConnection_Subscribe(&sub, state_->nc, subject.c_str(), onMsg, state_)
                     : natsConnection_QueueSubscribe(&sub, state_->nc, subject.c_str(), queueGroup.c_str(), onMsg,
                                                     state_);
  if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(sub, onComplete, state_);
  if (s != NATS_OK) {
    std::string text = statusText(s);
    if (sub) {
      natsSubscription_Unsubscribe(sub);
      // Without the completion callback there is no telling when the
      // handler ran last; the subscription is kept until Close.
      state_->sub = sub;
    }
    return orvcore::Error(text);
  }
  state_->sub = sub;
  return {};
}

bool Connection::Unsubscribe(std::chrono::milliseconds timeout) {
  if (!state_ || !state_->sub) return true;
  // The subscription stays in state_->sub, so a later Subscribe is still refused and Close does
  // the freeing. A repeated call returns true at once when subDone is already set. Called from
  // within the handler this could only time out, as it would wait for its own caller to return.
  natsSubscription_Unsubscribe(state_->sub);
  State* st = state_;
  orvcore::UniqueLock lk(st->m);
  return st->cv.wait_for(lk.native(), timeout, [st]() ORV_REQUIRES(st->m) { return st->subDone; });
}

namespace {

// NATS subject matching: '*' stands for one token, '>' for the rest.
bool subjectMatches(std::string_view pattern, std::string_view subject) {
  // Compares one token per round and then cuts it off both sides. "a.*" takes "a.b" but not
  // "a.b.c", where the pattern runs out of dots first; "a.>" takes "a.b.c" but not "a", since '>'
  // needs at least one token to stand for.
  while (true) {
    size_t pe = pattern.find('.'), se = subject.find('.');
    std::string_view p = pattern.substr(0, pe), t = subject.substr(0, se);
    if (p == ">") return !subject.empty();
    if (p != "*" && p != t) return false;
    // One side has reached its last token. They match only if the other has too, in which case
    // both positions are npos.
    if (pe == std::string_view::npos || se == std::string_view::npos) return pe == se;
    pattern.remove_prefix(pe + 1);
    subject.remove_prefix(se + 1);
  }
}

std::string jsText(natsStatus s, jsErrCode code) {
  std::string t = statusText(s);
  // The code stays 0 when JetStream itself gave no error, as when the request never got an answer;
  // the status text then stands alone.
  if (code != 0) t += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  return t;
}

}  // namespace

orvcore::Error StreamLimits(int64_t replicas, int64_t maxBytes, const std::string& maxAge,
                        Connection::StreamSettings& out) {
  // Unlike the other two settings, a 0 here is refused rather than read as "keep the default". The
  // checks write to out as they go, so after an error out may already hold the values accepted
  // before it.
  if (replicas < 1 || replicas > 5) return orvcore::Error("\"replicas\" must be between 1 and 5");
  out.replicas = static_cast<int>(replicas);
  if (maxBytes != 0) {
    if (maxBytes < 0) return orvcore::Error("\"max_bytes\" must be positive");
    out.maxBytes = maxBytes;
  }
  if (!maxAge.empty()) {
    auto d = orvcore::ParseDuration(maxAge);
    // The cast below drops fractions of a second, so 1500 ms becomes 1 s. Refusing anything under
    // a second keeps a short age from turning into 0, which JetStream takes as no age limit.
    if (!d || *d < std::chrono::seconds(1)) return orvcore::Error("invalid \"max_age\" " + orvcore::Quote(maxAge));
    out.maxAge = std::chrono::duration_cast<std::chrono::seconds>(*d);
  }
  return {};
}

orvcore::Error Connection::UseStream(const StreamSettings& settings) {
  if (!state_ || state_->closed) return orvcore::Error("connection closed");
  State& st = *state_;
  // The JetStream context is made once and kept for later calls; it also marks for PublishAcked
  // and PullSubscribe that UseStream has run.
  if (!st.js) {
    jsOptions o;
    jsOptions_Init(&o);
    natsStatus s = natsConnection_JetStream(&st.js, st.nc, &o);
    if (s != NATS_OK) return orvcore::Error("JetStream: " + statusText(s));
  }
  st.stream = settings.name;
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, st.js, settings.name.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    // An existing stream is only checked for the subject and never changed: size, age, window and
    // replicas from settings take effect only when the stream is created below.
    bool takes = false;
    for (int i = 0; si && i < si->Config->SubjectsLen; ++i)
      if (subjectMatches(si->Config->Subjects[i], settings.subject)) takes = true;
    jsStreamInfo_Destroy(si);
    if (!takes) return orvcore::Error("stream " + settings.name + " does not take subject " + settings.subject);
    return {};
  }
  // Only a clear "not found" leads on to creating the stream. Another failure, such as a timeout,
  // says nothing about whether it exists.
  if (s != NATS_NOT_FOUND && code != JSStreamNotFoundErr)
    return orvcore::Error("stream " + settings.name + ": " + jsText(s, code));
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  // The configuration only borrows this array and the strings in settings; both outlive the
  // js_AddStream call.
  const char* subjects[] = {settings.subject.c_str()};
  cfg.Name = settings.name.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  // Under this policy an acknowledged message stays in the stream until the size or age limit
  // removes it; acknowledging only moves the consumer on. With js_DiscardOld a full stream makes
  // room by dropping its oldest messages instead of refusing new ones.
  cfg.Retention = js_LimitsPolicy;
  cfg.Discard = js_DiscardOld;
  cfg.MaxBytes = settings.maxBytes;
  // JetStream counts these times in nanoseconds: the default age of 24 hours is 86400000000000,
  // the default window of 2 minutes 120000000000.
  cfg.MaxAge = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.maxAge).count();
  cfg.Duplicates = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.duplicateWindow).count();
  cfg.Replicas = settings.replicas;
  // The lookup left its own code here; it is cleared so that the check and the error text below
  // speak of the creation alone.
  code = static_cast<jsErrCode>(0);
  s = js_AddStream(&si, st.js, &cfg, nullptr, &code);
  if (si) jsStreamInfo_Destroy(si);
  // Two daemons may create it at the same moment; the second finds it made.
  if (s != NATS_OK && code != JSStreamNameExistErr)
    return orvcore::Error("creating stream " + settings.name + ": " + jsText(s, code));
  return {};
}

orvcore::Error Connection::PublishAcked(const std::string& subject, std::string_view payload, const std::string& msgId,
                                    std::chrono::milliseconds wait) {
  if (!state_ || state_->closed) return orvcore::Error("connection closed");
  if (!state_->js) return orvcore::Error("no stream bound");
  jsPubOptions o;
  jsPubOptions_Init(&o);
  o.MaxWait = wait.count();
  // Without an id the server cannot recognise a repeat. After a timeout the message may have been
  // stored all the same, so a retry should carry the same id and fall within the duplicate window.
  o.MsgId = msgId.empty() ? nullptr : msgId.c_str();
  // Makes the server refuse the message if the subject leads to a different stream.
  o.ExpectStream = state_->stream.c_str();
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_Publish(&ack, state_->js, subject.c_str(), payload.data(), static_cast<int>(payload.size()), &o,
                            &code);
  if (ack) jsPubAck_Destroy(ack);
  if (s != NATS_OK) return orvcore::Error(jsText(s, code));
  return {};
}

orvcore::Error Connection::PullSubscribe(const std::string& subject, const std::string& durable, int64_t maxAckPending) {
  if (!state_ || state_->closed) return orvcore::Error("connection closed");
  if (!state_->js) return orvcore::Error("no stream bound");
  if (state_->pull) return orvcore::Error("already subscribed");
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = state_->stream.c_str();
  so.Config.AckPolicy = js_AckExplicit;
  // Matters only for a new durable, which begins with the oldest message still stored; an existing
  // one goes on from its own position.
  so.Config.DeliverPolicy = js_DeliverAll;
  // A message not acknowledged within this time (a daemon that died with it
  // in hand) is delivered again.
  so.Config.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(30)).count();
  if (maxAckPending > 0) so.Config.MaxAckPending = maxAckPending;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_PullSubscribe(&state_->pull, state_->js, subject.c_str(), durable.c_str(), nullptr, &so, &code);
  if (s != NATS_OK) {
    state_->pull = nullptr;
    return orvcore::Error(jsText(s, code));
  }
  return {};
}

orvcore::Result<int> Connection::Fetch(int batch, std::chrono::milliseconds timeout,
                                             const std::function<bool(std::string_view)>& handle) {
  if (!state_ || state_->closed || !state_->pull) return {0, orvcore::Error("not subscribed")};
  natsMsgList list{};
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = natsSubscription_Fetch(&list, state_->pull, batch, timeout.count(), &code);
  // No message in time is the normal result of an idle stream, so it counts as zero messages and
  // not as an error.
  if (s == NATS_TIMEOUT) return {0, orvcore::Error()};
  if (s != NATS_OK) return {0, orvcore::Error(jsText(s, code))};
  for (int i = 0; i < list.Count; ++i) {
    natsMsg* m = list.Msgs[i];
    std::string_view payload(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    // The payload view ends with natsMsgList_Destroy below, so handle must copy what it keeps. The
    // results of both answers are ignored: if one is lost, the message comes again after the 30
    // seconds of AckWait.
    if (handle(payload))
      natsMsg_Ack(m, nullptr);
    else
      natsMsg_Nak(m, nullptr);
  }
  int n = list.Count;
  natsMsgList_Destroy(&list);
  return {n, orvcore::Error()};
}

std::pair<int, orvcore::Error> Connection::FetchHeld(int batch, std::chrono::milliseconds timeout,
                                                 std::vector<HeldMessage>& out) {
  if (!state_ || state_->closed || !state_->pull) return {0, orvcore::Error("not subscribed")};
  natsMsgList list{};
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = natsSubscription_Fetch(&list, state_->pull, batch, timeout.count(), &code);
  if (s == NATS_TIMEOUT) return {0, orvcore::Error()};
  if (s != NATS_OK) return {0, orvcore::Error(jsText(s, code))};
  out.reserve(out.size() + static_cast<size_t>(list.Count));
  for (int i = 0; i < list.Count; ++i) {
    natsMsg* m = list.Msgs[i];
    const char* reply = natsMsg_GetReply(m);
    // HeldMessage copies the payload and the reply subject here, before the list and its messages
    // are destroyed. Nothing is acknowledged yet, so the 30 seconds of AckWait are already running
    // for each message.
    out.emplace_back(state_, std::string_view(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))),
                     std::string(reply ? reply : ""));
  }
  int n = list.Count;
  natsMsgList_Destroy(&list);
  return {n, orvcore::Error()};
}

void Connection::HeldMessage::answer(std::string_view what) {
  if (!st_ || reply_.empty() || st_->closed) return;
  // What the client's own acknowledgement sends: the word, to the
  // message's reply subject.
  (void)natsConnection_Publish(st_->nc, reply_.c_str(), what.data(), static_cast<int>(what.size()));
}

void Connection::HeldMessage::Ack() {
  answer("+ACK");
  // An empty reply subject marks the message as answered, which turns any further Ack, Nak or
  // InProgress into a no-op.
  reply_.clear();
}

void Connection::HeldMessage::Nak() {
  answer("-NAK");
  reply_.clear();
}

// Leaves reply_ in place, so it can be repeated and an Ack or Nak can still follow. Sent 20
// seconds into an AckWait of 30, it moves the redelivery to second 50.
void Connection::HeldMessage::InProgress() { answer("+WPI"); }

bool Connection::Connected() const {
  return state_ && !state_->closed && natsConnection_Status(state_->nc) == NATS_CONN_STATUS_CONNECTED;
}

void Connection::Close() {
  State* st = state_;
  if (!st || st->closed) return;
  st->closed = true;
  // Must precede natsConnection_Close, which itself brings on the disconnect callback; otherwise a
  // wanted close would be logged as a loss.
  st->closing.store(true);
  natsConnection_Close(st->nc);
  // Declared outside the block because the lock must be released before st, which holds the mutex,
  // is deleted.
  bool done;
  {
    orvcore::UniqueLock lk(st->m);
    // In a shutdown no longer than its deadline; the client confirms within
    // milliseconds unless it is stuck.
    const auto wait = std::max<std::chrono::nanoseconds>(orvchan::ShutdownTimeLeft(std::chrono::seconds(10)),
                                                         std::chrono::milliseconds(200));
    done = st->cv.wait_for(lk.native(), wait, [st]() ORV_REQUIRES(st->m) {
      // Without a handler subscription the closed callback is enough. The pull subscription is not
      // waited for, as it has no handler that could still be running.
      return st->closedFired && (st->sub == nullptr || st->subDone);
    });
  }
  // Subscriptions and the JetStream context belong to the connection, so they are released before
  // it.
  if (st->sub) natsSubscription_Destroy(st->sub);
  if (st->pull) natsSubscription_Destroy(st->pull);
  if (st->js) jsCtx_Destroy(st->js);
  natsConnection_Destroy(st->nc);
  if (done) {
    delete st;
  } else {
    // The client still owes a callback that points at the state: keeping
    // it (a small leak) is better than a call into freed memory.
    orvlogger::ComponentError(st->component, "NATS client did not confirm the close of", st->url);
  }
  state_ = nullptr;
}

}  // namespace natsclient
