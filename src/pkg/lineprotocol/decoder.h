#pragma once
// Line protocol decoder, over a whole buffer, a byte stream it reads, or
// bytes pushed into it as they arrive.
//
// Per line, in this order: Next; Measurement; NextTag until it reports no
// tag; NextField likewise; Time. Parts not asked for are skipped by the next
// Next. Decoded texts are views: into the input where they carry no escape,
// else into the decoder's scratch space; they stay valid until the next call
// of Next or Push.
// Errors read "at line %d:%d: %s" (line, column, cause), counted from 1 over
// the whole input (all pushes together); LastError has them as parts.
//
// Pushed input: Push a piece, then call Next until it returns false. A line
// is handed out only once its end is in (a line feed outside a quoted text),
// or after Finish; NeedMore then tells that Next stopped for want of input.
// A pushed piece is read in place while no earlier bytes are pending, so it
// must stay valid until Next has returned false; only an unfinished last
// line is copied.
//
// A decoder is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/lineprotocol/precision.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/result.h"
#include "pkg/orvCore/timeutil.h"
#include "pkg/orvMetric/fieldValue.h"
#include "pkg/orvMetric/orvMetric.h"

namespace lineprotocol {

// A decoded field value: one of the five line protocol kinds.
class Value {
 public:
  enum class Kind : uint8_t { Int, Uint, Float, String, Bool };

  Value() = default;
  static Value Int(int64_t v) { Value x; x.kind_ = Kind::Int; x.i_ = v; return x; }
  static Value Uint(uint64_t v) { Value x; x.kind_ = Kind::Uint; x.u_ = v; return x; }
  static Value Float(double v) { Value x; x.kind_ = Kind::Float; x.f_ = v; return x; }
  static Value String(std::string_view v) { Value x; x.kind_ = Kind::String; x.s_ = v; return x; }
  static Value Bool(bool v) { Value x; x.kind_ = Kind::Bool; x.b_ = v; return x; }

  Kind kind() const { return kind_; }
  int64_t IntV() const { return i_; }
  uint64_t UintV() const { return u_; }
  double FloatV() const { return f_; }
  std::string_view StringV() const { return s_; }
  bool BoolV() const { return b_; }

  // The value as a record field (copies a text).
  orvmetric::FieldValue ToFieldValue() const;

 private:
  Kind kind_ = Kind::Float;
  bool b_ = false;
  union {
    int64_t i_;
    uint64_t u_;
    double f_ = 0;
  };
  std::string_view s_;
};

// A decoding failure as parts: line and column (from 1) and the cause.
struct DecodeError {
  int64_t line = 0;
  int64_t column = 0;
  std::string cause;
  explicit operator bool() const { return !cause.empty(); }
  // "at line %d:%d: %s"
  std::string Message() const;
};

class Decoder {
 public:
  // Reads up to n bytes into buf; returns the count, 0 at the end of input.
  using ReadFn = std::function<size_t(char* buf, size_t n)>;

  // Over a whole buffer, without copying it; the buffer must outlive the
  // decoder and the views it hands out.
  explicit Decoder(std::string_view input);
  // Over a byte stream read in chunks; one line at a time is held.
  explicit Decoder(ReadFn read);
  explicit Decoder(std::istream& in);
  // Over pushed input.
  Decoder();

  // Pushed input: appends bytes; Finish marks the end of the input.
  void Push(std::string_view bytes);
  void Finish();
  // Next returned false because the line under way is not complete yet.
  bool NeedMore() const { return starved_; }
  // Bytes held that no line handed out has used yet (the unfinished line).
  size_t Pending() const { return data_.size() - nextLine_; }
  // The length of the line Next handed out last, without its line feed.
  size_t LineLength() const { return lineEnd_ - lineStart_; }
  // The line number the unfinished line will have.
  int64_t PendingLine() const { return nextLineNo_; }
  // An error of the caller's at the decoder's position in the current line
  // (for example a limit the caller sets); also becomes LastError.
  const DecodeError& ErrorHere(std::string_view cause) {
    (void)errAt(pos_, cause);  // kept as lastErr_
    return lastErr_;
  }

