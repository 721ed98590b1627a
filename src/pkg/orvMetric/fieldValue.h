#pragma once
// The value of a record field. Records built by New hold only 64-bit floats,
// signed and unsigned 64-bit integers, texts and booleans; AddField stores a
// value as given, so the narrower kinds exist too and later stages (units,
// aggregation) tell them apart.

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace orvmetric {

// The platform's plain signed / unsigned integer, a kind of its own next to
// the fixed-width ones.
struct PlainInt {
  int64_t v = 0;
  bool operator==(const PlainInt&) const = default;
};
struct PlainUint {
  uint64_t v = 0;
  bool operator==(const PlainUint&) const = default;
};

// std::monostate is "no value": GetField of a missing key, or a field that
// New drops.
using FieldValue = std::variant<std::monostate, double, float, int64_t, int32_t, PlainInt, uint64_t, uint32_t,
                                PlainUint, std::string, bool>;

enum class ValueKind : uint8_t {
  None = 0,
  Float64,
  Float32,
  Int64,
  Int32,
  Int,
  Uint64,
  Uint32,
  Uint,
  String,
  Bool,
};

inline ValueKind KindOf(const FieldValue& v) { return static_cast<ValueKind>(v.index()); }

// Builds a field value of the kind matching a C++ type: 8-, 16- and 32-bit
// signed integers become int32_t, unsigned ones uint32_t, so that New can
// widen each to the 64-bit kind of its signedness.
template <class T>
FieldValue Value(T v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return FieldValue(v);
  } else if constexpr (std::is_same_v<D, double>) {
    return FieldValue(v);
  } else if constexpr (std::is_same_v<D, float>) {
    return FieldValue(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    if constexpr (sizeof(D) == 8) return FieldValue(static_cast<int64_t>(v));
    else return FieldValue(static_cast<int32_t>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D>) {
    if constexpr (sizeof(D) == 8) return FieldValue(static_cast<uint64_t>(v));
    else return FieldValue(static_cast<uint32_t>(v));
  } else if constexpr (std::is_convertible_v<D, std::string>) {
    return FieldValue(std::string(v));
  } else {
    static_assert(sizeof(D) == 0, "unsupported field value type");
  }
}

// The conversion New applies: widened to the five stored kinds.
FieldValue Normalize(const FieldValue& v);
FieldValue Normalize(FieldValue&& v);

// Numeric reading of a value (ints, floats, bools as 0/1); false for texts and None.
bool AsFloat64(const FieldValue& v, double& out);

// The default text form ("%v").
std::string ToString(const FieldValue& v);
void AppendValue(std::string& out, const FieldValue& v);

}  // namespace orvmetric
