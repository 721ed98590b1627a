#pragma once
// The Redfish receiver: polls the Redfish services of other hosts' management
// controllers and turns chassis temperatures and fan speeds, the power
// controls' consumption and each processor's power and temperature into
// records for that host.
//
// Threading: one polling thread per receiver; each poll hands the hosts to
// at most "fanout" worker threads through a bounded queue, so a slow or dead
// controller holds up one worker, not the others. All hosts share one HTTP
// client. Close stops the polling thread through the done queue: hosts not
// yet handed to a worker are skipped, reads under way are finished (each
// request has the "http_timeout" limit), and every read ends its session.
// Passwords and session tokens never appear in a log entry.

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/waitGroup.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"
#include "receivers/metricReceiver.h"
#include "receivers/pollingLoop.h"

namespace redfishclient {
class HttpClient;
class Connection;
struct Chassis;
struct Processor;
}  // namespace redfishclient

namespace receivers {

struct RedfishReceiverClientConfig {
  std::string Hostname;
  std::shared_ptr<const std::set<std::string, std::less<>>> isExcluded;  // shared by a client config's hosts
  bool doPowerMetric = true, doProcessorMetrics = true, doThermalMetrics = true;
  // Processor metrics addresses that answered "not found"; touched only by
  // the one worker that reads this host in a poll.
  std::set<std::string> skipProcessorMetricsURL;
  // "Thermal <chassis>" / "Power <chassis>" of chassis without that
  // resource, said once; touched like skipProcessorMetricsURL.
  std::set<std::string> reportedAbsent;
  std::string endpoint, username, password;
};

class RedfishReceiver final : public receiver {
 public:
  ~RedfishReceiver() override;
  orvcore::Error Start() override;
  void Close() override;

  // Creates the receiver from its entry; nothing is contacted yet.
  static std::pair<std::unique_ptr<Receiver>, orvcore::Error> New(const std::string& name, const std::string& raw);

  const std::vector<RedfishReceiverClientConfig>& ClientConfigs() const { return clients_; }
  int Fanout() const { return fanout_; }

 private:
  RedfishReceiver() = default;
  void poll();
  orvcore::Error readHost(RedfishReceiverClientConfig& c);
  orvcore::Error readThermal(redfishclient::Connection& conn, RedfishReceiverClientConfig& c, const redfishclient::Chassis& ch);
  orvcore::Error readPower(redfishclient::Connection& conn, RedfishReceiverClientConfig& c, const redfishclient::Chassis& ch);
  void reportAbsent(RedfishReceiverClientConfig& c, const char* resource, const redfishclient::Chassis& ch);
  orvcore::Error readProcessor(redfishclient::Connection& conn, RedfishReceiverClientConfig& c, const redfishclient::Processor& p);
  bool excluded(const RedfishReceiverClientConfig& c, std::string_view metric) const;
  void put(orvmetric::OrvMetricPtr m);
  // Makes the record of one reading (its one field "value") and puts it.
  void putReading(std::string_view metric, orvmetric::TagMap&& tags, orvmetric::MetaMap&& meta, float value,
                  orvcore::Time t);

  int fanout_ = 64;
  orvcore::Duration interval_{std::chrono::seconds(30)};
  orvcore::Duration httpTimeout_{std::chrono::seconds(10)};
  bool insecure_ = false;
  std::vector<RedfishReceiverClientConfig> clients_;
  std::unique_ptr<redfishclient::HttpClient> http_;
  PollingLoop loop_;
  bool started_ = false;
  bool closed_ = false;
};

std::pair<std::unique_ptr<Receiver>, orvcore::Error> NewRedfishReceiver(const std::string& name, const std::string& raw);

// The meta "interval_in_minutes": the fewest decimal digits that give back
// the 32-bit value, never with an exponent (1, 0.5, 100000000000000000000).
std::string ShortestFixed(float f);

}  // namespace receivers
