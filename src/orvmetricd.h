#pragma once
// The daemon's life: command line, central configuration, wiring of the
// ticker, router and managers, the shutdown handler and the single-run mode.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collectors/collectorManager.h"
#include "internal/metricRouter/metricRouter.h"
#include "pkg/multiChanTicker/multiChanTicker.h"
#include "pkg/orvChan/chan.h"
#include "pkg/orvChan/waitGroup.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"
#include "receivers/receiveManager.h"
#include "sinks/sinkManager.h"

namespace orvmetricd {

struct CentralConfigFile {
  std::string Interval;
  std::string Duration;
  std::string CollectorConfigFile;
  std::string RouterConfigFile;
  std::string SinkConfigFile;
  std::string ReceiverConfigFile;
  // The status endpoint: off while empty.
  std::string StatusAddress;
  std::string StatusFailingAfter;
  // Its credentials, as the HTTP receiver's (each also as *_file).
  std::string StatusUsername;
  std::string StatusPassword;
  std::string StatusToken;
  // /metrics also shows the latest value of every series forwarded.
  bool StatusExposeSeries = false;
  int64_t StatusSeriesMax = 100000;
};

struct RuntimeConfig {
  orvcore::Duration Interval{0};
  orvcore::Duration Duration{0};
  orvcore::Duration StatusFailingAfter{std::chrono::seconds(60)};
  std::map<std::string, std::string> CliArgs;
  CentralConfigFile ConfigFile;
  std::unique_ptr<metricrouter::MetricRouter> MetricRouter;
  std::unique_ptr<collectors::CollectorManager> CollectManager;
  std::unique_ptr<sinks::SinkManager> SinkManager;
  std::unique_ptr<receivers::ReceiveManager> ReceiveManager;
  std::shared_ptr<multichanticker::MultiChanTicker> MultiChanTicker;
  orvchan::WaitGroup Sync;
};

// The outcome of the command line: the argument map, or an exit code when
// the parser already answered (usage: 0, bad option: 2).
struct CliResult {
  std::map<std::string, std::string> args;
  int exitCode = -1;  // -1: go on
};

// Parses the options after the program name; writes the parser's messages
// and the usage text to the error stream. Switches debug output on for "-debug".
CliResult ReadCli(const std::vector<std::string>& argv, const std::string& program = "orvmetricd");

// Reads one JSON object from path into config.
orvcore::Error LoadCentralConfiguration(const std::string& path, CentralConfigFile& config);

// The whole life of the process; returns the exit code.
int mainFunc(int argc, char** argv);

}  // namespace orvmetricd
