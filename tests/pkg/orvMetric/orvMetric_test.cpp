/*
 * Exercises metric records from construction to output. New copies its maps and widens field
 * values, NewWithSharedMeta lets several records read one meta map until one of them changes it,
 * and InternedMeta hands out one common map for equal contents. The same records are then rendered
 * as a Point, as a protocol line and in the log form, where keys come out sorted whatever order
 * they were given in.
 */
#include "pkg/orvMetric/orvMetric.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "pkg/lineprotocol/recordLine.h"

using namespace orvmetric;

namespace {
// An odd number of nanoseconds above 2^53, which a double cannot hold exactly, so a detour through
// floating point would show.
const orvcore::Time kT = orvcore::FromUnixNano(1700000000123456789);
}

// New reduces the numeric kinds to three: floats become double, signed integers int64_t and
// unsigned ones uint64_t. Texts and booleans pass unchanged.
TEST(New, ConvertsFieldKindsAndAlwaysSucceeds) {
  FieldMap in{{"f32", Value(1.5f)},
              {"i8", Value(int8_t{-3})},
              {"u16", Value(uint16_t{7})},
              {"i32", Value(int32_t{-9})},
              {"plain", FieldValue(PlainInt{11})},
              {"pu", FieldValue(PlainUint{12})},
              {"s", Value(std::string("x"))},
              {"b", Value(true)},
              {"none", FieldValue()}};
  auto [m, err] = New("m", {}, {}, in, kT);
  EXPECT_FALSE(err);
  const auto& f = m->Fields();
  // std::get throws when the variant holds another alternative, so these lines check the stored
  // kind along with the value.
  EXPECT_EQ(std::get<double>(*f.find("f32")), 1.5);
  EXPECT_EQ(std::get<int64_t>(*f.find("i8")), -3);
  EXPECT_EQ(std::get<uint64_t>(*f.find("u16")), 7u);
  EXPECT_EQ(std::get<int64_t>(*f.find("i32")), -9);
  EXPECT_EQ(std::get<int64_t>(*f.find("plain")), 11);
  EXPECT_EQ(std::get<uint64_t>(*f.find("pu")), 12u);
  EXPECT_EQ(std::get<std::string>(*f.find("s")), "x");
  EXPECT_EQ(std::get<bool>(*f.find("b")), true);
  EXPECT_FALSE(m->HasField("none"));  // a value that is no value is dropped
  // AddField stores as given.
  m->AddField("later", Value(int32_t{4}));
  // No widening happens here, so a record can hold narrow kinds after construction; ToPoint still
  // has to normalise them.
  EXPECT_EQ(KindOf(*m->FindField("later")), ValueKind::Int32);
}

TEST(New, CopiesTheMaps) {
  TagMap tags{{"type", "node"}};
  auto [m, err] = New("m", tags, {}, {{"value", Value(1.0)}}, kT);
  // Changed after construction to show that the record has its own copy of the map.
  tags.set("extra", "x");
  EXPECT_FALSE(m->HasTag("extra"));
  m->Tags().set("extra", "y");
  // The second part tells a missing tag from one with an empty value.
  EXPECT_EQ(m->GetTag("extra"), std::make_pair(std::string("y"), true));
  EXPECT_EQ(m->GetTag("missing"), std::make_pair(std::string(), false));
}

