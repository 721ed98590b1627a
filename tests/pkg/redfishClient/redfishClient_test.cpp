// The parsers of Redfish documents: values that are absent, null or of the
// wrong kind read as empty or 0; documents that are no JSON object fail.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pkg/redfishClient/redfishClient.h"

namespace {

// Each parser returns an error object that converts to true on failure, so ASSERT_FALSE means the
// document was accepted. The first three documents are valid JSON objects with odd contents and
// must succeed, filling what they can. The loop at the end holds texts that must fail as a whole.
TEST(RedfishClientParseTest, AbsentAndMistypedValuesReadAsZeroOrEmpty) {
  redfishclient::Thermal th;
  ASSERT_FALSE(redfishclient::ParseThermal(R"({"Temperatures":[
      {"Name":"A","ReadingCelsius":null,"Status":{"State":"Enabled"}},
      {"Name":"B","ReadingCelsius":"hot","Status":"Enabled"},
      7,
      {"Id":"C","MemberId":"2","PhysicalContext":"CPU","ReadingCelsius":21.25}],
    "Fans":{"not":"a list"}})",
                                     th));
  // Four list entries give three readings: the bare 7 is no object and is skipped, while the
  // objects A and B stay despite their unusable readings. C therefore sits at index 2, not 3.
  ASSERT_EQ(th.Temperatures.size(), 3u);
  EXPECT_EQ(th.Temperatures[0].State, "Enabled");
  EXPECT_EQ(th.Temperatures[0].ReadingCelsius, 0.0f);
  // B has a plain text as its Status where an object with a State is expected, so the state is
  // empty even though the text itself says "Enabled".
  EXPECT_EQ(th.Temperatures[1].State, "");
  EXPECT_EQ(th.Temperatures[1].ReadingCelsius, 0.0f);
  EXPECT_EQ(th.Temperatures[2].Id, "C");
  EXPECT_EQ(th.Temperatures[2].ReadingCelsius, 21.25f);
  // An object in place of the list counts as an empty list and does not fail the document.
  EXPECT_TRUE(th.Fans.empty());

  redfishclient::Power pw;
  ASSERT_FALSE(redfishclient::ParsePower(R"({"PowerControl":[{"PowerConsumedWatts":344,"PowerMetrics":{"IntervalInMin":1}},
    {"Name":"no metrics"}]})", pw));
  ASSERT_EQ(pw.PowerControls.size(), 2u);
  EXPECT_EQ(pw.PowerControls[0].PowerConsumedWatts, 344.0f);
  // The interval is nested under PowerMetrics in the document but lands in the same flat entry as
  // the consumed watts.
  EXPECT_EQ(pw.PowerControls[0].IntervalInMin, 1.0f);
  EXPECT_EQ(pw.PowerControls[1].AverageConsumedWatts, 0.0f);

  std::vector<std::string> members;
  ASSERT_FALSE(redfishclient::ParseMembers(R"({"Members":[{"@odata.id":"/a"},{"x":1},"/b",{"@odata.id":"/c"}]})", members));
  // {"x":1} lacks "@odata.id" and "/b" is a text instead of an object. Both are passed over, and
  // the remaining links keep their order.
  EXPECT_EQ(members, (std::vector<std::string>{"/a", "/c"}));

  // "[1,2]" and "null" are well-formed JSON, so a syntax check alone would let them through; the
  // top level has to be an object.
  for (const char* bad : {"", "[1,2]", "{\"Temperatures\": [", "null"}) {
    redfishclient::Thermal t;
    EXPECT_TRUE(redfishclient::ParseThermal(bad, t)) << bad;
  }
}

// A hostile answer costs bounded memory: deep nesting and a flood of values
// are refused before the parse, a number beyond any range spoils only its
// own reading.
TEST(RedfishClientParseTest, HostileDocumentsAreBoundedAndOneHugeNumberSpoilsOnlyItsReading) {
  // This result is reused by the later parses. None of the documents before the last one holds
  // Temperatures, so the count of five further down comes from that document alone.
  redfishclient::Thermal th;
  // The unclosed brackets are broken JSON as well, so the exact message shows that the depth check
  // answered before the parser could report a syntax error.
  EXPECT_EQ(redfishclient::ParseThermal(std::string(100000, '['), th).message(), "answer nested deeper than 32 levels");
  // The object is one level and the 30 lists inside it make 31, just within the limit of 32.
  std::string deepOk = "{\"a\":" + std::string(30, '[') + std::string(30, ']') + "}";
  EXPECT_FALSE(redfishclient::ParseThermal(deepOk, th));
  std::string flood = "{\"Members\":[";
  // 30000 values here and the closing one make 30001, above the 20000 allowed, at a nesting depth
  // of only two.
  for (int i = 0; i < 30000; ++i) flood += "1,";
  flood += "1]}";
  std::vector<std::string> members;
  EXPECT_EQ(redfishclient::ParseMembers(flood, members).message(), "answer holds more than 20000 values");
  // Brackets and commas inside texts are no structure.
  EXPECT_FALSE(redfishclient::ParseThermal("{\"Name\":\"" + std::string(5000, '[') + std::string(30000, ',') + "\\\"\"}", th));

  // 400 nines are about 1e400, beyond the largest double of about 1.8e308, as is 1e999. 1e300
  // still fits a double but not a float, which ends near 3.4e38, so the narrowing has to be
  // covered too.
  const std::string huge(400, '9');
  ASSERT_FALSE(redfishclient::ParseThermal(R"({"Temperatures":[{"Name":"A","ReadingCelsius":)" + huge +
                                         R"(},{"Name":"B","ReadingCelsius":1e999},{"Name":"C","ReadingCelsius":1e300},
                                         {"Name":"D","ReadingCelsius":-)" + huge + R"(.5e3},{"Name":"E","ReadingCelsius":22.5}]})",
                                     th));
  ASSERT_EQ(th.Temperatures.size(), 5u);
  // An out-of-range number becomes NaN, unlike a missing one, which reads as 0. NaN never equals
  // itself, so only isnan can test for it.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(th.Temperatures[i].ReadingCelsius)) << i;
  EXPECT_EQ(th.Temperatures[4].ReadingCelsius, 22.5f);
}

}  // namespace

