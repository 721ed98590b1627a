#pragma once
// The IPMI receiver: polls the management controllers of other hosts, named
// by host lists, by running FreeIPMI's ipmi-sensors once per client config
// and poll, and turns every usable sensor line into a record for its host.
//
// Credentials. The BMC password never goes on a command line, where every
// local user could read it in the process list: the receiver writes one
// FreeIPMI configuration file per client config (mode 0600, holding only the
// password) into a private directory (mode 0700) that it also uses as the
// tool's SDR cache directory, and hands the tool "--config-file". The
// directory goes away at Close. Passwords are also masked in every logged
// text.
//
// Threading: one polling thread per receiver, started by Start, runs the
// commands of a poll one after the other and parses their output as it
// comes; Close stops it through the done queue, after the poll under way.
// Each command gets a time limit and is always waited for.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/waitGroup.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"
#include "receivers/metricReceiver.h"
#include "receivers/pollingLoop.h"

namespace receivers {

struct IPMIReceiverClientConfig {
  std::string Protocol;    // before "://"; only "ipmi-sensors" produces readings
  std::string DriverType;  // "LAN" or "LAN_2_0"
  int64_t Fanout = 0;
  int NumHosts = 0;        // distinct controller addresses
  std::string IPMIHosts;   // the addresses joined with ","
  std::map<std::string, std::string, std::less<>> IPMI2HostMapping;  // address -> host name
  std::string Username, Password;
  std::vector<std::string> CLIOptions;
  std::set<std::string, std::less<>> isExcluded;
  std::string configFile;  // the FreeIPMI file with the password, in the private directory
};

// The fixed options the receiver gives the tool first, in this order.
extern const std::vector<std::string> kIpmiSensorsFixedOptions;

// Turns lines of ipmi-sensors' comma-separated output into records for one
// client config. Stateless after construction; Parse may run on any thread.
class IpmiSensorsParser {
 public:
  IpmiSensorsParser(std::string source, const IPMIReceiverClientConfig& config)
      : source_(std::move(source)), config_(config) {}
  // The record of one output line, or nullptr when the line is skipped (an
  // unexpected shape, an unknown controller, "N/A", an excluded metric or a
  // sensor that no mapping rule covers). The time stamp is taken per record.
  orvmetric::OrvMetricPtr Parse(std::string_view line) const;

 private:
  std::string source_;
  const IPMIReceiverClientConfig& config_;
};

// Replaces every occurrence of a non-empty password by "<PW>".
std::string MaskPassword(std::string_view text, std::string_view password);

class IPMIReceiver final : public receiver {
 public:
  ~IPMIReceiver() override;
  void Start() override;
  void Close() override;

  // Creates the receiver from its entry: configuration checked, host lists
  // expanded, credential files written; nothing is run yet.
  static std::pair<std::unique_ptr<Receiver>, orv::Error> New(const std::string& name, const std::string& raw);

  const std::vector<IPMIReceiverClientConfig>& ClientConfigs() const { return clients_; }
  orv::Duration Interval() const { return interval_; }
  // The directory with the credential files and the SDR cache.
  const std::string& PrivateDir() const { return dir_; }
  // The arguments of the tool for one client config (without the program).
  std::vector<std::string> CommandArgs(const IPMIReceiverClientConfig& c) const;
  // Time limit of one run of the tool; by default ten intervals, at least
  // five minutes. Set before Start.
  void SetCommandTimeout(orv::Duration d) { commandTimeout_ = d; }

 private:
  IPMIReceiver() = default;
  void poll();
  void readClient(const IPMIReceiverClientConfig& c);
  void removePrivateDir();

  orv::Duration interval_{std::chrono::seconds(30)};
  orv::Duration commandTimeout_{std::chrono::minutes(5)};
  std::vector<IPMIReceiverClientConfig> clients_;
  std::string dir_;
  PollingLoop loop_;
  bool started_ = false;
  bool closed_ = false;
};

inline std::pair<std::unique_ptr<Receiver>, orv::Error> NewIPMIReceiver(const std::string& name,
                                                                        const std::string& raw) {
  return IPMIReceiver::New(name, raw);
}

}  // namespace receivers
