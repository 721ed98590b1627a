#pragma once
// Units made of a prefix, a measure and an optional denominator measure:
// parsing unit texts, their long and short forms, prefix conversion of field
// values, and the router's unit step.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "orvunits/orvUnitMeasure.h"
#include "orvunits/orvUnitPrefix.h"
#include "pkg/orvCore/flatMap.h"
#include "pkg/orvMetric/fieldValue.h"

namespace orvmetric {
class OrvMetric;
}

namespace orvunits {

// A unit. A small value type: copy it freely.
class Unit {
 public:
  Unit() = default;
  Unit(Prefix p, Measure m, Measure div = InvalidMeasure) : prefix_(p), measure_(m), divMeasure_(div) {}

  void AddUnitDenominator(Measure div) { divMeasure_ = div; }
  Measure GetMeasure() const { return measure_; }
  Prefix GetPrefix() const { return prefix_; }
  Measure GetUnitDenominator() const { return divMeasure_; }
  void SetPrefix(Prefix p) { prefix_ = p; }
  // Prefix and measure short names, "/" and the denominator's if any.
  std::string Short() const;
  // The same from the long names.
  std::string String() const;
  bool Valid() const { return prefix_.v != 0 && measure_.v != 0; }
  bool operator==(const Unit&) const = default;

 private:
  Prefix prefix_;
  Measure measure_;
  Measure divMeasure_;
};

// Parses a unit text (possibly into an invalid unit). Results are cached by
// text, so repeated texts cost one look-up.
Unit NewUnit(std::string_view text);

// The unit NewUnit makes of "foobar"; only returned with no conversion.
const Unit& INVALID_UNIT();

// Converts a field value to another prefix, keeping its kind.
using Conversion = std::function<orvmetric::FieldValue(const orvmetric::FieldValue&)>;

// The conversion from in's prefix to out and the converted unit; an empty
// function and INVALID_UNIT when in cannot be read back from its short form.
std::pair<Conversion, Unit> GetUnitPrefixFactor(const Unit& in, Prefix out);

// The conversion of one value by a factor (the table of kinds: floats
// multiplied, integers through a 64-bit float, truncated toward zero and
// saturated to their kind's range; texts, bools and None unchanged).
orvmetric::FieldValue ConvertValue(const orvmetric::FieldValue& v, double factor);

// The router's unit step on one record, after its tag rules and renaming:
// with normalizeUnits the meta "unit" is rewritten in its short form; if the
// record's name is a key of changeUnitPrefix, its "value" field and unit are
// converted to that prefix.
void PrepareUnit(orvmetric::OrvMetric& m, bool normalizeUnits, const orvcore::FlatMap<std::string>& changeUnitPrefix);

}  // namespace orvunits
