/*
 * Turns a compact host text into the sorted list of names it stands for, and fills a host into an
 * address pattern. Expand walks the text once from left to right: it skips separators, scans a
 * prefix, takes a closed range group and its suffix if there are any, and appends the names. Size
 * bounds are tested while names are being added, not only at the end, so a short text cannot grow
 * into a huge list first. Errors come back as a Result with an empty value, and nothing is kept
 * between calls.
 */
#include "pkg/hostlist/hostlist.h"

#include <algorithm>
#include <cstdint>

namespace hostlist {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isRangeChar(char c) { return isDigit(c) || c == ',' || c == '-'; }

// Returns the position after the run of name characters that starts at pos. When there is none it
// returns pos itself, which Expand uses to see that no expression starts there and that a suffix
// is empty.
size_t scanName(std::string_view s, size_t pos) {
  while (pos < s.size() && isNameChar(s[pos])) ++pos;
  return pos;
}

// Refuses the empty text too, and so rejects "[]", "[1,]" and "[-5]" when splitItems asks.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// Expects digits only, which splitItems has checked by then. The bound is tested before
// multiplying, so v never wraps: with v = 1844674407370955161 a next digit 5 still fits in 64
// bits, while 6 is refused. On failure out is left untouched.
bool parseNumber(std::string_view s, uint64_t& out) {
  uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// One range item: a number, or two joined by "-".
struct Item {
  // Both are views into the text given to Expand and own nothing.
  std::string_view first, last;  // last empty for a single number
};

bool splitItems(std::string_view inner, std::vector<Item>& items) {
  size_t start = 0;
  while (true) {
    size_t comma = inner.find(',', start);
    std::string_view it = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Splits at the first dash only, so "1-2-3" gives "1" and "2-3", and the second part fails
    // allDigits.
    size_t dash = it.find('-');
    if (dash == std::string_view::npos) {
      if (!allDigits(it)) return false;
      // An empty last marks a single number without ambiguity, because a pair with an empty end is
      // refused below.
      items.push_back({it, {}});
    } else {
      std::string_view a = it.substr(0, dash), b = it.substr(dash + 1);
      if (!allDigits(a) || !allDigits(b)) return false;
      items.push_back({a, b});
    }
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

void appendPadded(std::string& out, uint64_t n, size_t width) {
  char buf[24];
  size_t len = 0;
  // Digits come out lowest first and are copied back in reverse. The do loop makes 0 give one
  // digit; 64 bits need at most 20, so buf has room. With n = 7 and width 3, two zeros precede the
  // 7.
  do {
    buf[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  for (size_t i = len; i < width; ++i) out += '0';
  while (len) out += buf[--len];
}

// A text of the input for a message: an error must not carry a megabyte.
std::string shown(std::string_view s) {
  if (s.size() <= 200) return std::string(s);
  std::string out;
  out.reserve(203);
  out.append(s.substr(0, 200));
  out.append("...");
  return out;
}

// Sorts and removes duplicates, recounting the bytes: the bounds count
// distinct names, and repeating one name must not fill memory before that.
void compact(std::vector<std::string>& names, size_t& bytes) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  bytes = 0;
  for (const auto& n : names) bytes += n.size();
}

}  // namespace

orvcore::Result<std::string> ExpandPattern(std::string_view pattern, std::string_view host) {
  size_t count = 0;
  for (size_t p = pattern.find("%h"); p != std::string_view::npos; p = pattern.find("%h", p + 2)) ++count;
  if (pattern.size() - 2 * count + count * host.size() > kMaxAddress)
    return {{}, orvcore::Error("address too long for host " + shown(host) + ": more than " +
                           std::to_string(kMaxAddress) + " bytes")};
  std::string addr;
  addr.reserve(pattern.size() - 2 * count + count * host.size());
  for (size_t p = 0; p < pattern.size();) {
    // Only the pattern is scanned, so a "%h" inside the host would be copied as it is and not
    // replaced again.
    if (pattern.compare(p, 2, "%h") == 0) {
      addr += host;
      p += 2;
    } else {
      addr += pattern[p++];
    }
  }
  return {std::move(addr), orvcore::Error()};
}

orvcore::Result<std::vector<std::string>> Expand(std::string_view text) {
  std::vector<std::string> names;
  auto fail = [&names](std::string msg) {
    names.clear();
    return orvcore::Result<std::vector<std::string>>{{}, orvcore::Error(std::move(msg))};
  };

  size_t pos = 0;
  size_t bytes = 0;  // of the names held, duplicates included until compacted
  std::vector<Item> items;
  // Over a bound only with duplicates counted: compacts first, then decides.
  // Compacting whenever the list has doubled keeps repeats from taking more
  // than about twice the room of the distinct names.
  size_t nextCompact = size_t{1} << 16;
  auto overBounds = [&] {
    if (names.size() <= kMaxHosts && bytes <= kMaxBytes && names.size() < nextCompact) return false;
    compact(names, bytes);
    // With 65536 names of which 40000 are distinct, the next compaction comes at 80000; with only
    // 10 distinct the threshold stays at 65536. Without raising it, a long list of distinct names
    // would be sorted again for every name added.
    nextCompact = std::max(nextCompact, 2 * names.size());
    return names.size() > kMaxHosts || bytes > kMaxBytes;
  };
  while (true) {
    while (pos < text.size() && isSeparator(text[pos])) ++pos;
    if (pos == text.size()) break;

    const size_t begin = pos;
    const size_t prefixEnd = scanName(text, pos);
    if (prefixEnd == begin) return fail("not a hostlist: " + shown(text.substr(begin)));
    pos = prefixEnd;

    // A range group counts only when it is closed; otherwise the expression
    // ends before "[" and the next round refuses the rest.
    size_t groupEnd = std::string_view::npos;
    // For "node[1-3" groupEnd stays unset: "node" is taken as a plain name and the next round
    // fails with "not a hostlist: [1-3". A character outside digits, comma and dash ends the scan
    // in the same way.
    if (pos < text.size() && text[pos] == '[') {
      size_t p = pos + 1;
      while (p < text.size() && isRangeChar(text[p])) ++p;
      if (p < text.size() && text[p] == ']') groupEnd = p + 1;
    }
    if (groupEnd == std::string_view::npos) {
      names.emplace_back(text.substr(begin, prefixEnd - begin));
      bytes += prefixEnd - begin;
      if (overBounds()) return fail("hostlist too large: " + shown(text.substr(begin, prefixEnd - begin)));
      continue;
    }

    const std::string_view prefix = text.substr(begin, prefixEnd - begin);
    const std::string_view group = text.substr(prefixEnd, groupEnd - prefixEnd);
    // An expression has one group at most: in "a[1-2]b[3]" the suffix is "b", and the next round
    // refuses "[3]".
    const size_t suffixEnd = scanName(text, groupEnd);
    const std::string_view suffix = text.substr(groupEnd, suffixEnd - groupEnd);
    pos = suffixEnd;

    items.clear();
    if (!splitItems(group.substr(1, group.size() - 2), items))
      return fail("not at hostlist range: " + shown(group));

    const std::string expr = shown(text.substr(begin, suffixEnd - begin));
    for (const Item& it : items) {
      if (it.last.empty()) {
        // A single number is copied as text, never parsed, so "[007]" keeps its zeros and the
        // 64-bit limit does not apply to it.
        std::string n(prefix);
        n += it.first;
        n += suffix;
        bytes += n.size();
        names.push_back(std::move(n));
        if (overBounds()) return fail("hostlist too large: " + expr);
        continue;
      }
      uint64_t a = 0, b = 0;
      if (!parseNumber(it.first, a)) return fail("hostlist range number out of range: " + shown(it.first));
      if (!parseNumber(it.last, b)) return fail("hostlist range number out of range: " + shown(it.last));
      if (b < a) return fail("single range start is greater than end: " + shown(it.first) + "-" + shown(it.last));
      // Names of a range are distinct: its size is known before any is made.
      const uint64_t count = b - a + 1;
      const uint64_t each = prefix.size() + suffix.size() + std::max(it.first.size(), it.last.size());
      // The test uses b - a because count wraps to 0 for a range over all 64-bit values. Dividing
      // kMaxBytes by count avoids an overflowing product; each is an upper bound on the length of
      // one name.
      if (b - a >= kMaxHosts || (count > 0 && each > kMaxBytes / count)) return fail("hostlist too large: " + expr);
      if (names.size() + count > kMaxHosts || bytes + count * each > kMaxBytes) {
        compact(names, bytes);
        if (names.size() + count > kMaxHosts || bytes + count * each > kMaxBytes)
          return fail("hostlist too large: " + expr);
      }
      // "08-10" has two digits at both ends and gives 08, 09, 10; "8-10" and "008-10" differ in
      // length, so width is 0 and they give 8, 9, 10.
      const size_t width = it.first.size() == it.last.size() ? it.first.size() : 0;
      for (uint64_t n = a;; ++n) {
        std::string name;
        name.reserve(prefix.size() + 20 + suffix.size());
        name += prefix;
        appendPadded(name, n, width);
        name += suffix;
        bytes += name.size();
        names.push_back(std::move(name));
        // The end is tested after the name is made: with b at the largest 64-bit value, a loop on
        // n <= b would never stop.
        if (n == b) break;
      }
    }
  }

  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return {std::move(names), orvcore::Error()};
}

}  // namespace hostlist
