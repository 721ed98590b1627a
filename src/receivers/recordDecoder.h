#pragma once
// The record decoder of the receivers that take line protocol (HTTP, NATS):
// bytes are pushed as they arrive, every complete line becomes a record with
// the receiver's meta data, and records are handed on in batches.
//
// Decoding stops at the first failure (unless skipBadLines); the records of
// earlier lines have been handed on by then. A failure names the step of the line that failed
// (measurement, tag, field, time stamp, or the line as a whole) and the
// decoder's position and cause, so each receiver words its own message.
//
// A RecordDecoder is used by one thread at a time; Emit runs on that thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/lineprotocol/decoder.h"
#include "pkg/lineprotocol/precision.h"
#include "pkg/orvChan/chan.h"
#include "pkg/orvMetric/metricChan.h"
#include "pkg/orvMetric/orvMetric.h"

namespace receivers {

struct RecordDecoderOptions {
  lineprotocol::Precision precision = lineprotocol::Precision::Nanosecond;
  // Lines with more tags or fields are refused (0: no limit).
  size_t maxTags = 1024;
  size_t maxFields = 1024;
  // A line longer than this is refused; without a bound one endless line
  // would grow the buffer without limit.
  size_t maxLineBytes = 4 * 1024 * 1024;
  // Records handed on at once (at most; the rest of a push goes too).
  size_t batch = 256;
  // A line that fails is skipped and decoding goes on with the next one
  // (InfluxDB's partial write); only a line over maxLineBytes still stops.
  bool skipBadLines = false;
};

enum class DecodeStep { None, Measurement, Tag, Field, Time, Line };

struct RecordDecodeFailure {
  DecodeStep step = DecodeStep::None;
  lineprotocol::DecodeError where;
  bool overLimit = false;  // the line broke a limit of the options
  explicit operator bool() const { return step != DecodeStep::None; }
  // prefix, the step's word (" measurement", " tag", " field", timeWord,
  // nothing for the whole line), ": " and "at line %d:%d: %s".
  std::string Message(std::string_view prefix, std::string_view timeWord) const;
};

class RecordDecoder {
 public:
  // Takes the batch (it may move the records out); false stops decoding.
  using Emit = std::function<bool(std::vector<orvmetric::OrvMetricPtr>& batch)>;

  RecordDecoder(const orvmetric::MetaMap& meta, const RecordDecoderOptions& o, Emit emit);

  // Decodes the complete lines of the input so far; false once decoding
  // has stopped (a failure, or Emit said stop).
  [[nodiscard]] bool Push(std::string_view bytes);
  // The input is complete: decodes its last line.
  [[nodiscard]] bool Finish();

  const RecordDecodeFailure& Failure() const { return failure_; }
  // Emit asked to stop.
  bool Stopped() const { return stopped_; }
  int64_t Records() const { return records_; }
  // With skipBadLines: the lines skipped and the failure of the first.
  int64_t Skipped() const { return skipped_; }
  const RecordDecodeFailure& FirstSkipped() const { return firstSkipped_; }

 private:
  bool drain();
  bool decodeLine();
  bool fail(DecodeStep step, bool overLimit = false);
  bool flush();

  // One copy of the receiver's meta per decoder, shared by the records it
  // makes (a record that changes its meta gets its own).
  std::shared_ptr<const orvmetric::MetaMap> meta_;
  RecordDecoderOptions opt_;
  Emit emit_;
  lineprotocol::Decoder dec_;
  // A line's tags and fields as they come, put into the record's maps at
  // once (sorted once, not one insertion each); kept for the next line.
  std::vector<orvmetric::TagMap::value_type> tagsIn_;
  std::vector<orvmetric::FieldMap::value_type> fieldsIn_;
  std::vector<orvmetric::OrvMetricPtr> batch_;
  RecordDecodeFailure failure_;
  RecordDecodeFailure firstSkipped_;
  int64_t skipped_ = 0;
  bool stopped_ = false;
  int64_t records_ = 0;
};

// Puts the records of a batch into sink in order (moving them out of the
// batch), waiting while it is full,
// until stop is closed (shutdown with a queue nobody empties). Returns how
// many were put. A full queue usually has room again within microseconds,
// so the sender looks again for a few microseconds before it sleeps; it
// never spins longer, so a router that is behind is not robbed of a core.
size_t PutRecords(const orvmetric::MetricChan& sink, const orvchan::ChanPtr<bool>& stop,
                  std::vector<orvmetric::OrvMetricPtr>& batch);

}  // namespace receivers
