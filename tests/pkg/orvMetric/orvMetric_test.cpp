#include "pkg/orvMetric/orvMetric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <tuple>
#include <utility>

#include "pkg/lineprotocol/recordLine.h"

using namespace orvmetric;

namespace {
const orv::Time kT = orv::FromUnixNano(1700000000123456789);
}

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
  EXPECT_EQ(KindOf(*m->FindField("later")), ValueKind::Int32);
}

TEST(New, CopiesTheMaps) {
  TagMap tags{{"type", "node"}};
  auto [m, err] = New("m", tags, {}, {{"value", Value(1.0)}}, kT);
  tags.set("extra", "x");
  EXPECT_FALSE(m->HasTag("extra"));
  m->Tags().set("extra", "y");
  EXPECT_EQ(m->GetTag("extra"), std::make_pair(std::string("y"), true));
  EXPECT_EQ(m->GetTag("missing"), std::make_pair(std::string(), false));
}

// Records built with one shared meta map read it without a copy; a change
// of one record's meta is its own and reaches neither the map nor the
// other records.
TEST(NewWithSharedMeta, SharesUntilARecordChangesItsMeta) {
  auto meta = std::make_shared<const MetaMap>(MetaMap{{"source", "HttpReceiver(in)"}, {"unit", "B"}});
  FieldMap fields{{"value", Value(int32_t{5})}};
  auto [a, errA] = NewWithSharedMeta("m", TagMap{{"host", "n1"}}, meta, FieldMap(fields), kT);
  auto [b, errB] = NewWithSharedMeta("m", TagMap{{"host", "n2"}}, meta, fields, kT);
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  EXPECT_EQ(&std::as_const(*a).Meta(), meta.get());
  EXPECT_EQ(std::get<int64_t>(*b->FindField("value")), 5);  // converted as by New
  MetaAsTags unitAsTag{{"unit", true}};
  EXPECT_EQ(lineprotocol::ToLineProtocol(*a, unitAsTag), "m,host=n1,unit=B value=5i 1700000000123456789\n");
  EXPECT_EQ(a->String(), "Name: m, Tags: map[host:n1], Meta: map[source:HttpReceiver(in) unit:B], fields: "
                         "map[value:5], Timestamp: 1700000000123456789");

  a->RemoveMeta("absent");  // nothing to change: still shared
  EXPECT_EQ(&std::as_const(*a).Meta(), meta.get());
  a->AddMeta("unit", "KB");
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
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(*a, m);
  EXPECT_EQ(a.use_count(), 0);  // copies and records count nothing
  auto c = InternedMeta(MetaMap{{"source", "HttpReceiver(other)"}});
  EXPECT_NE(c.get(), a.get());
  auto [r, err] = NewWithSharedMeta("m", TagMap{}, a, FieldMap{{"value", Value(1.0)}}, kT);
  EXPECT_EQ(r->FindMeta("source") ? *r->FindMeta("source") : "", "HttpReceiver(interned)");
  // Past the bound, ordinary counted copies: the registry does not grow.
  std::shared_ptr<const MetaMap> last;
  for (int i = 0; i < 100; ++i) last = InternedMeta(MetaMap{{"n", std::to_string(i)}});
  EXPECT_EQ(last.use_count(), 1);
  EXPECT_EQ(*last, (MetaMap{{"n", "99"}}));
}

