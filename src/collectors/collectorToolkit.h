#pragma once
// The collector toolkit: what the collectors that parse /proc and /sys text
// share beyond the number parsing of orvCore. The clock of a reading (which
// tests replace to check rates over a known interval), field splitting into
// reused views, a table of lines that keeps its place between readings, and
// the collector's configuration block (read with orvconfig::Binder; see
// pkg/orvConfig/configBinder.h). POSIX helpers are in pkg/orvCore/posix.h,
// node paths in pkg/hostfs/hostfs.h.
//
// A collector's Init, typically:
//
//   orvconfig::Binder b;
//   b.StringList("exclude_metrics", config.exclude);
//   if (orvcore::Error err = b.BindText(rawConfig, support::kConfigWhat)) return err;

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"

namespace collectors::support {

// What a collector's block that is no JSON object is refused as:
// "json: cannot unmarshal <kind> into collector configuration".
inline constexpr std::string_view kConfigWhat = "collector configuration";

// The moment of one reading: wall-clock for the records' time stamps, the
// monotonic clock for the interval between two readings, so that a clock
// step does not distort a rate.
struct ReadTime {
  orvcore::Time wall{};
  std::chrono::steady_clock::time_point mono{};
};
// The one clock type of the collectors; SystemNow outside tests.
using Clock = std::function<ReadTime()>;
ReadTime SystemNow();

// Seconds from a to b on the monotonic clock.
inline double SecondsBetween(const ReadTime& a, const ReadTime& b) {
  return std::chrono::duration<double>(b.mono - a.mono).count();
}

// Splits line at runs of white space into out (cleared first, storage kept);
// the views point into line.
void SplitFields(std::string_view line, std::vector<std::string_view>& out);

// Whether the mounts of this process's namespace have certainly not changed
// since the kernel's mount table (/proc/self/mounts, mountstats) was last
// read through fd, a kept descriptor (hostfs::KeptFile) of it: the kernel
// reports a change as POLLPRI. False for -1 and for anything else that
// cannot tell.
bool MountTableUnchanged(int fd);

// Rows keyed by the first word of a line (such as "cpu3" in /proc/stat),
// kept in the file's order between readings. A reading calls Rewind and then
// Find for every line: when the file keeps its order each lookup is one
// comparison; a line that moved is still found by a full search.
template <class Row>
class LineTable {
 public:
  struct Entry {
    std::string word;
    Row row;
  };

  void Clear() {
    rows_.clear();
    hint_ = 0;
  }
  // Appends a row (Init builds the table in file order).
  Row& Add(std::string_view word, Row row = Row{}) {
    rows_.push_back(Entry{std::string(word), std::move(row)});
    return rows_.back().row;
  }
  // Starts a reading: the next Find tries the first row first.
  void Rewind() { hint_ = 0; }
  // The row of word, or nullptr when there is none (a line that appeared
  // after Init).
  Row* Find(std::string_view word) {
    if (hint_ < rows_.size() && rows_[hint_].word == word) return &rows_[hint_++].row;
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].word == word) {
        hint_ = i + 1;
        return &rows_[i].row;
      }
    }
    return nullptr;
  }

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  auto begin() { return rows_.begin(); }
  auto end() { return rows_.end(); }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }

 private:
  std::vector<Entry> rows_;
  size_t hint_ = 0;
};

}  // namespace collectors::support
