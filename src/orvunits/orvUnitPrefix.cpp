/*
 * Translates prefix text into a factor and a factor back into its names. The factor is the
 * prefix's whole identity, so naming one means searching the table for that number, while
 * NewPrefix runs the compiled patterns over the text.
 */
#include "orvunits/orvUnitPrefix.h"

#include <re2/re2.h>

#include <memory>

namespace orvunits {

namespace {

// Case matters where two prefixes share a letter: "M" is 1e6 and "m" is 1e-3, while "k" and "K"
// both give 1e3. A trailing "i" selects the binary factor, so "Ki" is 1024.
const PrefixData prefixes[NumPrefixes] = {
    {Base, "", "", "^$"},
    {Kilo, "Kilo", "K", "^[kK]$"},
    {Mega, "Mega", "M", "^[M]$"},
    {Giga, "Giga", "G", "^[gG]$"},
    {Tera, "Tera", "T", "^[tT]$"},
    {Peta, "Peta", "P", "^[pP]$"},
    {Exa, "Exa", "E", "^[eE]$"},
    {Zetta, "Zetta", "Z", "^[zZ]$"},
    {Yotta, "Yotta", "Y", "^[yY]$"},
    {Milli, "Milli", "m", "^[m]$"},
    {Micro, "Micro", "u", "^[u]$"},
    {Nano, "Nano", "n", "^[n]$"},
    {Kibi, "Kibi", "Ki", "^[kK][i]$"},
    {Mebi, "Mebi", "Mi", "^[M][i]$"},
    {Gibi, "Gibi", "Gi", "^[gG][i]$"},
    {Tebi, "Tebi", "Ti", "^[tT][i]$"},
    {Pebi, "Pebi", "Pi", "^[pP][i]$"},
    {Exbi, "Exbi", "Ei", "^[eE][i]$"},
    {Zebi, "Zebi", "Zi", "^[zZ][i]$"},
    {Yobi, "Yobi", "Yi", "^[yY][i]$"},
};

const std::string invalidLong = "Invalid";
const std::string invalidShort = "inval";

const std::unique_ptr<re2::RE2>* patterns() {
  // Initialisation of a local static is thread-safe, and the array is never deleted, so the
  // patterns remain usable while the process exits.
  static const auto* p = [] {
    auto* arr = new std::unique_ptr<re2::RE2>[NumPrefixes];
    for (int i = 0; i < NumPrefixes; ++i) arr[i] = std::make_unique<re2::RE2>(prefixes[i].Regex);
    return arr;
  }();
  return p;
}

// The comparison is exact: a factor such as 1500, or one slightly off through rounding, finds no
// row and gets the invalid names.
const PrefixData* find(double v) {
  for (const auto& p : prefixes)
    if (p.value.v == v) return &p;
  return nullptr;
}

}  // namespace

const PrefixData* PrefixDataMap() { return prefixes; }

const std::string& Prefix::String() const {
  const PrefixData* d = find(v);
  return d ? d->Long : invalidLong;
}
const std::string& Prefix::Short() const {
  const PrefixData* d = find(v);
  return d ? d->Short : invalidShort;
}

Prefix NewPrefix(std::string_view text) {
  const auto* re = patterns();
  re2::StringPiece s(text.data(), text.size());
  for (int i = 0; i < NumPrefixes; ++i)
    if (re2::RE2::PartialMatch(s, *re[i])) return prefixes[i].value;
  return InvalidPrefix;
}

}  // namespace orvunits
