/*
 * Splits line protocol input into lines and decodes the current line part by part. Next skips
 * blank lines and comments and lets findLineEnd settle where the line ends, so the part methods
 * work only on bytes already held, between pos_ and lineEnd_. They move pos_ forward and section_
 * from Start through Tags, Fields and Time to Done; asking for a later part first decodes the ones
 * before it. Positions are kept as offsets into data_, not as pointers, because fill, Push and
 * keepRest may move the bytes. Texts with escapes are rebuilt in scratch_, others are views of
 * data_.
 */
#include "pkg/lineprotocol/decoder.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "pkg/lineprotocol/escape.h"
#include "pkg/orvCore/textform.h"

namespace lineprotocol {

namespace {

// Size of a stream read while less than this is held; beyond it fill doubles the buffer.
constexpr size_t kChunk = 64 * 1024;

// Bytes that a backslash escapes in a name. "=" counts only in tag keys, tag values and field
// keys, so a measurement written a\=b keeps its backslash.
bool isSpecial(char c, bool keyContext) {
  return c == ',' || c == ' ' || (keyContext && c == '=');
}

// Byte sets the scanning loops stop at, as tables so that the loop over
// ordinary bytes is one lookup per byte.
struct StopSet {
  // Indexed by the byte as unsigned char; a plain char may be negative from 0x80 on and would
  // index before the table.
  bool stop[256] = {};
  constexpr StopSet(const char* chars) {
    for (const char* p = chars; *p; ++p) stop[static_cast<unsigned char>(*p)] = true;
  }
  bool operator()(char c) const { return stop[static_cast<unsigned char>(c)]; }
};

// The first four sets belong to the states of findLineEnd, the last three to the decoding of a
// line already delimited. Unquoted values have no escapes, so their sets hold no backslash.
constexpr StopSet kStopHead("\\ \n");
constexpr StopSet kStopFieldKey("\\ \n=");
constexpr StopSet kStopUnquoted(", \n");
constexpr StopSet kStopQuoted("\\\"\n");
constexpr StopSet kStopName("\\, ");
constexpr StopSet kStopNameEq("\\, =");
constexpr StopSet kStopValueEnd(", ");

// Advances i over bytes not in set, up to end.
inline size_t skipOrdinary(std::string_view d, size_t i, size_t end, const StopSet& set) {
  const char* p = d.data();
  while (i < end && !set(p[i])) ++i;
  return i;
}

}  // namespace

// With eof_ set from the start, fill returns at once and the end of the buffer is the end of the
// input.
Decoder::Decoder(std::string_view input) : data_(input), eof_(true) {}

Decoder::Decoder(ReadFn read) : read_(std::move(read)) {}

// The lambda keeps a reference to the stream, so the stream must outlive the decoder. A short read
// is no error here: gcount tells what came, and 0 ends the input.
Decoder::Decoder(std::istream& in)
    : read_([&in](char* buf, size_t n) -> size_t {
        in.read(buf, static_cast<std::streamsize>(n));
        return static_cast<size_t>(in.gcount());
      }) {}

Decoder::Decoder() : push_(true) {}

std::string DecodeError::Message() const { return fmt::format("at line {}:{}: {}", line, column, cause); }

// Returns true only when data_ has grown. For pushed input it reads nothing; it only records in
// starved_ whether more may still come, which the callers use to tell a pause from the end.
bool Decoder::fill() {
  if (push_) {
    starved_ = !eof_;
    return false;
  }
  if (eof_ || !read_) return false;
  const size_t old = streamBuf_.size();
  // Doubling keeps the cost of a very long line linear: with 64 KiB held the next read asks for 64
  // KiB, with 128 KiB held for 128 KiB.
  const size_t want = old < kChunk ? kChunk : old;
  streamBuf_.resize(old + want);
  const size_t n = read_(streamBuf_.data() + old, want);
  streamBuf_.resize(old + n);
  // The resize may have moved the buffer, so the view has to be set anew before anyone reads
  // through it.
  data_ = streamBuf_;
  if (n == 0) {
    eof_ = true;
    return false;
  }
  return true;
}

// Moves the bytes from nextLine_ on out of the caller's piece, after which that piece is no longer
// needed. The offsets are shifted by the same amount, including those of a scan under way, so that
// it can resume where it stopped.
void Decoder::keepRest() {
  if (!inPlace_) return;
  const size_t base = nextLine_;
  streamBuf_.assign(data_.substr(base));
  data_ = streamBuf_;
  inPlace_ = false;
  nextLine_ -= base;
  nextPhys_ -= base;
  if (scanning_) {
    scanLine_ -= base;
    scanPos_ -= base;
  }
}

// Ignored for a decoder that is not in push mode and after Finish. The piece either becomes data_
// itself, when nothing is pending, or is appended to the kept rest in streamBuf_.
void Decoder::Push(std::string_view bytes) {
  if (!push_ || eof_ || err_) return;
  // Must come first: if Next was not run to its end, data_ still views the previous piece, and its
  // unread lines would be lost.
  keepRest();
  if (!scanning_ && nextLine_ >= data_.size()) {
    // Nothing pending: read the piece where it is.
    streamBuf_.clear();
    data_ = bytes;
    inPlace_ = true;
    nextLine_ = nextPhys_ = 0;
    return;
  }
  if (nextLine_ > 0 && nextLine_ >= streamBuf_.size() / 2) {
    // Drop what was used; amortised, so each byte moves about once.
    const size_t base = nextLine_;
    streamBuf_.erase(0, base);
    nextLine_ -= base;
    nextPhys_ -= base;
    if (scanning_) {
      scanLine_ -= base;
      scanPos_ -= base;
    }
  }
  streamBuf_.append(bytes);
  data_ = streamBuf_;
}

// With eof_ set, the next call of Next takes the pending bytes as a complete last line even
// without a line feed.
void Decoder::Finish() {
  if (!push_) return;
  keepRest();
  eof_ = true;
  starved_ = false;
}

// Turns an offset into line and column. Counting starts at the current line and adds the line
// feeds of quoted texts before pos. The column counts from the start of the physical line, so for
// "  m" with an error at the m, offset 2 gives column 3.
orvcore::Error Decoder::errAt(size_t pos, std::string_view cause) const {
  int64_t line = lineNo_;
  size_t colStart = physLineStart_;
  for (size_t i = lineStart_; i < pos && i < data_.size(); ++i) {
    if (data_[i] == '\n') {
      ++line;
      colStart = i + 1;
    }
  }
  lastErr_ = DecodeError{line, static_cast<int64_t>(pos - colStart + 1), std::string(cause)};
  return orvcore::Error(lastErr_.Message());
}

// Finds the line feed that ends the line starting at scanLine_: one outside
// a quoted field text. Quoted texts may hold line feeds; their count is kept
// in scanInner_. Returns the input's end when there is none, or npos when
// pushed input ran out first.
size_t Decoder::findLineEnd() {
  // Head covers measurement and tags, where quotes have no meaning; only a quote right after a
  // field's "=" opens a quoted text. Tail is what follows the fields, where the next line feed
  // ends the line.
  enum { Head, FieldKey, ValueStart, Unquoted, Quoted, Tail };
  if (!scanning_) {
    scanning_ = true;
    scanState_ = Head;
    scanPos_ = scanLine_;
    scanInner_ = 0;
  }
  // The scan works on copies of the saved state; outOfInput writes them back when pushed input
  // pauses, so bytes already scanned are not scanned again.
  int st = scanState_;
  size_t i = scanPos_;
  int64_t inner = scanInner_;
  // The input ran out at i: the end of the line, unless more is to come.
  auto outOfInput = [&]() -> size_t {
    if (starved_) {
      scanState_ = st;
      scanPos_ = i;
      scanInner_ = inner;
      return std::string_view::npos;
    }
    scanning_ = false;
    scanInner_ = inner;
    return data_.size();
  };
  auto found = [&](size_t end) -> size_t {
    scanning_ = false;
    scanInner_ = inner;
    return end;
  };
  for (;;) {
    if (i >= data_.size()) {
      // On success the loop goes round again, since data_ may now be another view.
      if (!fill()) return outOfInput();
      continue;
    }
    if (st == Tail) {
      const void* nl = std::memchr(data_.data() + i, '\n', data_.size() - i);
      if (!nl) {
        i = data_.size();
        continue;
      }
      return found(static_cast<size_t>(static_cast<const char*>(nl) - data_.data()));
    }
    // Most bytes are none of the ones that change state.
    if (st != ValueStart) {
      const StopSet& set = st == Head ? kStopHead : st == FieldKey ? kStopFieldKey : st == Unquoted ? kStopUnquoted
                                                                                                   : kStopQuoted;
      i = skipOrdinary(data_, i, data_.size(), set);
      if (i >= data_.size()) continue;
    }
    const char c = data_[i];
    switch (st) {
      case Head:
        if (c == '\n') return found(i);
        if (c == '\\') {
          // An escape is taken as a pair. If its second byte is not in yet, the scan stops on the
          // backslash, so that the pair is judged whole when it resumes.
          if (i + 1 >= data_.size() && !fill()) return outOfInput();
          // Outside quoted texts a backslash does not hide a line feed: i moves only onto the line
          // feed, which then ends the line.
          i += data_[i + 1] == '\n' ? 1 : 2;
          continue;
        }
        if (c == ' ') st = FieldKey;
        ++i;
        break;
      case FieldKey:
        if (c == '\n') return found(i);
        if (c == '\\') {
          if (i + 1 >= data_.size() && !fill()) return outOfInput();
          i += data_[i + 1] == '\n' ? 1 : 2;
          continue;
        }
        if (c == '=') st = ValueStart;
        else if (c == ' ') st = Tail;
        ++i;
        break;
      case ValueStart:
        if (c == '"') {
          st = Quoted;
          ++i;
        } else {
          // i stays put, so the Unquoted state judges this byte itself; it may already be the
          // comma, blank or line feed that ends an empty value.
          st = Unquoted;
        }
        break;
      case Unquoted:
        if (c == '\n') return found(i);
        if (c == ',') st = FieldKey;
        else if (c == ' ') st = Tail;
        ++i;
        break;
      case Quoted:
        if (c == '\\') {
          if (i + 1 >= data_.size() && !fill()) return outOfInput();
          // Inside a quoted text an escaped line feed still starts a new physical line and must
          // count for the line numbers.
          if (data_[i + 1] == '\n') ++inner;
          i += 2;
          continue;
        }
        // After the closing quote the Unquoted state waits for the comma, blank or line feed that
        // follows.
        if (c == '"') st = Unquoted;
        else if (c == '\n') ++inner;
        ++i;
        break;
      default: break;  // Tail: handled above
    }
  }
}

// Finds the next line and resets the decoding state for it; the line's parts are not checked here.
// When a scan was interrupted, the skipping of blanks and comments is left out and findLineEnd
// resumes from scanLine_.
bool Decoder::Next() {
  if (err_) return false;
  starved_ = false;
  size_t i = nextLine_;
  int64_t ln = nextLineNo_;
  size_t phys = nextPhys_;
  // Gives up for want of pushed input: the line from phys on is kept.
  auto needMore = [&]() {
    haveLine_ = false;
    section_ = Section::Done;
    // Going back to the start of the physical line keeps leading blanks in the held bytes, so
    // columns stay right once the line is complete.
    nextLine_ = phys;
    nextPhys_ = phys;
    nextLineNo_ = ln;
    keepRest();
    return false;
  };
  if (!scanning_) {
    // Only for streams. This happens before any offset of the new line is set, and it ends the
    // life of views into the previous line.
    if (read_ && i > 0 && (i >= streamBuf_.size() / 2)) {
      // Drop the lines already handed out; amortised, so each byte moves at
      // most about once.
      streamBuf_.erase(0, i);
      data_ = streamBuf_;
      phys -= i;
      i = 0;
    }
    for (;;) {
      if (i >= data_.size() && !fill()) {
        if (starved_) return needMore();
        haveLine_ = false;
        section_ = Section::Done;
        nextLine_ = i;
        nextPhys_ = phys;
        nextLineNo_ = ln;
        return false;
      }
      const char c = data_[i];
      if (c == '\n') {
        ++i;
        ++ln;
        // Only a line feed moves phys; blanks before the first byte of a line move i alone, so the
        // two differ by the indentation.
        phys = i;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
      } else if (c == '#') {
        while ((i < data_.size() || fill()) && data_[i] != '\n') ++i;
        // A comment cut off by the end of a piece is kept and skipped again from its start with
        // the next piece.
        if (starved_) return needMore();
      } else {
        break;
      }
    }
    scanLine_ = i;
  }
  const size_t end = findLineEnd();
  if (end == std::string_view::npos) return needMore();
  lineStart_ = scanLine_;
  physLineStart_ = phys;
  lineNo_ = ln;
  lineEnd_ = end;
  // Drops the carriage return of a CR LF line end, which would otherwise become part of the last
  // value or time stamp.
  if (lineEnd_ > lineStart_ && data_[lineEnd_ - 1] == '\r') --lineEnd_;
  nextLine_ = end < data_.size() ? end + 1 : end;
  nextPhys_ = nextLine_;
  nextLineNo_ = ln + scanInner_ + 1;
  pos_ = lineStart_;
  section_ = Section::Start;
  fieldSeen_ = false;
  scratch_.clear();
  // Unescaped texts are never longer than the line, so this one reservation
  // keeps every view into scratch_ valid until the next line.
  scratch_.reserve(lineEnd_ - lineStart_);
  haveLine_ = true;
  return true;
}

void Decoder::skipBlanks() {
  while (pos_ < lineEnd_ && data_[pos_] == ' ') ++pos_;
}

// Works in two passes: the first finds the end and notes whether there is an escape, the second
// copies into scratch_ only if there is. Thus a\,b is read as "a,b", while the backslash in a\b
// stays. With stopAtEquals false, as for tag values, a bare "=" belongs to the text.
std::string_view Decoder::scanName(bool keyContext, bool stopAtEquals) {
  const size_t start = pos_;
  bool escaped = false;
  const StopSet& set = stopAtEquals ? kStopNameEq : kStopName;
  size_t i = pos_;
  for (;;) {
    i = skipOrdinary(data_, i, lineEnd_, set);
    if (i >= lineEnd_ || data_[i] != '\\') break;
    if (i + 1 < lineEnd_ && (data_[i + 1] == '\\' || isSpecial(data_[i + 1], keyContext))) {
      escaped = true;
      i += 2;
    } else {
      ++i;
    }
  }
  pos_ = i;
  if (!escaped) return data_.substr(start, i - start);
  // scratch_ holds earlier texts of the same line, so the result starts at its present end.
  const size_t from = scratch_.size();
  for (size_t k = start; k < i; ++k) {
    const char c = data_[k];
    if (c == '\\' && k + 1 < i && (data_[k + 1] == '\\' || isSpecial(data_[k + 1], keyContext))) {
      scratch_ += data_[k + 1];
      ++k;
    } else {
      scratch_ += c;
    }
  }
  return std::string_view(scratch_).substr(from);
}

// Must be the first part decoded of a line. A comma after the name leads to the tags; otherwise
// blanks are skipped and the fields begin.
orvcore::Error Decoder::Measurement(std::string_view& out) {
  out = {};
  if (!haveLine_) return orvcore::Error("no line to decode");
  if (section_ != Section::Start) return errAt(pos_, "measurement already decoded");
  const size_t start = pos_;
  out = scanName(false, false);
  if (out.empty()) return errAt(start, "empty measurement name");
  if (pos_ < lineEnd_ && data_[pos_] == ',') {
    ++pos_;
    section_ = Section::Tags;
  } else {
    skipBlanks();
    section_ = Section::Fields;
  }
  return orvcore::Error();
}

orvcore::Error Decoder::NextTag(std::string_view& key, std::string_view& value) {
  key = {};
  value = {};
  if (section_ == Section::Start) {
    std::string_view m;
    if (auto e = Measurement(m)) return e;
  }
  // Past the tags this is no error: the empty key tells the caller that none is left.
  if (section_ != Section::Tags) return orvcore::Error();
  if (pos_ < lineEnd_ && data_[pos_] == ' ') {
    // "name, field=1": the comma the record's own text form writes even
    // without tags.
    skipBlanks();
    section_ = Section::Fields;
    return orvcore::Error();
  }
  const size_t keyStart = pos_;
  std::string_view k = scanName(true, true);
  if (k.empty()) return errAt(keyStart, "empty tag key");
  if (pos_ >= lineEnd_ || data_[pos_] != '=') return errAt(pos_, "expected '=' after tag key " + orvcore::Quote(k));
  ++pos_;
  const size_t valStart = pos_;
  std::string_view v = scanName(true, false);
  if (v.empty()) return errAt(valStart, "empty value for tag " + orvcore::Quote(k));
  if (pos_ < lineEnd_ && data_[pos_] == ',') {
    ++pos_;
  } else {
    skipBlanks();
    section_ = Section::Fields;
  }
  // Set only now, so that key and value stay empty on every error above.
  key = k;
  value = v;
  return orvcore::Error();
}

orvcore::Error Decoder::scanQuoted(std::string_view& out) {
  const size_t start = pos_;  // at the opening quote
  size_t i = pos_ + 1;
  bool escaped = false;
  while (i < lineEnd_ && data_[i] != '"') {
    if (data_[i] == '\\' && i + 1 < lineEnd_ && (data_[i + 1] == '\\' || data_[i + 1] == '"')) {
      escaped = true;
      i += 2;
    } else {
      ++i;
    }
  }
  if (i >= lineEnd_) return errAt(start, "unterminated string");
  pos_ = i + 1;
  if (!escaped) {
    out = data_.substr(start + 1, i - start - 1);
    return orvcore::Error();
  }
  const size_t from = scratch_.size();
  for (size_t k = start + 1; k < i; ++k) {
    // k + 1 is at most i, the closing quote, so the read stays within the line. A backslash right
    // before that quote would have been taken as an escape above.
    if (data_[k] == '\\' && (data_[k + 1] == '\\' || data_[k + 1] == '"')) ++k;
    scratch_ += data_[k];
  }
  out = std::string_view(scratch_).substr(from);
  return orvcore::Error();
}

// Expects a text that is not empty, which NextField checks before. The first byte picks booleans,
// the last byte integers, and the rest must be a float. out counts only when no error is returned.
orvcore::Error Decoder::parseValue(std::string_view t, size_t at, Value& out) {
  switch (t[0]) {
    case 't':
    case 'T':
      if (t == "t" || t == "T" || t == "true" || t == "True" || t == "TRUE") {
        out = Value::Bool(true);
        return orvcore::Error();
      }
      return errAt(at, "invalid boolean value " + orvcore::Quote(t));
    case 'f':
    case 'F':
      if (t == "f" || t == "F" || t == "false" || t == "False" || t == "FALSE") {
        out = Value::Bool(false);
        return orvcore::Error();
      }
      return errAt(at, "invalid boolean value " + orvcore::Quote(t));
    default: break;
  }
  const char last = t.back();
  if (last == 'i' || last == 'u') {
    std::string_view body = t.substr(0, t.size() - 1);
    std::from_chars_result r;
    if (last == 'i') {
      int64_t v = 0;
      r = std::from_chars(body.data(), body.data() + body.size(), v);
      out = Value::Int(v);
    } else {
      uint64_t v = 0;
      r = std::from_chars(body.data(), body.data() + body.size(), v);
      out = Value::Uint(v);
    }
    // Checked before the range, so a malformed text is not reported as out of range. The test for
    // an empty body catches a lone "i", where the parser stops at the end without having read a
    // digit.
    if (body.empty() || r.ptr != body.data() + body.size()) {
      return errAt(at, std::string(last == 'i' ? "invalid integer value " : "invalid unsigned integer value ") +
                           orvcore::Quote(t));
    }
    if (r.ec == std::errc::result_out_of_range) {
      return errAt(at, std::string(last == 'i' ? "integer" : "unsigned integer") + " value " + orvcore::Quote(t) +
                           " out of range");
    }
    return orvcore::Error();
  }
  // A float: digits, point, sign and exponent only, so that the forms the
  // number parser would also take ("inf", "nan", hexadecimal) are refused.
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) {
      return errAt(at, "invalid number " + orvcore::Quote(t));
    }
  }
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ptr != t.data() + t.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    return errAt(at, "invalid number " + orvcore::Quote(t));
  }
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is refused; a number too small to represent reads as zero.
    const size_t e = t.find_first_of("eE");
    // The parser reports both directions alike, so the exponent's sign decides: 1e999 is refused,
    // 1e-999 becomes 0 and -1e-999 becomes -0.
    if (e == std::string_view::npos || e + 1 >= t.size() || t[e + 1] != '-') {
      return errAt(at, "number " + orvcore::Quote(t) + " out of range");
    }
    d = t[0] == '-' ? -0.0 : 0.0;
  }
  out = Value::Float(d);
  return orvcore::Error();
}

