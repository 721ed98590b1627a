#pragma once
// The stdout sink: every record as one line of line protocol (nanosecond
// time stamps, the "meta_as_tags" meta values as tags) on standard output,
// standard error, or a file.
//
// Only the sink manager's worker calls Write, EndBurst and Close; the sink
// has no lock and no thread of its own. The lines of one forwarding burst of
// the manager are gathered and written with one call when the burst ends,
// so no line waits longer than its burst.

#include <memory>
#include <string>
#include <utility>

#include "sinks/metricSink.h"

namespace sinks {

class StdoutSink final : public sink {
 public:
  struct Config {
    defaultSinkConfig common;
    std::string output_file;
  };

  // The entry's name and raw JSON block; fails on an entry it cannot read
  // and on a file it cannot open.
  static std::pair<std::unique_ptr<Sink>, orvcore::Error> New(const std::string& name, const std::string& raw);

  ~StdoutSink() override;

  // Adds the record's line to the lines of the current burst. Fails, and
  // counts the record as dropped, only for a record that line protocol cannot
  // carry (a name it cannot hold, no field left).
  orvcore::Error Write(const orvmetric::ConstOrvMetricPtr& m) override;
  // Writes the burst's lines with one call (a failed write is lost for this
  // sink only). A line is never cut.
  void EndBurst() override;
  // Asks the system to commit what was written to storage; always succeeds.
  orvcore::Error Flush() override;
  // Closes the file if the sink opened one; standard output and standard
  // error stay open.
  void Close() override;
  // Opens the file again by its name (for appending), after what the burst
  // holds went to the old one; the old file stays as it is when the name
  // cannot be opened now (logged).
  void Reopen() override;
  std::string Name() const override { return name; }

 private:
  StdoutSink() = default;

  Config config_;
  int output_ = 1;           // file descriptor written to
  bool ownsOutput_ = false;  // output is a file this sink opened
  bool pipe_ = false;        // output is a pipe or socket, whose reader may go away
  std::string lines_;        // the current burst's lines; its storage is reused
};

}  // namespace sinks
