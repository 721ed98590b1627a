/*
 * Writes line protocol in two ways. Encoder appends straight into its own buffer, driven by calls
 * in the order StartLine, AddTag, fields, EndLine; state_ checks that order, and lineStart_ marks
 * the end of the last complete line, to which a failure rolls back. RecordEncoder takes a whole
 * record, builds the measurement and tags once as a header, and repeats that header whenever a
 * byte limit makes it spread the fields over several lines. Encoder refuses what it cannot write
 * with an error, while RecordEncoder leaves out tags and fields it cannot write.
 */
#include "pkg/lineprotocol/encoder.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "pkg/lineprotocol/encoderFormat.h"
#include "pkg/lineprotocol/escape.h"
#include "pkg/lineprotocol/recordLine.h"
#include "pkg/orvCore/textform.h"

namespace lineprotocol {

using detail::AppendName;
using detail::AppendQuoted;
using detail::EscapeName;
using detail::EscapeQuoted;
using detail::Context;

namespace {

template <class I>
void appendInt(std::string& out, I v) {
  // Enough for any 64-bit integer: the longest takes 20 characters with its sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

char* writeInt(char* dst, int64_t v) { return detail::WriteInt(dst, v); }
char* writeInt(char* dst, uint64_t v) { return detail::WriteUint(dst, v); }

using detail::kFloatRoom;
using detail::WriteFloat;

// Byte order of two short keys; a plain loop beats a library call here.
bool keyLess(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned bytes, so that bytes from 0x80 on sort after ASCII whether or not char
    // is signed.
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// The division drops the part below one unit, towards zero: with a unit of 1000 ns, 1999 becomes 1
// and -1999 becomes -1.
int64_t scaledTime(orvcore::Time t, Precision p) { return orvcore::UnixNano(t) / Nanoseconds(p); }

}  // namespace

// ---- Encoder ----

void Encoder::grow(size_t need) {
  // Doubles from at least 4096 until need fits: with 4096 held and 10000 needed the result is
  // 16384. Pointers into the old buffer are invalid afterwards.
  size_t nc = cap_ < 4096 ? 4096 : cap_ * 2;
  while (nc < need) nc *= 2;
  auto nb = std::make_unique_for_overwrite<char[]>(nc);
  if (size_ > 0) std::memcpy(nb.get(), buf_.get(), size_);
  buf_ = std::move(nb);
  cap_ = nc;
}

// Keeps the first error until Reset and drops the bytes of the line under way. The Failed state
// makes further tags, fields and EndLine do nothing until StartLine begins a new line.
void Encoder::fail(orvcore::Error e) {
  if (!err_) err_ = std::move(e);
  size_ = lineStart_;
  state_ = State::Failed;
}

// Forgets lines and error but keeps the allocated buffer for reuse.
void Encoder::Reset() {
  size_ = 0;
  lineStart_ = 0;
  err_ = orvcore::Error();
  state_ = State::Idle;
}

// Hands the complete lines to other and goes on with other's memory, without copying. Whatever
// other held is lost. Reset also clears the error, so it must be read before this call.
void Encoder::SwapBuffer(Buffer& other) {
  // Enlarges the incoming buffer first, so that the encoder does not fall back to a smaller one
  // and have to grow again.
  if (other.cap < cap_) {
    other.data = std::make_unique_for_overwrite<char[]>(cap_);
    other.cap = cap_;
  }
  std::swap(buf_, other.data);
  std::swap(cap_, other.cap);
  // Not size_: the bytes of a line not yet ended are left out.
  other.size = lineStart_;
  Reset();
}

void Encoder::StartLine(std::string_view measurement) {
  if (state_ == State::Tags || state_ == State::Fields) {
    // Execution goes on after this: the unfinished line is dropped and its error kept, but the new
    // line is still started.
    fail(orvcore::Error("line started before the previous line was ended"));
  }
  size_ = lineStart_;
  haveTag_ = false;
  haveField_ = false;
  // Two bytes per byte of the name leave space for a backslash before each of them.
  char* end = EscapeName(room(2 * measurement.size()), measurement, Context::Measurement);
  if (!end) {
    fail(orvcore::Error("invalid measurement " + orvcore::Quote(measurement)));
    return;
  }
  setEnd(end);
  state_ = State::Tags;
}

void Encoder::AddTag(std::string_view key, std::string_view value) {
  if (state_ == State::Failed) return;
  if (state_ != State::Tags) {
    fail(orvcore::Error(state_ == State::Idle ? "tag added before the line was started"
                                          : "tag " + orvcore::Quote(key) + " added after fields"));
    return;
  }
  // Keys must rise strictly in byte order, so a repeated key is refused as well. The unescaped
  // keys are compared.
  if (haveTag_ && !keyLess(lastTag(), key)) {
    fail(orvcore::Error("tag key " + orvcore::Quote(key) + " out of order (previous key " + orvcore::Quote(lastTag()) + ")"));
    return;
  }
  // The 2 is for the comma and the "=".
  char* p = room(2 + 2 * key.size() + 2 * value.size());
  *p++ = ',';
  p = EscapeName(p, key, Context::Key);
  if (!p) {
    fail(orvcore::Error("invalid tag key " + orvcore::Quote(key)));
    return;
  }
  *p++ = '=';
  p = EscapeName(p, value, Context::Key);
  if (!p) {
    fail(orvcore::Error("invalid tag value " + std::string(key) + "=" + orvcore::Quote(value)));
    return;
  }
  setEnd(p);
  // The key is copied for the order check of the next tag, as the caller's text may be gone by
  // then.
  lastTagLen_ = key.size();
  const size_t n = key.size();
  if (n >= 8 && n <= 16) {
    // The usual key, in two overlapping word moves rather than a call.
    std::memcpy(lastTagShort_, key.data(), 8);
    // For a key of 11 bytes the first move covers bytes 0 to 7 and this one 3 to 10.
    std::memcpy(lastTagShort_ + n - 8, key.data() + n - 8, 8);
  } else if (n <= sizeof lastTagShort_) {
    std::memcpy(lastTagShort_, key.data(), n);
  } else {
    lastTagLong_.assign(key);
  }
  haveTag_ = true;
}

// Writes the separator and "key=" and leaves room for valueRoom more bytes.
bool Encoder::beginField(std::string_view key, size_t valueRoom) {
  if (state_ == State::Failed) return false;
  if (state_ == State::Idle) {
    fail(orvcore::Error("field added before the line was started"));
    return false;
  }
  // Space for the value is asked for here together with the key, so the callers can write at size_
  // without another check. The value's bytes must not exceed valueRoom.
  char* p = room(2 + 2 * key.size() + valueRoom);
  *p++ = state_ == State::Tags ? ' ' : ',';
  state_ = State::Fields;
  p = EscapeName(p, key, Context::Key);
  if (!p) {
    fail(orvcore::Error("invalid field key " + orvcore::Quote(key)));
    return false;
  }
  *p++ = '=';
  setEnd(p);
  haveField_ = true;
  return true;
}

void Encoder::AddFieldInt(std::string_view key, int64_t value) {
  // The longest integer has 20 characters, and one more is needed for the suffix.
  if (!beginField(key, 25)) return;
  char* p = writeInt(buf_.get() + size_, value);
  *p++ = 'i';
  setEnd(p);
}

void Encoder::AddFieldUint(std::string_view key, uint64_t value) {
  if (!beginField(key, 25)) return;
  char* p = writeInt(buf_.get() + size_, value);
  *p++ = 'u';
  setEnd(p);
}

void Encoder::AddFieldFloat(std::string_view key, double value) {
  if (!beginField(key, kFloatRoom)) return;
  // Line protocol has no form for NaN and infinities. The key is already written at this point,
  // but fail takes the whole line back.
  if (!std::isfinite(value)) {
    fail(orvcore::Error("invalid value for field " + orvcore::Quote(key) + ": non-finite float " + orvcore::FormatFloat64(value)));
    return;
  }
  setEnd(WriteFloat(buf_.get() + size_, value));
}

void Encoder::AddFieldString(std::string_view key, std::string_view value) {
  // Allows for an escape before each byte plus the two quotes.
  if (!beginField(key, 2 * value.size() + 2)) return;
  if (!orvcore::IsValidUTF8(value)) {
    fail(orvcore::Error("invalid value for field " + orvcore::Quote(key) + ": text is not valid UTF-8"));
    return;
  }
  setEnd(EscapeQuoted(buf_.get() + size_, value));
}

void Encoder::AddFieldBool(std::string_view key, bool value) {
  if (!beginField(key, 5)) return;
  char* p = buf_.get() + size_;
  if (value) {
    std::memcpy(p, "true", 4);
    p += 4;
  } else {
    std::memcpy(p, "false", 5);
    p += 5;
  }
  setEnd(p);
}

// Takes only the five kinds line protocol has. The narrower numeric kinds, which RecordEncoder
// would widen, are refused here.
void Encoder::AddField(std::string_view key, const orvmetric::FieldValue& value) {
  using orvmetric::ValueKind;
  switch (orvmetric::KindOf(value)) {
    case ValueKind::Float64: AddFieldFloat(key, std::get<double>(value)); return;
    case ValueKind::Int64: AddFieldInt(key, std::get<int64_t>(value)); return;
    case ValueKind::Uint64: AddFieldUint(key, std::get<uint64_t>(value)); return;
    case ValueKind::String: AddFieldString(key, std::get<std::string>(value)); return;
    case ValueKind::Bool: AddFieldBool(key, std::get<bool>(value)); return;
    default:
      // Runs first so that a wrong call order or a bad key is reported as such, and a line that
      // has already failed is left alone.
      if (!beginField(key, 0)) return;
      fail(orvcore::Error("invalid value for field " + orvcore::Quote(key) + ": unsupported value " +
                      orvmetric::ToString(value)));
      return;
  }
}

void Encoder::EndLine(orvcore::Time t) {
  // The failed line is already removed and its error kept, so there is nothing to end.
  if (state_ == State::Failed) return;
  if (state_ == State::Idle) {
    fail(orvcore::Error("line ended before it was started"));
    return;
  }
  if (!haveField_) {
    fail(orvcore::Error("line has no fields"));
    return;
  }
  // A blank, at most 20 characters of time stamp and the line feed fit into this.
  char* p = room(26);
  // A time stamp is a signed 64-bit nanosecond count by construction, so it
  // is always inside the range line protocol can carry.
  if (!orvcore::IsZero(t)) {
    *p++ = ' ';
    p = writeInt(p, scaledTime(t, precision_));
  }
  *p++ = '\n';
  setEnd(p);
  // This makes the line complete: from here on a failure can no longer remove it.
  lineStart_ = size_;
  state_ = State::Idle;
}

// ---- RecordEncoder ----

namespace {

// The field's value in the NATS form; false for a value left out.
bool appendPlainValue(std::string& out, const orvmetric::FieldValue& v) {
  using orvmetric::ValueKind;
  // This form has signed integers only, so larger unsigned values are capped: 18446744073709551615
  // is written as 9223372036854775807i.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  auto appendUint = [&out](uint64_t u) {
    appendInt(out, u > kMax ? kMax : u);
    out += 'i';
  };
  auto appendFloat = [&out](double d) {
    // A non-finite number leaves out its field, not the line.
    if (!std::isfinite(d)) return false;
    orvcore::AppendFloat64Plain(out, d);
    return true;
  };
  switch (orvmetric::KindOf(v)) {
    case ValueKind::Float64: return appendFloat(std::get<double>(v));
    case ValueKind::Float32: return appendFloat(static_cast<double>(std::get<float>(v)));
    case ValueKind::Int64: appendInt(out, std::get<int64_t>(v)); out += 'i'; return true;
    case ValueKind::Int32: appendInt(out, static_cast<int64_t>(std::get<int32_t>(v))); out += 'i'; return true;
    case ValueKind::Int: appendInt(out, static_cast<int64_t>(std::get<orvmetric::PlainInt>(v).v)); out += 'i'; return true;
    case ValueKind::Uint64: appendUint(std::get<uint64_t>(v)); return true;
    case ValueKind::Uint32: appendUint(std::get<uint32_t>(v)); return true;
    case ValueKind::Uint: appendUint(static_cast<uint64_t>(std::get<orvmetric::PlainUint>(v).v)); return true;
    case ValueKind::String: AppendQuoted(out, std::get<std::string>(v)); return true;
    case ValueKind::Bool: out += std::get<bool>(v) ? "true" : "false"; return true;
    case ValueKind::None: return false;
  }
  return false;
}

}  // namespace

// Passes the tags to encode through a visitor, so both kinds of record share one implementation.
// Tags are written in the order the visitor gives them; nothing here sorts them.
orvcore::Error RecordEncoder::Encode(const orvmetric::Point& p) {
  auto forEachTag = [&p](auto&& fn) {
    for (const auto& [k, v] : p.tags) fn(k, v);
  };
  return encode(p.measurement, forEachTag, p.fields, p.time);
}

orvcore::Error RecordEncoder::Encode(const orvmetric::OrvMetric& m, const orvmetric::MetaAsTags& metaAsTags) {
  auto forEachTag = [&m, &metaAsTags](auto&& fn) { detail::ForEachRecordTag(m, metaAsTags, fn); };
  return encode(m.Name(), forEachTag, m.Fields(), m.Time());
}

// Appends the record to out_ as one or more lines that share header and time stamp. Bytes already
// in out_ are kept, and a limit of 0 means lines of any length.
template <class ForEachTag, class Fields>
orvcore::Error RecordEncoder::encode(std::string_view measurement, const ForEachTag& forEachTag, const Fields& fields,
                                 orvcore::Time t) {
  header_.clear();
  if (!AppendName(header_, measurement, Context::Measurement)) return detail::InvalidName(measurement);
  forEachTag([this](std::string_view k, std::string_view v) {
    if (k.empty() || v.empty()) return;
    // Remembers where the tag starts, so that a refused key or value takes the comma and key away
    // with it.
    const size_t mark = header_.size();
    header_ += ',';
    // A tag that line protocol cannot carry (a control character, a trailing
    // backslash) is left out like an empty one rather than garbling the line.
    if (!AppendName(header_, k, Context::Key)) {
      header_.resize(mark);
      return;
    }
    header_ += '=';
    if (!AppendName(header_, v, Context::Key)) header_.resize(mark);
  });
  header_ += ' ';

  // Formatted once, as each line of the record ends with the same time stamp.
  char tbuf[24];
  size_t tlen = 0;
  if (!orvcore::IsZero(t)) {
    tbuf[0] = ' ';
    auto r = std::to_chars(tbuf + 1, tbuf + sizeof tbuf, scaledTime(t, precision_));
    tlen = static_cast<size_t>(r.ptr - tbuf);
  }
  const size_t fixed = header_.size() + tlen + 1;  // header, time stamp, line feed

  size_t committed = out_->size();  // end of the last complete line
  size_t lineLen = 0;                 // header and fields of the line in progress
  size_t lineFields = 0;
  size_t total = 0;
  for (const auto& [k, v] : fields) {
    // The field is built apart from out_, so one whose key or value cannot be written leaves no
    // trace there.
    field_.clear();
    if (!AppendName(field_, k, Context::Key)) continue;
    field_ += '=';
    if (!appendPlainValue(field_, v)) continue;
    if (maxLineBytes_ > 0 && fixed + field_.size() > maxLineBytes_) {
      // Not even alone on a line: keep the complete lines, drop the rest.
      out_->resize(committed);
      return orvcore::Error("field " + orvcore::Quote(k) + " does not fit into a line of " + std::to_string(maxLineBytes_) +
                        " bytes");
    }
    // The sum is the line's length with a comma, this field, the time stamp and the line feed.
    // With the header "m,h=a " (6 bytes), time " 1" and a limit of 16, x=1i makes lineLen 10;
    // adding y=2i gives 10+1+4+2+1 = 18, so y=2i starts a second line.
    if (lineFields > 0 && maxLineBytes_ > 0 && lineLen + 1 + field_.size() + tlen + 1 > maxLineBytes_) {
      out_->append(tbuf, tlen);
      *out_ += '\n';
      committed = out_->size();
      lineFields = 0;
    }
    // True for the first field and right after a line was ended above. The field that caused the
    // break goes onto the new line at once, so no line is left without fields.
    if (lineFields == 0) {
      out_->append(header_);
      lineLen = header_.size();
    } else {
      *out_ += ',';
      ++lineLen;
    }
    out_->append(field_);
    lineLen += field_.size();
    ++lineFields;
    ++total;
  }
  // total counts over all lines of the record, unlike lineFields, so it is 0 only when no field
  // could be written.
  if (total == 0) {
    out_->resize(committed);
    return detail::NoSerializableFields();
  }
  // Ends the last line, which is still open here because at least one field was written since the
  // last break.
  out_->append(tbuf, tlen);
  *out_ += '\n';
  return orvcore::Error();
}

}  // namespace lineprotocol