  // Advances to the next line, skipping blank lines and "#" comments.
  // Returns false at the end of input or on a malformed line (see Err).
  bool Next();
  // An error in the structure of a line found by Next; empty otherwise.
  const orvcore::Error& Err() const { return err_; }
  // The last error returned or found, as parts.
  const DecodeError& LastError() const { return lastErr_; }

  orvcore::Error Measurement(std::string_view& out);
  // Sets key and value; key empty when no tag is left.
  orvcore::Error NextTag(std::string_view& key, std::string_view& value);
  // Sets key and value; key empty when no field is left.
  orvcore::Error NextField(std::string_view& key, Value& value);
  // The line's time stamp in the given precision; defaultTime when the line
  // has none.
  orvcore::Error Time(Precision p, orvcore::Time defaultTime, orvcore::Time& out);

 private:
  enum class Section : uint8_t { Start, Tags, Fields, Time, Done };

  bool fill();  // stream: reads more input; false at its end (or, pushed, for now)
  // The end of the line being scanned; npos when pushed input ran out first
  // (the scan resumes where it stopped).
  size_t findLineEnd();
  // Pushed input read in place: copies the unused rest into streamBuf_.
  void keepRest();
  orvcore::Error errAt(size_t pos, std::string_view cause) const;
  // Scans a name from pos_ up to an unescaped stop byte; returns its view.
  std::string_view scanName(bool keyContext, bool stopAtEquals);
  orvcore::Error scanQuoted(std::string_view& out);
  orvcore::Error parseValue(std::string_view token, size_t at, Value& out);
  void skipBlanks();

  ReadFn read_;
  std::string streamBuf_;      // stream input; data_ views it (pushed: unless read in place)
  std::string_view data_;      // the input held
  bool eof_ = false;           // no more input to read
  bool push_ = false;          // input arrives through Push
  bool starved_ = false;       // pushed: the input held ends inside a line
  bool inPlace_ = false;       // pushed: data_ views the caller's piece
  // A line end scan under way: its state, position and the line feeds seen
  // inside quoted texts, and where its line starts.
  bool scanning_ = false;
  int scanState_ = 0;
  size_t scanPos_ = 0;
  int64_t scanInner_ = 0;
  size_t scanLine_ = 0;
  size_t nextPhys_ = 0;        // start of the physical line nextLine_ is on
  size_t lineStart_ = 0;       // current line within data_
  size_t lineEnd_ = 0;         // its end, without line feed (and CR)
  size_t physLineStart_ = 0;   // start of the physical line lineStart_ is on
  size_t pos_ = 0;             // cursor within the current line
  size_t nextLine_ = 0;        // where scanning for the next line starts
  int64_t lineNo_ = 0;         // line number of lineStart_, from 1
  int64_t nextLineNo_ = 1;
  std::string scratch_;        // unescaped texts of the current line
  orvcore::Error err_;
  mutable DecodeError lastErr_;
  Section section_ = Section::Done;
  bool haveLine_ = false;
  bool fieldSeen_ = false;
};

// A metric read from line protocol, owning its texts.
struct Metric {
  std::string name;
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<std::pair<std::string, orvmetric::FieldValue>> fields;
  orvcore::Time time;
};

// Reads all lines of text with time stamps in the given precision; a line
// without time stamp gets defaultTime. On an error the metrics are to be
// ignored by the caller.
orvcore::Result<std::vector<Metric>> ParseMetrics(std::string_view text, Precision p, orvcore::Time defaultTime);

// A new record from a decoded metric: its name, time, tags (later keys
// overwriting earlier ones), fields as they are, and an empty meta map.
orvmetric::OrvMetricPtr FromInfluxMetric(const Metric& m);

}  // namespace lineprotocol
