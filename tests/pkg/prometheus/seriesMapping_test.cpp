#include "pkg/prometheus/seriesMapping.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using orvmetric::FieldMap;
using orvmetric::FieldValue;
using orvmetric::MetaMap;
using orvmetric::TagMap;

const orvcore::Time kT = orvcore::FromUnixNano(1700000000123456789LL);

orvmetric::OrvMetricPtr rec(std::string name, TagMap tags, MetaMap meta, FieldMap fields, orvcore::Time t = kT) {
  auto [m, err] = orvmetric::New(name, std::move(tags), std::move(meta), std::move(fields), t);
  EXPECT_FALSE(err) << err.message();
  return m;
}

// The record as "name{l="v",...} value @ms" lines, labels in the order
// given, with __name__ where namePos puts it checked separately.
std::vector<std::string> render(const prometheus::MappedRecord& r) {
  std::vector<std::string> out;
  for (const auto& s : r.series) {
    std::string line(s.name);
    line += "{";
    for (size_t i = 0; i < r.labels.size(); ++i) {
      if (i) line += ",";
      line += std::string(r.labels[i].name) + "=\"" + std::string(r.labels[i].value) + "\"";
    }
    line += "} " + fmt::format("{}", s.value) + " @" + std::to_string(s.timestampMs);
    out.push_back(line);
  }
  return out;
}

TEST(SanitizeName, OddNames) {
  struct Case {
    const char* in;
    bool label;
    const char* want;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"cpu_load", false, "cpu_load", false},
      {"ns:rule:rate5m", false, "ns:rule:rate5m", false},
      {"ns:rule", true, "ns_rule", true},  // no colon in label names
      {"mem-used.total", false, "mem_used_total", true},
      {"9lives", false, "_9lives", true},
      {"9lives", true, "_9lives", true},
      {"temp °C", false, "temp___C", true},  // each byte of a multi-byte character
      {"a b/c\\d\"e", false, "a_b_c_d_e", true},
      {"_x", false, "_x", false},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    std::string out = "pre";
    EXPECT_EQ(prometheus::AppendSanitized(c.in, c.label, out), c.changed) << c.in;
    EXPECT_EQ(out, std::string("pre") + c.want) << c.in;
    if (*c.want) {
      EXPECT_TRUE(c.label ? prometheus::IsValidLabelName(c.want) : prometheus::IsValidMetricName(c.want)) << c.want;
    }
  }
  EXPECT_FALSE(prometheus::IsValidMetricName("1a"));
  EXPECT_FALSE(prometheus::IsValidLabelName("a:b"));
  EXPECT_FALSE(prometheus::IsValidMetricName(""));
}

// Names of series: the field "value" gives the record's name alone, others
// join with '_'; base units become a suffix, other units a label.
TEST(SeriesMapper, NamesUnitsAndLabels) {
  struct Case {
    const char* what;
    orvmetric::OrvMetricPtr m;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"value field", rec("cpu_load", {{"hostname", "n1"}}, {}, {{"value", FieldValue(1.5)}}),
       {"cpu_load{hostname=\"n1\"} 1.5 @1700000000123"}},
      {"other fields", rec("mem", {}, {}, {{"used", FieldValue(int64_t(7))}, {"free", FieldValue(uint64_t(3))}}),
       {"mem_free{} 3 @1700000000123", "mem_used{} 7 @1700000000123"}},
      {"odd record and field names", rec("9p.stats", {}, {}, {{"read-ops/s", FieldValue(2.0)}}),
       {"_9p_stats_read_ops_s{} 2 @1700000000123"}},
      {"field starting with a digit is not prefixed inside the name",
       rec("ib", {}, {}, {{"1x_rate", FieldValue(2.0)}}), {"ib_1x_rate{} 2 @1700000000123"}},
      {"base unit as suffix", rec("mem_used", {}, {{"unit", "B"}}, {{"value", FieldValue(1.0)}}),
       {"mem_used_bytes{} 1 @1700000000123"}},
      {"suffix after the field", rec("net", {}, {{"unit", "B/s"}}, {{"rx", FieldValue(1.0)}}),
       {"net_rx_bytes_per_second{} 1 @1700000000123"}},
      {"suffix not doubled", rec("mem_bytes", {}, {{"unit", "B"}}, {{"value", FieldValue(1.0)}}),
       {"mem_bytes{} 1 @1700000000123"}},
      {"prefixed unit as label", rec("mem_used", {{"type", "node"}}, {{"unit", "MB"}}, {{"value", FieldValue(1.0)}}),
       {"mem_used{type=\"node\",unit=\"MB\"} 1 @1700000000123"}},
      {"unit tag wins over the unit meta", rec("m", {{"unit", "GB"}}, {{"unit", "MB"}}, {{"value", FieldValue(1.0)}}),
       {"m{unit=\"GB\"} 1 @1700000000123"}},
      {"bools, ints, floats; texts left out",
       rec("s", {}, {},
           {{"ok", FieldValue(true)},
            {"no", FieldValue(false)},
            {"big", FieldValue(uint64_t(1) << 40)},
            {"neg", FieldValue(int64_t(-5))},
            {"txt", FieldValue(std::string("x"))}}),
       {"s_big{} 1099511627776 @1700000000123", "s_neg{} -5 @1700000000123", "s_no{} 0 @1700000000123",
        "s_ok{} 1 @1700000000123"}},
      {"odd tag names sanitised and sorted",
       rec("m", {{"z", "1"}, {"a.b", "2"}, {"9c", "3"}, {"job:x", "4"}}, {}, {{"value", FieldValue(1.0)}}),
       {"m{_9c=\"3\",a_b=\"2\",job_x=\"4\",z=\"1\"} 1 @1700000000123"}},
      {"empty tag value is no label", rec("m", {{"a", ""}, {"b", "x"}}, {}, {{"value", FieldValue(1.0)}}),
       {"m{b=\"x\"} 1 @1700000000123"}},
      {"tag value not UTF-8 is no label",
       rec("m", {{"a", "caf\xe9"}, {"b", "caf\xc3\xa9"}}, {}, {{"value", FieldValue(1.0)}}),
       {"m{b=\"caf\xc3\xa9\"} 1 @1700000000123"}},
      {"milliseconds cut, not rounded",
       rec("m", {}, {}, {{"value", FieldValue(1.0)}}, orvcore::FromUnixNano(1700000000999999999LL)),
       {"m{} 1 @1700000000999"}},
  };
  for (const auto& c : cases) {
    prometheus::SeriesMapper mapper;
    EXPECT_EQ(render(mapper.Map(*c.m)), c.want) << c.what;
  }
}

