// Parse cost of what the IPMI and Redfish receivers read from management
// controllers: one ipmi-sensors output of 200 sensors turned into records,
// and one Redfish chassis thermal document (and a power document) parsed.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "pkg/redfishClient/redfishClient.h"
#include "receivers/ipmiReceiver.h"

namespace {

// 200 lines as ipmi-sensors writes them for one controller: a mix of
// temperatures, fans, voltages, currents, power, discrete sensors and
// sensors without a reading, as a two-socket server reports them.
std::vector<std::string> ipmiOutput() {
  std::vector<std::string> lines;
  const std::string h = "node0815-bmc: ";
  // The loop is bounded by the number of lines, and each pass adds exactly one, so i runs from 0
  // to 199 and i % 8 deals out 25 lines of each kind. A case that added no line would make the
  // loop run on with higher sensor numbers.
  for (int i = 0; lines.size() < 200; ++i) {
    switch (i % 8) {
      // For i = 192 this gives "node0815-bmc: 192,92-CPU192 Temp,Temperature,52.00,degrees
      // C,'OK'": the name prefix wraps at 100 and the reading stays between 40 and 59.
      case 0: lines.push_back(h + fmt::format("{},{:02d}-CPU{} Temp,Temperature,{}.00,degrees C,'OK'", i, i % 100, i, 40 + i % 20)); break;
      case 1: lines.push_back(h + fmt::format("{},FAN{} Tach,Fan,{}.00,RPM,'OK'", i, i, 3000 + i)); break;
      case 2: lines.push_back(h + fmt::format("{},Volt_P{}V,Voltage,12.{:02d},Volts,'OK'", i, i, i % 100)); break;
      case 3: lines.push_back(h + fmt::format("{},PSU{} Current,Current,1.{:02d},Amps,'OK'", i, i, i % 100)); break;
      case 4: lines.push_back(h + fmt::format("{},PS{} Power,Power Supply,{}.00,Watts,'OK'", i, i, 300 + i)); break;
      // Reading and unit are both N/A here and in the default case, so 50 of the 200 lines carry
      // no number.
      case 5: lines.push_back(h + fmt::format("{},PSU{} Status,Power Supply,N/A,N/A,'Presence detected'", i, i)); break;
      case 6: lines.push_back(h + fmt::format("{},DIMM{} Temp,Temperature,{}.00,degrees C,'OK'", i, i, 30 + i % 10)); break;
      default: lines.push_back(h + fmt::format("{},Drive {},Drive Slot,N/A,N/A,'Drive Present'", i, i)); break;
    }
  }
  return lines;
}

void BM_IpmiSensorsOutput200Sensors(benchmark::State& state) {
  receivers::IPMIReceiverClientConfig c;
  // The key has to equal the host prefix that ipmiOutput puts before the colon; change both
  // together.
  c.IPMI2HostMapping = {{"node0815-bmc", "node0815"}};
  receivers::IpmiSensorsParser p("IPMIReceiver(bench)", c);
  const std::vector<std::string> lines = ipmiOutput();
  size_t bytes = 0;
  // The lines are held without their newline, so one byte is added for each to match the size of
  // the real output.
  for (const auto& l : lines) bytes += l.size() + 1;
  size_t records = 0;
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto m = p.Parse(l);
      // Parse may return null for a line, which adds 0; the count is therefore of lines that
      // became a record.
      records += m != nullptr;
      benchmark::DoNotOptimize(m);
    }
  }
  state.counters["records_per_output"] = static_cast<double>(records) / static_cast<double>(state.iterations());
  // Items are input lines, 200 per iteration, whether or not a line gave a record.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_IpmiSensorsOutput200Sensors);