TEST(ToLineProtocol, Forms) {
  struct Case {
    const char* what;
    std::string name;
    TagMap tags;
    MetaMap meta;
    FieldMap fields;
    orv::Time t;
    MetaAsTags mat;
    std::string line;
  } cases[] = {
      {"typical", "cpu_load", {{"type", "node"}, {"hostname", "node01"}}, {}, {{"value", Value(0.5)}}, kT, {},
       "cpu_load,hostname=node01,type=node value=0.5 1700000000123456789\n"},
      {"no tags, no comma", "m", {}, {}, {{"value", Value(int64_t{-4})}}, kT, {},
       "m value=-4i 1700000000123456789\n"},
      {"no time stamp", "m", {{"a", "b"}}, {}, {{"value", Value(uint64_t{3})}}, orv::Time{}, {}, "m,a=b value=3u\n"},
      {"escapes", "a b,c", {{"k=1", "v 2,x"}}, {}, {{"f x", Value(std::string("say \"hi\" \\o/"))}}, orv::Time{}, {},
       "a\\ b\\,c,k\\=1=v\\ 2\\,x f\\ x=\"say \\\"hi\\\" \\\\o/\"\n"},
      {"backslashes doubled only where they would read as an escape", "c\\d", {{"k", "a\\ b"}, {"p", "x\\y"}}, {},
       {{"value", Value(true)}}, orv::Time{}, {}, "c\\d,k=a\\\\\\ b,p=x\\y value=true\n"},
      {"tags and fields line protocol cannot carry are left out", "m",
       {{"t", "a\nb"}, {"e", ""}, {"z", "tail\\"}, {"ok", "1"}}, {},
       {{"value", Value(1.0)}, {"bad\x01", Value(2.0)}, {"nan", Value(std::nan(""))}}, orv::Time{}, {},
       "m,ok=1 value=1\n"},
      {"a name line protocol cannot carry: nothing", "m\tn", {}, {}, {{"value", Value(1.0)}}, kT, {}, ""},
      {"no field left: nothing", "m", {{"a", "b"}}, {}, {{"inf", Value(HUGE_VAL)}}, kT, {}, ""},
      {"meta replaces tag in place", "m", {{"a", "1"}, {"unit", "B"}, {"z", "2"}}, {{"unit", "MB"}},
       {{"value", Value(1e6)}}, orv::Time{}, {{"unit", true}}, "m,a=1,unit=MB,z=2 value=1e+06\n"},
      {"meta not named stays out", "m", {{"a", "1"}}, {{"unit", "MB"}}, {{"value", Value(1.0)}}, orv::Time{},
       {{"unit", false}}, "m,a=1 value=1\n"},
      {"meta appended after tags", "m", {{"z", "1"}}, {{"unit", "MB"}}, {{"value", Value(1.0)}}, orv::Time{},
       {{"unit", true}}, "m,z=1,unit=MB value=1\n"},
      {"fields sorted", "m", {}, {}, {{"b", Value(2.0)}, {"a", Value(1.0)}}, orv::Time{}, {}, "m a=1,b=2\n"},
  };
  for (auto& c : cases) {
    auto [m, err] = New(c.name, c.tags, c.meta, c.fields, c.t);
    EXPECT_EQ(lineprotocol::ToLineProtocol(*m, c.mat), c.line) << c.what;
  }
}

// Long lines take another path than short ones: the same forms, appended
// after what the buffer holds, and a failure leaves the buffer as it was.
TEST(AppendLineProtocol, LongLinesAppendAndFailuresLeaveTheBufferAlone) {
  const std::string text(3000, 'x');
  const std::string longName(1500, 'n');
  std::string out = "before\n";
  auto [m, err] = New("m", {{"t", "a b"}}, {}, {{"s", Value(text)}}, kT);
  EXPECT_FALSE(lineprotocol::AppendLineProtocol(*m, out, {}));
  EXPECT_EQ(out, "before\nm,t=a\\ b s=\"" + text + "\" 1700000000123456789\n");
  for (const auto& [name, fields, want] :
       {std::tuple<std::string, FieldMap, std::string>{"#" + longName, {{"v", Value(1.0)}}, "invalid name"},
        {"a\tb", {{"s", Value(text)}}, "invalid name"},
        {longName, {{"nan", Value(std::nan(""))}}, "no serializable fields"},
        {"m", {{"nan", Value(std::nan(""))}}, "no serializable fields"}}) {
    auto [bad, e] = New(name, {}, {}, fields, kT);
    std::string kept = "kept";
    const orv::Error fail = lineprotocol::AppendLineProtocol(*bad, kept, {});
    ASSERT_TRUE(fail);
    EXPECT_EQ(fail.message().substr(0, want.size()), want);
    EXPECT_EQ(kept, "kept");
  }
  auto [big, e2] = New(longName, {}, {}, {{"v", Value(2.5)}}, orv::Time{});
  EXPECT_EQ(lineprotocol::ToLineProtocol(*big, {}), longName + " v=2.5\n");
}

TEST(ToPoint, SortedTagsMetaAndNormalisedValues) {
  auto [m, err] = New("m", {{"b", "2"}, {"a", "1"}}, {{"unit", "MB"}, {"source", "x"}}, {{"value", Value(1.0)}}, kT);
  m->AddField("small", Value(int32_t{5}));
  Point p = m->ToPoint({{"unit", true}, {"a", true}});
  EXPECT_EQ(p.measurement, "m");
  ASSERT_EQ(p.tags.size(), 3u);
  EXPECT_EQ(p.tags[0], (std::pair<std::string, std::string>("a", "1")));  // no meta "a": kept
  EXPECT_EQ(p.tags[1].first, "b");
  EXPECT_EQ(p.tags[2], (std::pair<std::string, std::string>("unit", "MB")));
  ASSERT_EQ(p.fields.size(), 2u);
  EXPECT_EQ(p.fields[0].first, "small");
  EXPECT_EQ(KindOf(p.fields[0].second), ValueKind::Int64);
  EXPECT_EQ(p.time, kT);
}

TEST(String, LogForm) {
  auto [m, err] = New("cpu", {{"type", "node"}, {"a", "b"}}, {}, {{"value", Value(0.5)}}, orv::FromUnixNano(42));
  EXPECT_EQ(m->String(), "Name: cpu, Tags: map[a:b type:node], Meta: map[], fields: map[value:0.5], Timestamp: 42");
}
