#pragma once
// Measures of units (byte, Hertz, Seconds, ...): names and the patterns that
// recognise them at the start of a unit text.

#include <string>
#include <string_view>

namespace orvunits {

// A measure; 0 is the invalid measure.
struct Measure {
  int v = 0;

  // Long name ("byte", "Hertz"), "Invalid" for an unknown measure.
  const std::string& String() const;
  // Short name ("B", "Hz"), "inval" for an unknown measure.
  const std::string& Short() const;
  bool operator==(const Measure&) const = default;
};

inline constexpr Measure InvalidMeasure{0};
inline constexpr Measure Bytes{1};
inline constexpr Measure Flops{2};
inline constexpr Measure Percentage{3};
inline constexpr Measure TemperatureC{4};
inline constexpr Measure TemperatureF{5};
inline constexpr Measure Rotation{6};
inline constexpr Measure Frequency{7};
inline constexpr Measure Time{8};
inline constexpr Measure Power{9};
inline constexpr Measure Energy{10};
inline constexpr Measure Cycles{11};
inline constexpr Measure Requests{12};
inline constexpr Measure Packets{13};
inline constexpr Measure Events{14};

inline constexpr std::string_view InvalidMeasureLong = "Invalid";
inline constexpr std::string_view InvalidMeasureShort = "inval";

struct MeasureData {
  std::string Long;
  std::string Short;
  std::string Regex;
};

// The valid measures 1..14 in order (MeasuresMap[i] describes Measure{i+1}).
const MeasureData* MeasuresMap();
inline constexpr int NumMeasures = 14;

// The measure whose pattern matches at the start of the text; invalid when
// none does.
Measure NewMeasure(std::string_view text);

}  // namespace orvunits
