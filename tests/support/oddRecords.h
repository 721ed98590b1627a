#pragma once
// Records with names, tags and fields that line protocol makes hard to
// carry, and the tags a reader must get back from each: shared by the tests
// that write them through the stdout sink and read them back, with the
// project's decoder and with a real line protocol server.

#include <string>
#include <utility>
#include <vector>

#include "pkg/orvMetric/orvMetric.h"

namespace testsupport {

struct OddRecord {
  const char* what;
  std::string name;
  orvmetric::TagMap tags;
  orvmetric::FieldMap fields;  // every record has the integer field "value"
  // The tags read back, in line order; tags that line protocol cannot carry
  // are left out.
  std::vector<std::pair<std::string, std::string>> readBack;
  bool writable = true;  // false: the record cannot be written at all
  orvmetric::MetaMap meta;  // "unit" is written as a tag
};

// Names start with prefix, so that a server's series of one run can be
// told apart. Field values that two encoders write alike (integers, texts,
// booleans): floats and unsigned integers have forms of their own per
// encoder.
inline std::vector<OddRecord> OddRecords(const std::string& prefix) {
  using orvmetric::Value;
  auto v = [](int64_t i) { return orvmetric::FieldMap{{"value", Value(i)}}; };
  return {
      {"backslash inside", prefix + "bs", {{"host", "n1"}, {"path", "C:\\dir\\x"}}, v(1),
       {{"host", "n1"}, {"path", "C:\\dir\\x"}}},
      {"escaped blank", prefix + "esc", {{"k", "a\\ b"}, {"k2", "a\\,b\\=c"}}, v(2),
       {{"k", "a\\ b"}, {"k2", "a\\,b\\=c"}}},
      {"trailing backslash left out", prefix + "tail", {{"a", "end\\"}, {"b", "kept"}, {"c\\", "x"}}, v(3),
       {{"b", "kept"}}},
      {"comma, blank, equals in names", prefix + "sp ace,c=o", {{"k ,=", "v ,=x"}},
       {{"value", Value(int64_t{4})}, {"f ,=", Value(int64_t{40})}}, {{"k ,=", "v ,=x"}}},
      {"quotes and backslashes in texts", prefix + "text", {{"q", "say \"hi\""}},
       {{"value", Value(int64_t{5})}, {"s", Value(std::string("say \"hi\" \\o/ \\"))}, {"b", Value(true)}},
       {{"q", "say \"hi\""}}},
      {"NUL byte left out of tags, kept in texts", prefix + "nul",
       {{"a", std::string("x\0y", 3)}, {"b", "ok"}, {std::string("k\0", 2), "v"}},
       {{"value", Value(int64_t{6})}, {"s", Value(std::string("a\0b", 3))}, {std::string("f\0", 2), Value(int64_t{1})}},
       {{"b", "ok"}}},
      {"invalid UTF-8 left out", prefix + "utf", {{"a", "caf\xe9"}, {"b", "caf\xc3\xa9"}, {"c\xff", "v"}}, v(7),
       {{"b", "caf\xc3\xa9"}}},
      {"tab and newline left out", prefix + "ctl", {{"a", "x\ty"}, {"b", "x\ny"}, {"c", "ok"}}, v(8),
       {{"c", "ok"}}},
      {"empty tag value left out", prefix + "empty", {{"a", ""}, {"b", "ok"}}, v(9), {{"b", "ok"}}},
      {"no tags", prefix + "notags", {}, v(10), {}},
      {"only tags that are left out", prefix + "alloff", {{"a", "x\ny"}, {"b", ""}}, v(11), {}},
      {"meta value as tag, escaped; an empty one left out", prefix + "meta", {{"a", "1"}, {"unit", "B"}}, v(14),
       {{"a", "1"}, {"unit", "k\\ B,s"}}, true, {{"unit", "k\\ B,s"}}},
      {"empty meta value replaces a tag and is left out", prefix + "meta2", {{"unit", "B"}}, v(15), {}, true,
       {{"unit", ""}}},
      {"name beginning with #", "#" + prefix + "hash", {{"a", "b"}}, v(12), {}, false},
      {"name holding a NUL byte", prefix + std::string("n\0ul", 4), {}, v(13), {}, false},
  };
}

}  // namespace testsupport
