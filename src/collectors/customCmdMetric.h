#pragma once
// "customcmd": records in line protocol from site-defined commands and files.
// Each command line is split at white space into the program and its
// arguments and run without a shell; its standard output, like the content
// of each file, is read as line protocol with nanosecond time stamps. Lines
// without a time stamp get 1970-01-01 00:00:42 UTC.

#include <string>
#include <vector>

#include "collectors/commandRunner.h"
#include "collectors/metricCollector.h"

namespace collectors {

class CustomCmdCollector : public metricCollector {
 public:
  orvcore::Error Init(const std::string& rawConfig) override;
  void Read(orvcore::Duration duration, const MetricChan& out) override;

 private:
  struct Command {
    std::string line;  // as configured, for messages
    std::string program;
    std::vector<std::string> args;
  };
  // Parses text and sends the records whose names are not excluded; a text
  // the reader rejects is dropped whole.
  void sendLines(std::string_view text, const MetricChan& out);

  struct Config {
    std::vector<std::string> commands;
    std::vector<std::string> files;
    std::vector<std::string> excludeMetrics;
    orvcore::Duration commandTimeout = support::kDefaultCommandTimeout;
  } config_;
  support::CommandRunner runner_;
  std::vector<Command> commands_;   // passed the test run at Init
  std::vector<std::string> files_;  // readable at Init
};

}  // namespace collectors
