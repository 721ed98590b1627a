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

#include "pkg/orvCore/error.h"

namespace natsclient {

class Connection {
 public:
  using Handler = std::function<void(std::string_view payload)>;

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to url ("nats://host:port"). user and password are passed only
  // when both are non-empty. component names the owner in log entries.
  static std::pair<std::unique_ptr<Connection>, orv::Error> Connect(const std::string& url, const std::string& user,
                                                                    const std::string& password,
                                                                    const std::string& component);

  // Hands one message to the client, which sends it on its own schedule
  // (and buffers it while reconnecting).
  orv::Error Publish(const std::string& subject, std::string_view payload);
  // Waits until the server has processed everything published so far, at
  // most timeout; an error when that did not happen.
  orv::Error Flush(std::chrono::milliseconds timeout);
  // The largest payload the server accepts in one message (0 when closed).
  int64_t MaxPayload() const;

  // One subscription per connection. The handler may block (a full queue);
  // further messages then wait in the client.
  orv::Error Subscribe(const std::string& subject, Handler handler);
  // Ends the subscription; waits at most timeout for the handler's last
  // call to return. Returns whether it has returned.
  bool Unsubscribe(std::chrono::milliseconds timeout);

  // Closes the connection (ending the subscription). Idempotent.
  void Close();

  bool Connected() const;

  struct State;

 private:
  Connection() = default;
  State* state_ = nullptr;  // freed by Close once the client is done with it
};

}  // namespace natsclient
