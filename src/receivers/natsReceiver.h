#pragma once
// The NATS receiver: subscribes to one subject and turns every line of line
// protocol in every message into a record in the receivers' queue.
//
// Threading: the NATS client calls the message handler on its delivery
// thread, one message after the other; in JetStream mode a fetching thread
// of the receiver's own does. Close ends the subscription and returns once
// the handler has run for the last time.

#include <memory>
#include <string>
#include <vector>
#include <utility>

#include "pkg/orvCore/error.h"
#include "receivers/metricReceiver.h"

namespace receivers {

struct NatsReceiverConfig {
  std::string type;
  std::string address = "localhost";
  std::string port = "4222";
  std::string subject;
  // Credentials for a server that requires them; used only when both are set.
  std::string user;
  std::string password;
  // Unit of the time stamps in the messages: "ns" (default), "us", "ms" or
  // "s" (what the NATS sink of another instance writes).
  std::string precision = "ns";
  // Receivers of one queue group share the subject's messages (each message
  // to one of them); empty: every receiver gets every message.
  std::string queue_group;
  // Read through a durable JetStream consumer instead of a plain
  // subscription; a message is acknowledged once the sinks have delivered
  // all its records (or given them up, counted, or spooled them), so what a
  // killed daemon held is delivered again to a reader of the same durable.
  // durable defaults to the entry's name.
  bool jetstream = false;
  std::string stream = "ORVMETRICD";
  std::string durable;
  // With jetstream: messages delivered to the durable's readers and not yet
  // acknowledged, all readers together (0: the server's default, 1000).
  // Acknowledgement waits for the sinks, so this bounds the records in
  // flight; a consumer's setting: an existing durable must have the same.
  int64_t max_ack_pending = 0;
  // Lines with more tags or fields are refused (0: no limit), as by the
  // HTTP receiver: messages are handled one after the other, so one
  // message must not hold the receiver up for long.
  int64_t max_tags = 1024;
  int64_t max_fields = 1024;
  // NATS servers of a cluster, "nats://host:port" each; when given, they
  // stand for address and port.
  std::vector<std::string> servers;
  // With jetstream, for a stream the daemon creates: copies on that many
  // servers, and its limits (0 / empty: 1 GiB, 24 h).
  int64_t replicas = 1;
  int64_t max_bytes = 0;
  std::string max_age;
};

class NatsReceiver final : public receiver {
 public:
  ~NatsReceiver() override;
  orvcore::Error Start() override;
  void Close() override;

  // Creates the receiver from its entry and connects to the server.
  static std::pair<std::unique_ptr<Receiver>, orvcore::Error> New(const std::string& name, const std::string& raw);

  struct Impl;

 private:
  NatsReceiver() = default;
  std::unique_ptr<Impl> impl_;
};

inline std::pair<std::unique_ptr<Receiver>, orvcore::Error> NewNatsReceiver(const std::string& name,
                                                                        const std::string& raw) {
  return NatsReceiver::New(name, raw);
}

}  // namespace receivers
