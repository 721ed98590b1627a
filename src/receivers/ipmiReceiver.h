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
// directory is named orvmetricd-ipmi-<pid>-XXXXXX and goes away at Close and
// on the process's forced way out (RemoveCredentialDirs); one left by a
// process that no longer runs (killed with SIGKILL) is removed by the next
// receiver created. A password is masked wherever it could show in a logged
// text: as an argument of a command line, and as a word of its own in the
// tool's error output.
//
// Scale. The controllers of a client config go to as few runs of the tool as
// the kernel's bounds on one argument and on a command line allow
// (HostBatches); the runs of one poll go one after the other.
//
// Threading: one polling thread per receiver, started by Start, runs the
// commands of a poll one after the other and parses their output as it
// comes; Close stops it through the done queue, after the poll under way.
// Each command gets a time limit and is always waited for; Close kills the
// run under way with its process group instead of waiting for it.

#include <atomic>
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
#include "pkg/orvExec/orvExec.h"
#include "receivers/metricReceiver.h"
#include "receivers/ipmiSensorsParser.h"
#include "receivers/pollingLoop.h"

namespace receivers {


// The longest "--hostname" value given to one run: well below the kernel's
// bound on one argument (32 pages) and a quarter of ARG_MAX, so the fixed
// options, the site's options and the environment always fit beside it.
size_t MaxHostArgument();

// The fixed options the receiver gives the tool first, in this order.
extern const std::vector<std::string> kIpmiSensorsFixedOptions;

// Replaces each occurrence of a non-empty password that stands as a word of
// its own (its neighbours are the ends of the text, blanks or punctuation) by
// "<PW>". Occurrences inside longer words stay: masking those would change
// unrelated words ("ipmi-sensors" for the password "p") and point at the
// password's letters.
std::string MaskPassword(std::string_view text, std::string_view password);
// The command line for messages with every argument that is the password
// replaced by "<PW>".
std::string MaskedCommandLine(std::string_view program, const std::vector<std::string>& args,
                              std::string_view password);

// Removes the credential directories of every IPMI receiver of this process:
// for the forced way out, where no Close runs.
void RemoveCredentialDirs();

class IPMIReceiver final : public receiver {
 public:
  ~IPMIReceiver() override;
  orvcore::Error Start() override;
  void Close() override;

  // Creates the receiver from its entry: configuration checked, host lists
  // expanded, credential files written; nothing is run yet.
  static std::pair<std::unique_ptr<Receiver>, orvcore::Error> New(const std::string& name, const std::string& raw);

  const std::vector<IPMIReceiverClientConfig>& ClientConfigs() const { return clients_; }
  orvcore::Duration Interval() const { return interval_; }
  // The directory with the credential files and the SDR cache.
  const std::string& PrivateDir() const { return dir_; }
  // The arguments of the tool for one client config and one of its host
  // batches (without the program).
  std::vector<std::string> CommandArgs(const IPMIReceiverClientConfig& c, size_t batch = 0) const;
  // Time limit of one run of the tool; by default ten intervals, at least
  // five minutes. Set before Start.
  void SetCommandTimeout(orvcore::Duration d) { commandTimeout_ = d; }

 private:
  IPMIReceiver() = default;
  void poll();
  void readClient(const IPMIReceiverClientConfig& c, size_t batch);
  void removePrivateDir();

  orvcore::Duration interval_{std::chrono::seconds(30)};
  orvcore::Duration commandTimeout_{std::chrono::minutes(5)};
  std::vector<IPMIReceiverClientConfig> clients_;
  std::string dir_;
  PollingLoop loop_;
  orvexec::RunGroup runs_;
  bool started_ = false;
  bool closed_ = false;
};

inline std::pair<std::unique_ptr<Receiver>, orvcore::Error> NewIPMIReceiver(const std::string& name,
                                                                        const std::string& raw) {
  return IPMIReceiver::New(name, raw);
}

}  // namespace receivers
