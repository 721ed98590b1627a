#pragma once
// Unit prefixes (Kilo, Mebi, Milli, ...): the factor itself is the prefix.

#include <string>
#include <string_view>

namespace orvunits {

// A prefix; its value is the factor, 0 is the invalid prefix.
struct Prefix {
  double v = 0;

  // Long name ("Kilo", "Mebi", empty for the factor 1), "Invalid" when the
  // value is no known prefix.
  const std::string& String() const;
  // Short name ("K", "Mi", empty for 1), "inval" when unknown.
  const std::string& Short() const;
  bool operator==(const Prefix&) const = default;
};

inline constexpr Prefix InvalidPrefix{0};
inline constexpr Prefix Base{1};
inline constexpr Prefix Kilo{1e3};
inline constexpr Prefix Mega{1e6};
inline constexpr Prefix Giga{1e9};
inline constexpr Prefix Tera{1e12};
inline constexpr Prefix Peta{1e15};
inline constexpr Prefix Exa{1e18};
inline constexpr Prefix Zetta{1e21};
inline constexpr Prefix Yotta{1e24};
inline constexpr Prefix Milli{1e-3};
inline constexpr Prefix Micro{1e-6};
inline constexpr Prefix Nano{1e-9};
inline constexpr Prefix Kibi{1024.0};
inline constexpr Prefix Mebi{1024.0 * 1024};
inline constexpr Prefix Gibi{1024.0 * 1024 * 1024};
inline constexpr Prefix Tebi{1024.0 * 1024 * 1024 * 1024};
inline constexpr Prefix Pebi{1024.0 * 1024 * 1024 * 1024 * 1024};
inline constexpr Prefix Exbi{1024.0 * 1024 * 1024 * 1024 * 1024 * 1024};
inline constexpr Prefix Zebi{1024.0 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024};
inline constexpr Prefix Yobi{1024.0 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024};

struct PrefixData {
  Prefix value;
  std::string Long;
  std::string Short;
  std::string Regex;
};

// The valid prefixes in table order.
const PrefixData* PrefixDataMap();
inline constexpr int NumPrefixes = 20;

// The prefix whose pattern matches the whole text; invalid when none does.
// The empty text gives the prefix 1.
Prefix NewPrefix(std::string_view text);

}  // namespace orvunits
