#include "pkg/lineprotocol/encoder.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "pkg/lineprotocol/escape.h"
#include "pkg/orvCore/textform.h"

namespace lineprotocol {

using detail::AppendName;
using detail::AppendQuoted;
using detail::Context;

namespace {

template <class I>
void appendInt(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest digits that read back exactly, in exponent form when the decimal
// exponent is below -4 or at least 6 (0.5, 1e+06, 1.5e-05). Done here rather
// than through the general text helpers because it runs once per field on
// the sinks' hot path.
void appendFloat(std::string& out, double v) {
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* e = sci;
  while (*e != 'e') ++e;
  int exp = 0;
  {
    const char* p = e + 1;
    bool neg = *p == '-';
    ++p;  // to_chars always writes the sign
    for (; p < r.ptr; ++p) exp = exp * 10 + (*p - '0');
    if (neg) exp = -exp;
  }
  if (exp < -4 || exp >= 6) {
    out.append(sci, r.ptr);
    return;
  }
  const char* m = sci;
  if (*m == '-') {
    out += '-';
    ++m;
  }
  char digits[24];
  size_t nd = 0;
  for (const char* p = m; p < e; ++p)
    if (*p != '.') digits[nd++] = *p;
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  const size_t intDigits = static_cast<size_t>(exp) + 1;
  if (nd <= intDigits) {
    out.append(digits, nd);
    out.append(intDigits - nd, '0');
  } else {
    out.append(digits, intDigits);
    out += '.';
    out.append(digits + intDigits, nd - intDigits);
  }
}

int64_t scaledTime(orv::Time t, Precision p) { return orv::UnixNano(t) / Nanoseconds(p); }

}  // namespace

// ---- Encoder ----

void Encoder::fail(orv::Error e) {
  if (!err_) err_ = std::move(e);
  buf_.resize(lineStart_);
  state_ = State::Failed;
}

void Encoder::Reset() {
  buf_.clear();
  lineStart_ = 0;
  err_ = orv::Error();
  state_ = State::Idle;
}

void Encoder::StartLine(std::string_view measurement) {
  if (state_ == State::Tags || state_ == State::Fields) {
    fail(orv::Error("line started before the previous line was ended"));
  }
  buf_.resize(lineStart_);
  haveTag_ = false;
  haveField_ = false;
  if (!AppendName(buf_, measurement, Context::Measurement)) {
    fail(orv::Error("invalid measurement " + orv::Quote(measurement)));
    return;
  }
  state_ = State::Tags;
}

void Encoder::AddTag(std::string_view key, std::string_view value) {
  if (state_ == State::Failed) return;
  if (state_ != State::Tags) {
    fail(orv::Error(state_ == State::Idle ? "tag added before the line was started"
                                          : "tag " + orv::Quote(key) + " added after fields"));
    return;
  }
  if (haveTag_ && !(std::string_view(lastTagKey_) < key)) {
    fail(orv::Error("tag key " + orv::Quote(key) + " out of order (previous key " + orv::Quote(lastTagKey_) + ")"));
    return;
  }
  buf_ += ',';
  if (!AppendName(buf_, key, Context::Key)) {
    fail(orv::Error("invalid tag key " + orv::Quote(key)));
    return;
  }
  buf_ += '=';
  if (!AppendName(buf_, value, Context::Key)) {
    fail(orv::Error("invalid tag value " + std::string(key) + "=" + orv::Quote(value)));
    return;
  }
  lastTagKey_.assign(key);
  haveTag_ = true;
}

bool Encoder::beginField(std::string_view key) {
  if (state_ == State::Failed) return false;
  if (state_ == State::Idle) {
    fail(orv::Error("field added before the line was started"));
    return false;
  }
  buf_ += state_ == State::Tags ? ' ' : ',';
  state_ = State::Fields;
  if (!AppendName(buf_, key, Context::Key)) {
    fail(orv::Error("invalid field key " + orv::Quote(key)));
    return false;
  }
  buf_ += '=';
  haveField_ = true;
  return true;
}

void Encoder::AddFieldInt(std::string_view key, int64_t value) {
  if (!beginField(key)) return;
  appendInt(buf_, value);
  buf_ += 'i';
}

void Encoder::AddFieldUint(std::string_view key, uint64_t value) {
  if (!beginField(key)) return;
  appendInt(buf_, value);
  buf_ += 'u';
}

void Encoder::AddFieldFloat(std::string_view key, double value) {
  if (!beginField(key)) return;
  if (!std::isfinite(value)) {
    fail(orv::Error("invalid value for field " + orv::Quote(key) + ": non-finite float " + orv::FormatFloat64(value)));
    return;
  }
  appendFloat(buf_, value);
}

void Encoder::AddFieldString(std::string_view key, std::string_view value) {
  if (!beginField(key)) return;
  if (!orv::IsValidUTF8(value)) {
    fail(orv::Error("invalid value for field " + orv::Quote(key) + ": text is not valid UTF-8"));
    return;
  }
  AppendQuoted(buf_, value);
}

void Encoder::AddFieldBool(std::string_view key, bool value) {
  if (!beginField(key)) return;
  buf_ += value ? "true" : "false";
}

void Encoder::AddField(std::string_view key, const orvmetric::FieldValue& value) {
  using orvmetric::ValueKind;
  switch (orvmetric::KindOf(value)) {
    case ValueKind::Float64: AddFieldFloat(key, std::get<double>(value)); return;
    case ValueKind::Int64: AddFieldInt(key, std::get<int64_t>(value)); return;
    case ValueKind::Uint64: AddFieldUint(key, std::get<uint64_t>(value)); return;
    case ValueKind::String: AddFieldString(key, std::get<std::string>(value)); return;
    case ValueKind::Bool: AddFieldBool(key, std::get<bool>(value)); return;
    default:
      if (!beginField(key)) return;
      fail(orv::Error("invalid value for field " + orv::Quote(key) + ": unsupported value " +
                      orvmetric::ToString(value)));
      return;
  }
}

void Encoder::EndLine(orv::Time t) {
  if (state_ == State::Failed) return;
  if (state_ == State::Idle) {
    fail(orv::Error("line ended before it was started"));
    return;
  }
  if (!haveField_) {
    fail(orv::Error("line has no fields"));
    return;
  }
  // A time stamp is a signed 64-bit nanosecond count by construction, so it
  // is always inside the range line protocol can carry.
  if (!orv::IsZero(t)) {
    buf_ += ' ';
    appendInt(buf_, scaledTime(t, precision_));
  }
  buf_ += '\n';
  lineStart_ = buf_.size();
  state_ = State::Idle;
}

// ---- RecordEncoder ----

orv::Error RecordEncoder::Encode(const orvmetric::Point& p) {
  header_.clear();
  if (!AppendName(header_, p.measurement, Context::Measurement)) {
    return orv::Error("invalid name " + orv::Quote(p.measurement));
  }
  for (const auto& [k, v] : p.tags) {
    if (k.empty() || v.empty()) continue;
    const size_t mark = header_.size();
    header_ += ',';
    // A tag that line protocol cannot carry (a control character, a trailing
    // backslash) is left out like an empty one rather than garbling the line.
    if (!AppendName(header_, k, Context::Key)) {
      header_.resize(mark);
      continue;
    }
    header_ += '=';
    if (!AppendName(header_, v, Context::Key)) header_.resize(mark);
  }
  header_ += ' ';

  char tbuf[24];
  size_t tlen = 0;
  if (!orv::IsZero(p.time)) {
    tbuf[0] = ' ';
    auto r = std::to_chars(tbuf + 1, tbuf + sizeof tbuf, scaledTime(p.time, precision_));
    tlen = static_cast<size_t>(r.ptr - tbuf);
  }
  const size_t fixed = header_.size() + tlen + 1;  // header, time stamp, line feed

  size_t committed = out_->size();  // end of the last complete line
  size_t lineLen = 0;                 // header and fields of the line in progress
  size_t lineFields = 0;
  size_t total = 0;
  for (const auto& [k, v] : p.fields) {
    field_.clear();
    if (!AppendName(field_, k, Context::Key)) continue;
    field_ += '=';
    using orvmetric::ValueKind;
    switch (orvmetric::KindOf(v)) {
      case ValueKind::Float64: {
        const double d = std::get<double>(v);
        if (!std::isfinite(d)) continue;
        orv::AppendFloat64Plain(field_, d);
        break;
      }
      case ValueKind::Int64: appendInt(field_, std::get<int64_t>(v)); field_ += 'i'; break;
      case ValueKind::Uint64: {
        const uint64_t u = std::get<uint64_t>(v);
        constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        appendInt(field_, u > kMax ? kMax : u);
        field_ += 'i';
        break;
      }
      case ValueKind::String: AppendQuoted(field_, std::get<std::string>(v)); break;
      case ValueKind::Bool: field_ += std::get<bool>(v) ? "true" : "false"; break;
      default: continue;
    }
    if (maxLineBytes_ > 0 && fixed + field_.size() > maxLineBytes_) {
      // Not even alone on a line: keep the complete lines, drop the rest.
      out_->resize(committed);
      return orv::Error("field " + orv::Quote(k) + " does not fit into a line of " + std::to_string(maxLineBytes_) +
                        " bytes");
    }
    if (lineFields > 0 && maxLineBytes_ > 0 && lineLen + 1 + field_.size() + tlen + 1 > maxLineBytes_) {
      out_->append(tbuf, tlen);
      *out_ += '\n';
      committed = out_->size();
      lineFields = 0;
    }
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
  if (total == 0) {
    out_->resize(committed);
    return orv::Error("no serializable fields");
  }
  out_->append(tbuf, tlen);
  *out_ += '\n';
  return orv::Error();
}

}  // namespace lineprotocol
