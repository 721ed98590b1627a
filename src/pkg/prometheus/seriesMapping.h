#pragma once
// How a record becomes Prometheus series: one series per numeric field,
// named and labelled as docs/sinks/prometheus.md says (the one place the
// rules are written down; the remote-write sink and the status server's
// scrape page both map through this). Plain C++ on purpose: the core links
// it, so it must not bring protobuf or a network library along.
//
// Use:
//
//   prometheus::SeriesMapper mapper(opts);          // once per sink / page
//   const prometheus::MappedRecord& r = mapper.Map(*record);
//   for (const prometheus::Series& s : r.series)    // name, value, time in ms
//     emit(s.name, r.labels, s.value, s.timestampMs);
//   mapper.Counts();                             // what was left out, renamed
//
// Everything Map returns views the mapper's own storage and the record;
// it stays valid until the next Map or until the record goes. The storage
// is kept between calls, so a mapper that has seen a record of the usual
// shape maps further ones without allocating.
//
// Threading: a mapper is used by one thread at a time; the free functions
// are pure.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvMetric/orvMetric.h"

namespace prometheus {

struct Label {
  std::string_view name;
  std::string_view value;
};

struct Series {
  std::string_view name;  // the value of "__name__"
  double value = 0;
  int64_t timestampMs = 0;
};

struct MappedRecord {
  // The record's labels, sorted by name in byte order, each name once,
  // without "__name__" (the same for all series of the record).
  std::vector<Label> labels;
  // Where "__name__" sorts among labels: labels[0 .. namePos) come before it.
  size_t namePos = 0;
  std::vector<Series> series;
};

// What the mappings so far have left out or changed; for counts and the
// self-monitoring, never for the data path's decisions.
struct MappingCounts {
  uint64_t textFields = 0;     // text fields: no sample
  uint64_t nameClashes = 0;    // fields dropped: an earlier field of the record had the same series name
  uint64_t labelsRefused = 0;  // tags and meta labels dropped: name empty or starting with "__", value not UTF-8
  uint64_t labelClashes = 0;   // tags and meta labels dropped: an earlier one had the same label name
  uint64_t renamed = 0;        // series and label names that sanitising changed
};

struct MappingOptions {
  // Meta keys whose values become labels (the sinks' "meta_as_tags"), in
  // this order of precedence after the tags.
  std::vector<std::string> metaLabels;
  // Constant labels for every series; a label of the record with the same
  // name wins. Names are sanitised once, here.
  std::vector<std::pair<std::string, std::string>> extraLabels;
};

class SeriesMapper {
 public:
  explicit SeriesMapper(MappingOptions o = {});

  // Maps one record; only reads it. A record without numeric fields gives
  // no series.
  const MappedRecord& Map(const orvmetric::OrvMetric& m);

  const MappingCounts& Counts() const { return counts_; }

 private:
  struct PendingLabel {
    size_t nameOff, nameLen;  // in labelText_ when owned, else into src
    const char* src;          // nullptr: the name lives in labelText_
    std::string_view value;
    uint32_t rank;            // precedence: lower wins a clash
    bool counted;             // a clash of it is counted (not for extra labels)
  };
  void addLabel(std::string_view name, std::string_view value, uint32_t rank, bool counted);

  MappingOptions opts_;
  MappingCounts counts_;
  MappedRecord out_;
  std::vector<PendingLabel> pending_;
  std::string labelText_;  // sanitised label names of the record
  std::string baseName_;   // the record's name, sanitised
  std::string nameText_;   // the record's series names, back to back
  std::vector<std::pair<size_t, size_t>> nameSpans_;
  std::vector<uint8_t> altered_;  // per series: its name is not the plain join
  std::string lastUnit_;          // the unit of the last record with one, and its suffix
  std::string_view lastSuffix_;
};

// The characters of a metric name: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool IsValidMetricName(std::string_view s);
// The characters of a label name: [a-zA-Z_][a-zA-Z0-9_]* (no colon).
bool IsValidLabelName(std::string_view s);
// Appends s to out with every character a metric name (label: true, a label
// name) may not hold replaced by '_', and '_' put before a leading digit.
// An empty s appends nothing. Returns whether anything was changed.
bool AppendSanitized(std::string_view s, bool label, std::string& out);
// The name suffix for a unit text ("B" -> "bytes", "s" -> "seconds"), or
// empty when the unit is not one of Prometheus' base units and goes into
// the "unit" label instead.
std::string_view UnitSuffix(std::string_view unit);

}  // namespace prometheus