// Which addresses a service hands out are on that service, and where they
// then go: always onto the connection's own origin.
TEST(RedfishClientServiceURLTest, AbsoluteAddressesNamingTheServiceAreRewrittenOntoIt) {
  struct Case {
    std::string origin, peer, address, want;  // want empty: refused
  } cases[] = {
      {"https://bmc1", "", "/redfish/v1/Sessions/1", "https://bmc1/redfish/v1/Sessions/1"},
      {"https://bmc1", "", "https://bmc1/redfish/v1/Sessions/1", "https://bmc1/redfish/v1/Sessions/1"},
      {"https://bmc1", "", "https://bmc1:443/redfish/v1/Sessions/1", "https://bmc1/redfish/v1/Sessions/1"},
      {"https://bmc1:443", "", "https://bmc1/redfish/v1/Sessions/1", "https://bmc1:443/redfish/v1/Sessions/1"},
      {"http://bmc1", "", "http://bmc1:80/x", "http://bmc1/x"},
      {"https://bmc1", "", "HTTPS://BMC1/redfish/v1/Sessions/1", "https://bmc1/redfish/v1/Sessions/1"},
      {"https://BMC1.example", "", "https://bmc1.EXAMPLE/x", "https://BMC1.example/x"},
      {"https://bmc1", "10.1.2.3", "https://10.1.2.3/redfish/v1/Sessions/1", "https://bmc1/redfish/v1/Sessions/1"},
      {"https://bmc1:8443", "10.1.2.3", "https://10.1.2.3:8443/s", "https://bmc1:8443/s"},
      {"https://[fe80::1]", "fe80::1", "https://[FE80::1]:443/s", "https://[fe80::1]/s"},
      {"https://bmc1", "fe80::1", "https://[fe80::1]/s", "https://bmc1/s"},
      {"https://bmc1", "", "https://bmc1", "https://bmc1/"},
      {"https://bmc1", "", "https://bmc1?x", "https://bmc1/?x"},
      // Another host, port or scheme, a user part, or no address at all.
      {"https://bmc1", "10.1.2.3", "https://10.1.2.4/s", ""},
      {"https://bmc1", "", "https://10.1.2.3/s", ""},
      {"https://bmc1", "", "https://bmc1:8443/s", ""},
      {"https://bmc1", "", "http://bmc1/s", ""},
      {"https://bmc1", "", "https://bmc1.evil/s", ""},
      {"https://bmc1", "", "https://bmc1@evil/s", ""},
      {"https://bmc1", "", "https://evil@bmc1/s", ""},
      {"https://bmc1", "", "//bmc1/s", ""},
      {"https://bmc1", "", "https://bmc1:0/s", ""},
      {"https://bmc1", "", "https://bmc1:99999/s", ""},
      {"https://bmc1", "", "https://bmc1:44x/s", ""},
      {"https://bmc1", "", "ftp://bmc1/s", ""},
      {"https://bmc1", "", "", ""},
  };
  for (const Case& k : cases) {
    std::string out;
    orvcore::Error err = redfishclient::ServiceURL(k.origin, k.peer, k.address, out);
    // A refusal must quote the address as it was received. The inner check keeps a wrongly
    // accepted address from also being reported for its message.
    if (k.want.empty()) {
      EXPECT_TRUE(err) << k.origin << " " << k.address << " -> " << out;
      if (err) {
        EXPECT_EQ(err.message(), "resource address outside the service: " + k.address);
      }
    } else {
      EXPECT_FALSE(err) << k.origin << " " << k.address << ": " << err.message();
      EXPECT_EQ(out, k.want) << k.origin << " " << k.address;
    }
  }
}