TEST(SeriesMapper, RefusedAndClashingNamesAreCounted) {
  prometheus::SeriesMapper mapper;
  // "__" tags are refused; "a-b" and "a.b" meet in "a_b": the first in key
  // order wins ("a-b" < "a.b").
  auto m = rec("m", {{"__name__", "evil"}, {"__x", "y"}, {"a-b", "1"}, {"a.b", "2"}, {"host", "h"}}, {},
               {{"f-1", FieldValue(1.0)}, {"f_1", FieldValue(2.0)}, {"f.1", FieldValue(3.0)},
                {"s", FieldValue(std::string("t"))}});
  EXPECT_EQ(render(mapper.Map(*m)), (std::vector<std::string>{"m_f_1{a_b=\"1\",host=\"h\"} 1 @1700000000123"}));
  const auto& c = mapper.Counts();
  EXPECT_EQ(c.labelsRefused, 2u);
  EXPECT_EQ(c.labelClashes, 1u);
  EXPECT_EQ(c.nameClashes, 2u);
  EXPECT_EQ(c.textFields, 1u);
  EXPECT_EQ(c.renamed, 3u);  // labels a-b, a.b; the kept series f-1

  // A unit suffix that the field name already carries meets the plain field.
  prometheus::SeriesMapper m2;
  auto u = rec("mem", {}, {{"unit", "B"}}, {{"bytes", FieldValue(1.0)}, {"value", FieldValue(2.0)}});
  EXPECT_EQ(render(m2.Map(*u)), (std::vector<std::string>{"mem_bytes{} 1 @1700000000123"}));
  EXPECT_EQ(m2.Counts().nameClashes, 1u);
}

// Meta labels and the sink's extra labels: the record's own labels win,
// extra labels yield without a count; __name__'s place among the labels.
TEST(SeriesMapper, MetaAndExtraLabels) {
  prometheus::MappingOptions o;
  o.metaLabels = {"cluster-name", "missing", "host"};
  o.extraLabels = {{"dc", "west"}, {"host", "extra"}, {"Zone", "z1"}, {"9x", "y"}};
  prometheus::SeriesMapper mapper(o);
  auto m = rec("m", {{"host", "n1"}}, {{"cluster-name", "c1"}, {"host", "meta"}}, {{"value", FieldValue(1.0)}});
  const auto& r = mapper.Map(*m);
  EXPECT_EQ(render(r), (std::vector<std::string>{
                           "m{Zone=\"z1\",_9x=\"y\",cluster_name=\"c1\",dc=\"west\",host=\"n1\"} 1 @1700000000123"}));
  // "Z" and "_9x" sort before "__name__", the lower-case names after it.
  EXPECT_EQ(r.namePos, 2u);
  EXPECT_EQ(mapper.Counts().labelClashes, 1u);  // the meta host; the extra one yields silently
}

TEST(SeriesMapper, SpecialFloatsPassThrough) {
  prometheus::SeriesMapper mapper;
  auto m = rec("m", {}, {}, {{"inf", FieldValue(std::numeric_limits<double>::infinity())}});
  const auto& r = mapper.Map(*m);
  ASSERT_EQ(r.series.size(), 1u);
  EXPECT_TRUE(std::isinf(r.series[0].value));
}

// A mapper that has mapped a record of one shape maps the next ones of that
// shape in the storage it has: the views of the first call stay where they
// were (no reallocation moved them).
TEST(SeriesMapper, StorageIsReused) {
  prometheus::SeriesMapper mapper;
  auto a = rec("node.load", {{"host", "n1"}, {"ty pe", "node"}}, {{"unit", "MB"}},
               {{"one", FieldValue(1.0)}, {"five", FieldValue(5.0)}});
  auto b = rec("node.load", {{"host", "n2"}, {"ty pe", "node"}}, {{"unit", "MB"}},
               {{"one", FieldValue(2.0)}, {"five", FieldValue(6.0)}});
  const auto& r1 = mapper.Map(*a);
  const char* name0 = r1.series[0].name.data();
  const prometheus::Label* labels0 = r1.labels.data();
  const auto& r2 = mapper.Map(*b);
  EXPECT_EQ(r2.series[0].name.data(), name0);
  EXPECT_EQ(r2.labels.data(), labels0);
  EXPECT_EQ(render(r2)[0], "node_load_five{host=\"n2\",ty_pe=\"node\",unit=\"MB\"} 6 @1700000000123");
}

}  // namespace
