#pragma once
// A small owning wrapper around one connection of the NATS C client, as the
// NATS sink and receiver need it: connect (optionally with user and
// password), publish, subscribe with a handler, close.
//
// The connection reconnects by itself after a loss, without a limit on the
// attempts: a daemon that runs for months must not give up on its server
// after a few minutes of outage. Losses and reconnects are logged under the
// owner's component name; messages dropped by a slow handler are logged with
// their count.
//
// Threading: Publish may be called from any thread. The subscription's
// handler runs on the client's delivery thread, one message at a time.
// Close (or the destructor) returns only after the handler has returned for
// the last time and the client no longer calls into this object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/result.h"

namespace natsclient {

class Connection {
 public:
  using Handler = std::function<void(std::string_view payload)>;

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to url ("nats://host:port"). user and password are passed only
  // when both are non-empty. component names the owner in log entries.
  // With retryFirstConnect, a server that cannot be reached now is no
  // error (refused credentials still are): the connection keeps trying in the background (Connected() stays
  // false until then) and logs "connected to <url>" once it is up.
  static orvcore::Result<std::unique_ptr<Connection>> Connect(const std::string& url, const std::string& user,
                                                                    const std::string& password,
                                                                    const std::string& component,
                                                                    bool retryFirstConnect = false);
  // Connects to one of servers (each "nats://host:port"; the client tries
  // them in random order, so nodes spread over a cluster, and learns the
  // cluster's other members from the one it reaches). After a loss it
  // reconnects to any of them.
  static orvcore::Result<std::unique_ptr<Connection>> Connect(const std::vector<std::string>& servers,
                                                                    const std::string& user,
                                                                    const std::string& password,
                                                                    const std::string& component,
                                                                    bool retryFirstConnect = false);

  // Hands one message to the client, which sends it on its own schedule
  // (and buffers it while reconnecting).
  orvcore::Error Publish(const std::string& subject, std::string_view payload);
  // Waits until the server has processed everything published so far, at
  // most timeout; an error when that did not happen.
  orvcore::Error Flush(std::chrono::milliseconds timeout);
  // The largest payload the server accepts in one message (0 when closed).
  int64_t MaxPayload() const;

  // One subscription per connection. The handler may block (a full queue);
  // further messages then wait in the client. With a queue group, the
  // subscribers of one group share the subject's messages: each message goes
  // to one of them.
  orvcore::Error Subscribe(const std::string& subject, Handler handler, const std::string& queueGroup = "");

  // JetStream: messages kept in a stream on the server until consumers
  // acknowledge them.
  struct StreamSettings {
    std::string name;
    std::string subject;
    int64_t maxBytes = int64_t{1} << 30;                 // oldest messages go first beyond this
    std::chrono::seconds maxAge = std::chrono::hours(24);  // and beyond this age
    // Repeats of a message id within this window are stored once.
    std::chrono::seconds duplicateWindow = std::chrono::minutes(2);
    // Copies of the stream kept on that many servers of a cluster (1..5).
    int replicas = 1;
  };
  // Binds the connection to the stream, creating the stream (file storage)
  // when the server has none of that name. A stream that exists but does not
  // take the subject is an error.
  orvcore::Error UseStream(const StreamSettings& settings);
  // Publishes one message into the stream and waits at most wait for the
  // server's acknowledgement; success means the message is stored. msgId
  // lets the stream store a repeated publish only once.
  orvcore::Error PublishAcked(const std::string& subject, std::string_view payload, const std::string& msgId,
                          std::chrono::milliseconds wait);
  // A pull subscription through the durable consumer (created when missing,
  // explicit acknowledgement, delivery of everything not yet acknowledged).
  // Consumers of the same durable name share the messages. maxAckPending
  // (0: the server's default) bounds the messages delivered and not yet
  // acknowledged, for all readers of the durable together; it is a
  // setting of the consumer, so it must match an existing one.
  orvcore::Error PullSubscribe(const std::string& subject, const std::string& durable, int64_t maxAckPending = 0);
  // Fetches up to batch messages, waiting at most timeout for the first.
  // handle gets each payload; true acknowledges the message, false asks the
  // server to deliver it again. Returns how many were fetched (0 when none
  // came in time). Call from one thread at a time, never during Close.
  orvcore::Result<int> Fetch(int batch, std::chrono::milliseconds timeout,
                                   const std::function<bool(std::string_view payload)>& handle);
  struct State;

  // A fetched message whose answer its reader sends later (after the
  // message's records are delivered). It keeps a copy of the payload and
  // the message's acknowledgement subject, not the client's message: the
  // client's messages are freed within the fetch, as the client expects.
  // Dropped unanswered, the server delivers it again once its
  // acknowledgement time is over. Answered through the connection it came
  // from: must be answered or dropped before the connection's Close.
  class HeldMessage {
   public:
    HeldMessage() = default;
    HeldMessage(State* st, std::string_view payload, std::string reply)
        : st_(st), payload_(payload), reply_(std::move(reply)) {}
    HeldMessage(HeldMessage&&) noexcept = default;
    HeldMessage& operator=(HeldMessage&&) noexcept = default;
    std::string_view Payload() const { return payload_; }
    void DropPayload() { std::string().swap(payload_); }  // handled: only the answer is left
    void Ack();         // done with; the server forgets it
    void Nak();         // deliver it again, now
    void InProgress();  // still working on it: the acknowledgement time starts again

   private:
    void answer(std::string_view what);
    State* st_ = nullptr;
    std::string payload_;
    std::string reply_;  // empty: answered
  };
  // Fetch for a reader that answers later: appends up to batch messages to
  // out, waiting at most timeout for the first; returns how many came.
  std::pair<int, orvcore::Error> FetchHeld(int batch, std::chrono::milliseconds timeout, std::vector<HeldMessage>& out);

  // Ends the subscription; waits at most timeout for the handler's last
  // call to return. Returns whether it has returned.
  bool Unsubscribe(std::chrono::milliseconds timeout);

  // Closes the connection (ending the subscription). Idempotent.
  void Close();

  bool Connected() const;


 private:
  Connection() = default;
  State* state_ = nullptr;  // freed by Close once the client is done with it
};

// Applies the stream keys of a sink or receiver entry ("replicas",
// "max_bytes", "max_age"; 0 and empty keep the defaults) to out.
orvcore::Error StreamLimits(int64_t replicas, int64_t maxBytes, const std::string& maxAge,
                        Connection::StreamSettings& out);

}  // namespace natsclient