// A chassis thermal resource of a two-socket server: 32 temperatures and 12
// fans with thresholds, in the shape real controllers send.
std::string thermalDocument() {
  std::string t = R"({"@odata.type":"#Thermal.v1_7_0.Thermal","@odata.id":"/redfish/v1/Chassis/1U/Thermal",
    "Id":"Thermal","Name":"Thermal","Temperatures":[)";
  for (int i = 0; i < 32; ++i) {
    // The comma goes before each element but the first, since JSON allows none after the last.
    if (i) t += ',';
    // Doubled braces are fmt's escape for a literal brace, while {0} and {1} are filled in. For i
    // = 5 the member is "5" with a reading of 35.5; the highest reading, 61.5, stays below the
    // lowest upper threshold of 80.
    t += fmt::format(R"({{"@odata.id":"/redfish/v1/Chassis/1U/Thermal#/Temperatures/{0}","MemberId":"{0}",
      "Id":"Temp{0}","Name":"Sensor {0} Temp","SensorNumber":{0},"Status":{{"State":"Enabled","Health":"OK"}},
      "ReadingCelsius":{1}.5,"UpperThresholdNonCritical":80,"UpperThresholdCritical":90,"UpperThresholdFatal":100,
      "MinReadingRangeTemp":0,"MaxReadingRangeTemp":120,"PhysicalContext":"CPU",
      "RelatedItem":[{{"@odata.id":"/redfish/v1/Systems/1/Processors/CPU1"}}]}})",
                     i, 30 + i);
  }
  t += R"(],"Fans":[)";
  for (int i = 0; i < 12; ++i) {
    if (i) t += ',';
    // Fan speeds rise in steps of 100, from 4000 for fan 0 to 5100 for fan 11.
    t += fmt::format(R"({{"@odata.id":"/redfish/v1/Chassis/1U/Thermal#/Fans/{0}","MemberId":"{0}","Id":"Fan{0}",
      "Name":"System Fan {0}","PhysicalContext":"Backplane","Status":{{"State":"Enabled","Health":"OK"}},
      "Reading":{1},"ReadingUnits":"RPM","LowerThresholdFatal":0,"MinReadingRange":0,"MaxReadingRange":20000}})",
                     i, 4000 + 100 * i);
  }
  t += "]}";
  return t;
}

void BM_RedfishChassisThermalDocument(benchmark::State& state) {
  const std::string doc = thermalDocument();
  redfishclient::Thermal th;
  for (auto _ : state) {
    orvcore::Error err = redfishclient::ParseThermal(doc, th);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(th);
  }
  state.counters["entries"] = static_cast<double>(th.Temperatures.size() + th.Fans.size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_RedfishChassisThermalDocument);

void BM_RedfishChassisPowerDocument(benchmark::State& state) {
  const std::string doc = R"({"@odata.type":"#Power.v1_5_0.Power","@odata.id":"/redfish/v1/Chassis/1U/Power",
    "Id":"Power","Name":"Power","PowerControl":[{"@odata.id":"/redfish/v1/Chassis/1U/Power#/PowerControl/0",
    "MemberId":"0","Name":"System Power Control","PowerConsumedWatts":344,"PowerRequestedWatts":800,
    "PowerAvailableWatts":0,"PowerCapacityWatts":800,"PowerAllocatedWatts":800,"PowerMetrics":{"IntervalInMin":30,
    "MinConsumedWatts":271,"MaxConsumedWatts":489,"AverageConsumedWatts":319},"PowerLimit":{"LimitInWatts":500,
    "LimitException":"LogEventOnly","CorrectionInMs":50},"Status":{"State":"Enabled","Health":"OK"}}],
    "Voltages":[{"MemberId":"0","Name":"VRM1 Voltage","ReadingVolts":12,"Status":{"State":"Enabled"}},
    {"MemberId":"1","Name":"VRM2 Voltage","ReadingVolts":5,"Status":{"State":"Enabled"}}],
    "PowerSupplies":[{"MemberId":"0","Name":"Power Supply Bay","PowerSupplyType":"AC","LineInputVoltage":120,
    "PowerCapacityWatts":800,"LastPowerOutputWatts":325,"Status":{"State":"Enabled","Health":"OK"}}]})";
  redfishclient::Power pw;
  for (auto _ : state) {
    orvcore::Error err = redfishclient::ParsePower(doc, pw);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(pw);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_RedfishChassisPowerDocument);

}  // namespace