// Records built with one shared meta map read it without a copy; a change
// of one record's meta is its own and reaches neither the map nor the
// other records.
TEST(NewWithSharedMeta, SharesUntilARecordChangesItsMeta) {
  auto meta = std::make_shared<const MetaMap>(MetaMap{{"source", "HttpReceiver(in)"}, {"unit", "B"}});
  FieldMap fields{{"value", Value(int32_t{5})}};
  // This call passes a temporary field map and the next one a named map, so both ways of handing
  // over fields are covered.
  auto [a, errA] = NewWithSharedMeta("m", TagMap{{"host", "n1"}}, meta, FieldMap(fields), kT);
  auto [b, errB] = NewWithSharedMeta("m", TagMap{{"host", "n2"}}, meta, fields, kT);
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  // std::as_const picks the reading Meta(). The non-const one is the way to change meta and would
  // give the record its own copy, so the addresses would no longer match.
  EXPECT_EQ(&std::as_const(*a).Meta(), meta.get());
  EXPECT_EQ(std::get<int64_t>(*b->FindField("value")), 5);  // converted as by New
  MetaAsTags unitAsTag{{"unit", true}};
  // Only meta keys listed in unitAsTag become tags: "unit" joins the line, "source" stays out.
  EXPECT_EQ(lineprotocol::RecordLine(*a, unitAsTag), "m,host=n1,unit=B value=5i 1700000000123456789\n");
  EXPECT_EQ(a->String(), "Name: m, Tags: map[host:n1], Meta: map[source:HttpReceiver(in) unit:B], fields: "
                         "map[value:5], Timestamp: 1700000000123456789");

  a->RemoveMeta("absent");  // nothing to change: still shared
  EXPECT_EQ(&std::as_const(*a).Meta(), meta.get());
  a->AddMeta("unit", "KB");
  // Asking for the writable map separates the record from the shared one before erase runs, which
  // is why "source" survives in a and in the original.
  b->Meta().erase("source");
  EXPECT_EQ(a->GetMeta("unit"), std::make_pair(std::string("KB"), true));
  EXPECT_EQ(a->GetMeta("source"), std::make_pair(std::string("HttpReceiver(in)"), true));
  EXPECT_FALSE(b->HasMeta("source"));
  EXPECT_EQ(b->GetMeta("unit"), std::make_pair(std::string("B"), true));
  EXPECT_EQ(*meta, (MetaMap{{"source", "HttpReceiver(in)"}, {"unit", "B"}}));

  // A null map is no meta; ShareMeta replaces what the record had.
  auto [c, errC] = NewWithSharedMeta("m", TagMap{}, nullptr, fields, kT);
  EXPECT_TRUE(std::as_const(*c).Meta().empty());
  c->AddMeta("k", "v");
  c->ShareMeta(meta);
  EXPECT_FALSE(c->HasMeta("k"));
  EXPECT_TRUE(c->HasMeta("unit"));
}

TEST(InternedMeta, OneUncountedCopyPerDistinctMap) {
  MetaMap m{{"source", "HttpReceiver(interned)"}};
  auto a = InternedMeta(m);
  auto b = InternedMeta(MetaMap{{"source", "HttpReceiver(interned)"}});
  ASSERT_TRUE(a);
  // Equal contents from two separate maps must give the same address, not just equal maps.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(*a, m);
  // The pointer is set but has no control block, so copying it touches no counter. It also keeps
  // nothing alive: the registry's map must outlast its users.
  EXPECT_EQ(a.use_count(), 0);  // copies and records count nothing
  auto c = InternedMeta(MetaMap{{"source", "HttpReceiver(other)"}});
  EXPECT_NE(c.get(), a.get());
  auto [r, err] = NewWithSharedMeta("m", TagMap{}, a, FieldMap{{"value", Value(1.0)}}, kT);
  EXPECT_EQ(r->FindMeta("source") ? *r->FindMeta("source") : "", "HttpReceiver(interned)");
  // Past the bound, ordinary counted copies: the registry does not grow.
  std::shared_ptr<const MetaMap> last;
  // 100 distinct maps push the registry past its bound. This has to come after the checks above,
  // which need maps that are still interned.
  for (int i = 0; i < 100; ++i) last = InternedMeta(MetaMap{{"n", std::to_string(i)}});
  // A counted copy whose sole owner is last; the maps of earlier rounds are released as it is
  // reassigned.
  EXPECT_EQ(last.use_count(), 1);
  EXPECT_EQ(*last, (MetaMap{{"n", "99"}}));
}

TEST(ToPoint, SortedTagsMetaAndNormalisedValues) {
  auto [m, err] = New("m", {{"b", "2"}, {"a", "1"}}, {{"unit", "MB"}, {"source", "x"}}, {{"value", Value(1.0)}}, kT);
  m->AddField("small", Value(int32_t{5}));
  // "source" is not asked for and is left out, so the two tags plus "unit" make three.
  Point p = m->ToPoint({{"unit", true}, {"a", true}});
  EXPECT_EQ(p.measurement, "m");
  ASSERT_EQ(p.tags.size(), 3u);
  EXPECT_EQ(p.tags[0], (std::pair<std::string, std::string>("a", "1")));  // no meta "a": kept
  EXPECT_EQ(p.tags[1].first, "b");
  EXPECT_EQ(p.tags[2], (std::pair<std::string, std::string>("unit", "MB")));
  ASSERT_EQ(p.fields.size(), 2u);
  EXPECT_EQ(p.fields[0].first, "small");
  // AddField stored an Int32; the conversion to Int64 takes place in ToPoint.
  EXPECT_EQ(KindOf(p.fields[0].second), ValueKind::Int64);
  EXPECT_EQ(p.time, kT);
}

TEST(String, LogForm) {
  auto [m, err] = New("cpu", {{"type", "node"}, {"a", "b"}}, {}, {{"value", Value(0.5)}}, orvcore::FromUnixNano(42));
  // The time is printed in nanoseconds, and an empty map still appears as "map[]".
  EXPECT_EQ(m->String(), "Name: cpu, Tags: map[a:b type:node], Meta: map[], fields: map[value:0.5], Timestamp: 42");
}
