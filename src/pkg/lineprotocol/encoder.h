#pragma once
// Line protocol encoders.
//
// Encoder is the streaming encoder of the InfluxDB and HTTP sinks: one line
// is built call by call into the encoder's own buffer (StartLine, AddTag in
// strictly ascending key order, AddField, EndLine). A line that cannot be
// encoded is removed from the buffer whole; the lines before it stay, and the
// first error since Reset (or ClearErr) is kept in Err(). After a failed
// call the rest of that line's calls are ignored until the next StartLine.
//
// RecordEncoder is the record encoder of the NATS sink: it encodes one whole
// record (or point: measurement, tag list, field list, time stamp) at a time
// onto the end of a caller's buffer, splitting lines longer than the longest
// line. It carries a record's tags and leaves out what recordLine.h says,
// as the stdout sink's AppendRecordLine does; its number forms are its own.
//
// Neither is safe for concurrent use; callers that share one hold a lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/lineprotocol/precision.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"
#include "pkg/orvMetric/fieldValue.h"
#include "pkg/orvMetric/orvMetric.h"

namespace lineprotocol {

class Encoder {
 public:
  Encoder() = default;

  // Storage for encoded lines that changes hands without being copied (see
  // SwapBuffer).
  struct Buffer {
    std::unique_ptr<char[]> data;
    size_t size = 0;  // bytes in use
    size_t cap = 0;
    std::string_view View() const { return std::string_view(data.get(), size); }
  };

  // Unit of the time stamps written by EndLine (default nanoseconds).
  void SetPrecision(Precision p) { precision_ = p; }
  Precision GetPrecision() const { return precision_; }

  // Begins a new line. A line left unfinished by the caller is removed.
  void StartLine(std::string_view measurement);
  // Tag keys must be strictly ascending in byte order within a line.
  void AddTag(std::string_view key, std::string_view value);
  // Fields in any order. Only the five stored kinds (64-bit float, signed and
  // unsigned 64-bit integer, text, boolean) can be carried; any other kind,
  // a non-finite float or a text that is not UTF-8 fails the line.
  void AddField(std::string_view key, const orvmetric::FieldValue& value);
  void AddFieldInt(std::string_view key, int64_t value);
  void AddFieldUint(std::string_view key, uint64_t value);
  void AddFieldFloat(std::string_view key, double value);
  void AddFieldString(std::string_view key, std::string_view value);
  void AddFieldBool(std::string_view key, bool value);
  // Ends the line; the zero time stamp leaves the time stamp out. A line
  // without a field fails.
  void EndLine(orvcore::Time t);

  // The first error since Reset or ClearErr; empty when there was none.
  const orvcore::Error& Err() const { return err_; }
  // Forgets the error, keeping the buffer: the failed line is already gone.
  void ClearErr() { err_ = orvcore::Error(); }

  // The complete lines encoded since the last Reset, each ending in "\n".
  // A line under construction is not part of it.
  std::string_view Bytes() const { return std::string_view(buf_.get(), lineStart_); }
  size_t Len() const { return lineStart_; }
  // Empty buffer, no error, ready for a new line; the buffer's storage is kept.
  void Reset();
  // Hands over the complete lines with their storage and goes on in
  // other's storage, as after Reset. Storage smaller than what is given up
  // is replaced by new storage of that size, so that the next batch, as
  // large as this one, is encoded without being moved while it grows.
  void SwapBuffer(Buffer& other);

 private:
  enum class State : uint8_t { Idle, Tags, Fields, Failed };
  void fail(orvcore::Error e);
  bool beginField(std::string_view key, size_t valueRoom);
  // Room for n more bytes at the end; returns where they go.
  char* room(size_t n) {
    if (size_ + n > cap_) grow(size_ + n);
    return buf_.get() + size_;
  }
  void grow(size_t need);
  void setEnd(char* end) { size_ = static_cast<size_t>(end - buf_.get()); }
  std::string_view lastTag() const {
    return lastTagLen_ <= sizeof lastTagShort_ ? std::string_view(lastTagShort_, lastTagLen_)
                                               : std::string_view(lastTagLong_);
  }

  // A plain byte array rather than a string: every part of a line is written
  // after one capacity check, without the string's per-append bookkeeping.
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  size_t cap_ = 0;
  size_t lineStart_ = 0;  // end of the last complete line
  // The previous tag key of the line, for the order check: inline when
  // short (nearly always), else in lastTagLong_.
  char lastTagShort_[48];
  size_t lastTagLen_ = 0;
  std::string lastTagLong_;
  orvcore::Error err_;
  Precision precision_ = Precision::Nanosecond;
  State state_ = State::Idle;
  bool haveTag_ = false;
  bool haveField_ = false;
};

class RecordEncoder {
 public:
  // Appends to *out, which must outlive the encoder.
  explicit RecordEncoder(std::string* out) : out_(out) {}

  void SetPrecision(Precision p) { precision_ = p; }
  // Longest line in bytes, the line feed included; 0 means no limit.
  void SetMaxLineBytes(size_t n) { maxLineBytes_ = n; }

  // Encodes one point, tags and fields in the given order. Tags with an empty
  // key or value, and non-finite float fields, are left out. Floats are
  // written in plain decimal; unsigned integers as signed ones ("i"), values
  // above the signed maximum as that maximum. A line longer than the longest
  // line is split into several lines with the same measurement, tags and time
  // stamp. Fails on an invalid measurement, on a point with no field left, or
  // when a field does not fit on a line of its own; lines completed before
  // the failure stay in the buffer, nothing of the failed part does.
  orvcore::Error Encode(const orvmetric::Point& p);
  // The same for a record and a sink's meta-as-tags set, with the tags of
  // recordLine.h, without building the point first.
  orvcore::Error Encode(const orvmetric::OrvMetric& m, const orvmetric::MetaAsTags& metaAsTags);

 private:
  template <class ForEachTag, class Fields>
  orvcore::Error encode(std::string_view measurement, const ForEachTag& forEachTag, const Fields& fields, orvcore::Time t);

  std::string* out_;
  std::string header_;  // reused: measurement and tags of the current point
  std::string field_;   // reused: one encoded field
  Precision precision_ = Precision::Nanosecond;
  size_t maxLineBytes_ = 0;
};

}  // namespace lineprotocol
