/*
 * Recognises the measure at the start of a unit text and gives back its long or short name. One
 * table holds both names and patterns, and a measure's number is its table position plus one, so
 * names are found by index while NewMeasure tries the patterns in turn.
 */
#include "orvunits/orvUnitMeasure.h"

#include <re2/re2.h>

#include <memory>

namespace orvunits {

namespace {

// Row order must match the numbered constants in the header. Patterns are anchored only at the
// start and most letters are optional, so "s", "sec" and "seconds" all give Seconds.
const MeasureData measures[NumMeasures] = {
    {"byte", "B", "^([bB][yY]?[tT]?[eE]?[sS]?)"},
    {"Flops", "Flops", "^([fF][lL]?[oO]?[pP]?[sS]?)"},
    {"Percent", "%", "^(%|[pP]ercent)"},
    {"DegreeC", "degC", "^(deg[Cc]|°[cC])"},
    {"DegreeF", "degF", "^(deg[fF]|°[fF])"},
    {"RPM", "RPM", "^([rR][pP][mM])"},
    {"Hertz", "Hz", "^([hH][eE]?[rR]?[tT]?[zZ])"},
    {"Seconds", "s", "^([sS][eE]?[cC]?[oO]?[nN]?[dD]?[sS]?)"},
    {"Watts", "W", "^([wW][aA]?[tT]?[tT]?[sS]?)"},
    {"Joules", "J", "^([jJ][oO]?[uU]?[lL]?[eE]?[sS]?)"},
    {"Cycles", "cyc", "^([cC][yY][cC]?[lL]?[eE]?[sS]?)"},
    {"Requests", "requests", "^([rR][eE][qQ][uU]?[eE]?[sS]?[tT]?[sS]?)"},
    {"Packets", "packets", "^([pP][aA]?[cC]?[kK][eE]?[tT][sS]?)"},
    {"Events", "events", "^([eE][vV]?[eE]?[nN][tT][sS]?)"},
};

const std::string invalidLong(InvalidMeasureLong);
const std::string invalidShort(InvalidMeasureShort);

// The fixed patterns, compiled once on first use.
const std::unique_ptr<re2::RE2>* patterns() {
  static const auto* p = [] {
    auto* arr = new std::unique_ptr<re2::RE2>[NumMeasures];
    for (int i = 0; i < NumMeasures; ++i) arr[i] = std::make_unique<re2::RE2>(measures[i].Regex);
    return arr;
  }();
  return p;
}

}  // namespace

const MeasureData* MeasuresMap() { return measures; }

// The range check keeps 0 and unknown numbers from indexing outside the table; 7 reads
// measures[6], "Hertz".
const std::string& Measure::String() const { return v >= 1 && v <= NumMeasures ? measures[v - 1].Long : invalidLong; }
const std::string& Measure::Short() const { return v >= 1 && v <= NumMeasures ? measures[v - 1].Short : invalidShort; }

Measure NewMeasure(std::string_view text) {
  const auto* re = patterns();
  re2::StringPiece s(text.data(), text.size());
  for (int i = 0; i < NumMeasures; ++i)
    if (re2::RE2::PartialMatch(s, *re[i])) return Measure{i + 1};
  return InvalidMeasure;
}

}  // namespace orvunits