// Decodes one field and the separator after it. Measurement and tags not yet read are decoded
// first, so their errors show up here too.
orvcore::Error Decoder::NextField(std::string_view& key, Value& value) {
  key = {};
  if (section_ == Section::Start || section_ == Section::Tags) {
    std::string_view k, v;
    do {
      if (auto e = NextTag(k, v)) return e;
    } while (!k.empty());
  }
  if (section_ != Section::Fields) return orvcore::Error();
  // Only before the first field; after the last one section_ has already moved on to Time.
  if (!fieldSeen_ && pos_ >= lineEnd_) return errAt(pos_, "no fields");
  const size_t keyStart = pos_;
  std::string_view k = scanName(true, true);
  if (k.empty()) return errAt(keyStart, "empty field key");
  if (pos_ >= lineEnd_ || data_[pos_] != '=') return errAt(pos_, "expected '=' after field key " + orvcore::Quote(k));
  ++pos_;
  const size_t valStart = pos_;
  // Keeps parseValue from getting an empty text, as in "a=,b=1".
  if (pos_ >= lineEnd_ || data_[pos_] == ',' || data_[pos_] == ' ') {
    return errAt(valStart, "missing value for field " + orvcore::Quote(k));
  }
  if (data_[pos_] == '"') {
    std::string_view s;
    if (auto e = scanQuoted(s)) return e;
    value = Value::String(s);
  } else {
    const size_t i = skipOrdinary(data_, pos_, lineEnd_, kStopValueEnd);
    std::string_view token = data_.substr(pos_, i - pos_);
    pos_ = i;
    if (auto e = parseValue(token, valStart, value)) return e;
  }
  if (pos_ < lineEnd_) {
    if (data_[pos_] == ',') {
      ++pos_;
    } else if (data_[pos_] == ' ') {
      skipBlanks();
      section_ = Section::Time;
    } else {
      // Reached only after a quoted text, as in a="x"y; an unquoted value runs up to a comma, a
      // blank or the end.
      return errAt(pos_, "unexpected character after value of field " + orvcore::Quote(k));
    }
  } else {
    section_ = Section::Time;
  }
  fieldSeen_ = true;
  key = k;
  return orvcore::Error();
}

