// The encoders' number forms and name escaping take word-at-a-time and
// table shortcuts; these tests hold them to the plain forms they replace.
#include "pkg/lineprotocol/encoderFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pkg/lineprotocol/escape.h"
#include "pkg/orvCore/textform.h"

namespace {

using lineprotocol::detail::Context;

std::string writeFloat(double v) {
  char buf[lineprotocol::detail::kFloatRoom];
  return std::string(buf, lineprotocol::detail::WriteFloat(buf, v));
}

TEST(WriteFloat, MatchesTheGeneralTextForm) {
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 42.125, 1e5, 999999.0, 999999.5, 1e6, 1e-4, 1e-5,
                                0.00012345, 123456.7, 1234567.0, 1e21, 1e22, 1e100, 1e-100, 0.1 + 0.2,
                                std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                                9007199254740993.0, 123e300, 5e-324};
  for (int e = -30; e <= 30; ++e) values.push_back(std::pow(10.0, e));
  for (int i = 0; i < 2000; ++i) values.push_back(i / 1000.0);
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
  }
  // Around the shortcuts for whole numbers and millionths: their edges, and
  // values just off them.
  std::uniform_int_distribution<uint64_t> counts(1, 1000000000000000ULL);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t c = counts(rng) >> (rng() % 50);
    for (double v : {static_cast<double>(c), static_cast<double>(c) / 1e6, static_cast<double>(c) / 1e3}) {
      values.insert(values.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, 1e300), -v});
    }
  }
  values.insert(values.end(), {999999999.999999, 1e9, 1e15, 1e15 - 1, 1e15 + 2, 9007199254740992.0, 0.0000005,
                               0.0000004999, 0.0000015, 0.4375, 1e15 / 1e6 - 1e-6});
  std::uniform_real_distribution<double> gauges(-1e7, 1e7);
  for (int i = 0; i < 20000; ++i) values.push_back(gauges(rng));
  for (double v : values) ASSERT_EQ(writeFloat(v), orvcore::FormatFloat64(v)) << "bits of " << v;
}

TEST(WriteInt, MatchesToString) {
  std::vector<int64_t> values = {0, 1, -1, 9, 10, 99, 100, 1700000000123456789LL, std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min()};
  int64_t p = 1;
  for (int i = 0; i < 18; ++i, p *= 10) values.insert(values.end(), {p - 1, p, p + 1, -p});
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<int64_t>(rng()) >> (rng() % 64));
  char buf[lineprotocol::detail::kIntRoom];
  for (int64_t v : values) {
    ASSERT_EQ(std::string(buf, lineprotocol::detail::WriteInt(buf, v)), std::to_string(v));
    const uint64_t u = static_cast<uint64_t>(v);
    ASSERT_EQ(std::string(buf, lineprotocol::detail::WriteUint(buf, u)), std::to_string(u));
  }
}

// The byte-by-byte rules, written out plainly; nullopt-like "!" marks a
// text that cannot be carried. Only ASCII and well-formed two-byte UTF-8
// are fed to it.
std::string reference(const std::string& s, Context ctx) {
  if (s.empty() || s.back() == '\\' || (ctx == Context::Measurement && s[0] == '#')) return "!";
  auto special = [&](char c) { return c == ',' || c == ' ' || (ctx == Context::Key && c == '='); };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return "!";
    if (special(s[i])) out += '\\';
    if (s[i] == '\\' && (special(s[i + 1]) || s[i + 1] == '\\')) out += '\\';
    out += s[i];
  }
  return out;
}

std::string escape(std::string_view s, Context ctx) {
  std::string room(2 * s.size() + 8, '\xee');
  char* end = lineprotocol::detail::EscapeName(room.data(), s, ctx);
  if (!end) return "!";
  for (const char* q = room.data() + 2 * s.size(); q < room.data() + room.size(); ++q) {
    if (*q != '\xee') return "wrote past its room";
  }
  return std::string(room.data(), end);
}

// Every length up to a few words, every awkward byte at every position, and
// neighbours outside the text that would need escaping, so that a read or
// a test outside the text shows.
TEST(EscapeName, AgreesWithTheByteRules) {
  const std::vector<std::string> awkward = {",", " ", "=", "\\", "\\\\", "\t", "\n", "\x7f", "\x1f", "\"", "#",
                                            "!", "~", "\xc3\xa9", "\xc2\x85", "\xff", "\x80"};
  for (Context ctx : {Context::Measurement, Context::Key}) {
    for (size_t n = 1; n <= 33; ++n) {
      const std::string plain(n, 'a');
      const std::string framed = "=,\\" + plain + "\\ =";
      EXPECT_EQ(escape(std::string_view(framed).substr(3, n), ctx), plain) << n;
      for (size_t pos = 0; pos < n; ++pos) {
        for (const std::string& a : awkward) {
          std::string s = plain;
          s.replace(pos, std::min(a.size(), n - pos), a.substr(0, n - pos));
          const std::string f = ",=" + s + "= ,";
          const std::string_view text = std::string_view(f).substr(2, s.size());
          const bool nonAscii = s.find_first_of("\x80\xc2\xc3\xff") != std::string::npos;
          const std::string got = escape(text, ctx);
          if (!nonAscii) {
            ASSERT_EQ(got, reference(s, ctx)) << "length " << n << " at " << pos << ": " << orvcore::Quote(s);
          } else {
            // Only a whole, valid, non-control UTF-8 sequence is carried, unchanged.
            const bool valid = s.find("\xc3\xa9") != std::string::npos;
            ASSERT_EQ(got, valid ? s : "!") << "length " << n << " at " << pos << ": " << orvcore::Quote(s);
          }
        }
      }
    }
  }
}

}  // namespace