// Reads the remaining fields first if the caller left some, so their errors are returned here. On
// an error or without a time stamp out holds defaultTime.
orvcore::Error Decoder::Time(Precision p, orvcore::Time defaultTime, orvcore::Time& out) {
  out = defaultTime;
  if (section_ == Section::Start || section_ == Section::Tags || section_ == Section::Fields) {
    std::string_view k;
    Value v;
    do {
      if (auto e = NextField(k, v)) return e;
    } while (!k.empty());
  }
  if (section_ != Section::Time) return orvcore::Error();
  // Each line gives its time stamp once; a second call returns defaultTime.
  section_ = Section::Done;
  size_t end = lineEnd_;
  while (end > pos_ && (data_[end - 1] == ' ' || data_[end - 1] == '\t')) --end;
  if (end == pos_) return orvcore::Error();
  std::string_view t = data_.substr(pos_, end - pos_);
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ptr != t.data() + t.size()) return errAt(pos_, "invalid timestamp " + orvcore::Quote(t));
  int64_t ns = 0;
  // Range is tested first because v is not set when the parse overflows. The product is checked as
  // well: 10000000000 fits 64 bits, but times 1000000000 it does not.
  if (r.ec == std::errc::result_out_of_range || __builtin_mul_overflow(v, Nanoseconds(p), &ns)) {
    return errAt(pos_, "timestamp " + orvcore::Quote(t) + " out of range");
  }
  out = orvcore::FromUnixNano(ns);
  return orvcore::Error();
}

}  // namespace lineprotocol
