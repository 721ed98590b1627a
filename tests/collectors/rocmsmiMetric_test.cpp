/*
 * Runs the ROCm SMI collector against the fake library and compares its records, log entries and
 * library calls with fixed expectations. Each test builds a fixture that loads the fake first,
 * then captures the log, then holds the collector; controls are set on the fake before the Init or
 * Read they should affect. The expected records of a device come from one helper, which adds fixed
 * offsets to a base per device. The library's state is shared by the whole process, so the fixture
 * closes the collector and shuts the library down at the end of each test.
 */
#include "collectors/rocmsmiMetric.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collectors/rocmFake.h"
#include "support/harness.h"

namespace {

using Names = std::vector<std::string>;
using harness::Meta;
using harness::Tag;

// Member order matters: the fake is loaded and reset before the collector exists, and members are
// destroyed in reverse, so the fake outlives both the log capture and the collector.
struct Rocm {
  explicit Rocm(const std::string& rel = "librocm_smi64.so.5.0.50100") : fake(rel) {}
  ~Rocm() {
    c.Close();
    rocm_smi::Shutdown();  // in case a test left the library loaded
  }
  // Uses a fresh queue for each call, so the result holds the records of this one Read only.
  std::vector<orvmetric::OrvMetricPtr> read() {
    auto q = harness::Queue();
    c.Read(orvcore::Duration(0), q);
    return harness::Drain(q);
  }
  gputest::FakeRocm fake;
  harness::LogCapture log{true};
  collectors::RocmSmiCollector c;
};

// "name value kind unit stype-id" of the records of one device.
Names briefs(const std::vector<orvmetric::OrvMetricPtr>& all, const std::string& typeId) {
  // Keeps the order in which the records were sent, so comparing with device() checks the sequence
  // as well as the values.
  Names v;
  for (const auto& m : all)
    if (Tag(m, "type-id") == typeId) {
      std::string s = gputest::Brief(m);
      // Only records with an stype tag get the suffix, for example "rocm_temp_hbm 60 u -
      // device=0".
      if (m->HasTag("stype")) s += fmt::format(" {}={}", Tag(m, "stype"), Tag(m, "stype-id"));
      v.push_back(s);
    }
  return v;
}

// Builds the 21 expected records of one device, 17 plain ones and four for HBM. Each value is b
// plus an offset, so rocm_gfx_util is 1 for base 0 and 1001 for base 1000. The last HBM value is
// passed in separately because it does not follow that rule on both devices.
Names device(int b, uint16_t lastHbm) {
  auto n = [&](const char* name, int v) { return std::string(name) + " " + std::to_string(b + v) + " u -"; };
  return {n("rocm_gfx_util", 1),      n("rocm_umc_util", 2),      n("rocm_mm_util", 3),
          n("rocm_avg_power", 250),   n("rocm_temp_mem", 42),     n("rocm_temp_hotspot", 41),
          n("rocm_temp_edge", 40),    n("rocm_temp_vrgfx", 43),   n("rocm_temp_vrsoc", 44),
          n("rocm_temp_vrmem", 45),   n("rocm_gfx_clock", 1700),  n("rocm_soc_clock", 1000),
          n("rocm_u_clock", 1200),    n("rocm_v0_clock", 500),    n("rocm_v1_clock", 510),
          n("rocm_d0_clock", 600),    n("rocm_d1_clock", 610),    n("rocm_temp_hbm", 60) + " device=0",
          n("rocm_temp_hbm", 61) + " device=1", n("rocm_temp_hbm", 62) + " device=2",
          "rocm_temp_hbm " + std::to_string(lastHbm) + " u - device=3"};
}

// Every metric of the table, raw, as an unsigned integer without unit; one
// time stamp per Read.
TEST(RocmSmiCollector, EveryMetricOfTwoGpus) {
  Rocm f;
  ASSERT_FALSE(f.c.Init("{}"));
  EXPECT_EQ(f.c.Name(), "RocmSmiCollector");
  EXPECT_FALSE(f.c.Parallel());
  auto all = f.read();
  // 65535 is the largest uint16_t, and it is expected to arrive unchanged like any other reading.
  EXPECT_EQ(briefs(all, "0"), device(0, 65535));
  EXPECT_EQ(briefs(all, "1"), device(1000, 1063));
  // Two devices with 21 records each. An ASSERT, because the loop below uses all[0].
  ASSERT_EQ(all.size(), 42u);
  for (const auto& m : all) {
    EXPECT_EQ(Tag(m, "type"), "accelerator");
    EXPECT_EQ(orvmetric::MapString(m->Meta()), "map[group:AMD source:RocmSmiCollector]");
    EXPECT_EQ(m->Time(), all[0]->Time());
  }
  EXPECT_TRUE(f.log.Entries().error.empty());
  f.c.Close();
  EXPECT_FALSE(f.c.Initialized());
  EXPECT_EQ(f.fake.initialized(), 0);
  // Reading after Close must give no records and must not need the library, which is already shut
  // down here.
  EXPECT_TRUE(f.read().empty());
}

TEST(RocmSmiCollector, DevicesTagsMetaAndExclusions) {
  struct Case {
    std::string what, config;
    Names typeIds;        // of the rocm_gfx_util records
    Names pciTags;        // their pci_identifier tags
    Names serials;        // their serial meta
    size_t perDevice;     // records per device
    Names errors;         // error entries
    // An index can be excluded before the device is asked for anything, so even rsmi_dev_id_get is
    // not called for it. A PCI id is known only after the device has been queried, so in that row
    // only the metrics query must be absent.
    Names noCalls;        // call-log parts that never occur
  } cases[] = {
      {"index excluded", R"({"exclude_devices": ["1"]})", {"0"}, {"<none>"}, {"<none>"}, 21, {},
       {"rsmi_dev_id_get 1", "rsmi_dev_gpu_metrics_info_get 1"}},
      {"PCI id excluded", R"({"exclude_devices": ["00000001:83:1F.1"]})", {"0"}, {"<none>"}, {"<none>"}, 21, {},
       {"rsmi_dev_gpu_metrics_info_get 1"}},
      {"PCI tag", R"({"add_pci_info_tag": true})", {"0", "1"}, {"00000000:03:00.0", "00000001:83:1F.1"},
       {"<none>", "<none>"}, 21, {}, {}},
      {"PCI id as type-id", R"({"use_pci_info_as_type_id": true, "add_pci_info_tag": true})",
       {"00000000:03:00.0", "00000001:83:1F.1"}, {"<none>", "<none>"}, {"<none>", "<none>"}, 21, {}, {}},
      {"serial", R"({"add_serial_meta": true})", {"0", "1"}, {"<none>", "<none>"}, {"69a3c0b1f3d2e001", "<none>"},
       21,
       {"[Unable to get serial number for device at index 1 : RSMI_STATUS_NOT_SUPPORTED: fake: not supported]"},
       {"rsmi_dev_serial_number_get 1"}},
      {"metrics excluded", R"({"exclude_metrics": ["rocm_temp_hbm", "rocm_d1_clock", "nosuch"]})", {"0", "1"},
       {"<none>", "<none>"}, {"<none>", "<none>"}, 16, {}, {}},
  };
  // Some expected counts: leaving out rocm_temp_hbm drops four records and rocm_d1_clock one, so
  // 21 becomes 16, and the unknown name "nosuch" has no effect. With the PCI id as type-id, no
  // pci_identifier tag is added even though it is asked for.
  for (const auto& tc : cases) {
    Rocm f;
    ASSERT_FALSE(f.c.Init(tc.config)) << tc.what;
    auto all = f.read();
    Names ids, pcis, serials;
    for (const auto& m : harness::Select(all, "rocm_gfx_util")) {
      ids.push_back(Tag(m, "type-id"));
      pcis.push_back(Tag(m, "pci_identifier"));
      serials.push_back(Meta(m, "serial"));
    }
    EXPECT_EQ(ids, tc.typeIds) << tc.what;
    EXPECT_EQ(pcis, tc.pciTags) << tc.what;
    EXPECT_EQ(serials, tc.serials) << tc.what;
    // Catches records of an excluded device under any metric name, not just rocm_gfx_util.
    EXPECT_EQ(all.size(), tc.perDevice * tc.typeIds.size()) << tc.what;
    Names errors;
    // Cuts the leading component part: the search finds "] [" and the +2 keeps the bracket that
    // opens the message, giving "[Unable to get ...]".
    for (const auto& e : f.log.Entries().error) errors.push_back(e.substr(e.find("] [") + 2));
    EXPECT_EQ(errors, tc.errors) << tc.what;
    // For the serial row this shows that a function the device does not list as supported is never
    // called, although the error entry carries a library status.
    for (const auto& c : tc.noCalls) EXPECT_EQ(f.fake.callsWith({c}), 0u) << tc.what << ": " << c;
  }
}

// Lets one step of Init fail per row and checks the returned message, the log and that nothing is
// left running. The blocks after the loop cover a missing library, a bad configuration and a
// machine with no GPUs.
TEST(RocmSmiCollector, InitFailures) {
  struct Case {
    std::string what, lib;
    const char* failFn;  // nullptr: none
    int dev;
    std::string error;
    Names entries;  // error entries in order
  } cases[] = {
      {"no entry point", "noinit/librocm_smi64.so.5.0.50100", nullptr, -1, "failed to initialize ROCm SMI library",
       {"[failed to initialize ROCm SMI library]"}},
      {"rsmi_init fails", "", "rsmi_init", -1, "failed to initialize ROCm SMI library",
       {"[failed to initialize ROCm SMI library]"}},
      {"no device count", "", "rsmi_num_monitor_devices", -1, "failed to get number of GPUs from ROCm SMI library",
       {"[failed to get number of GPUs from ROCm SMI library]"}},
      {"no handle", "", "rsmi_dev_id_get", 1, "failed to get handle for GPU 1", {"[failed to get handle for GPU 1]"}},
      {"supported functions fail", "", "rsmi_dev_supported_func_iterator_open", 0, "failed to get handle for GPU 0",
       {"[failed to get handle for GPU 0]"}},
      {"no PCI info", "", "rsmi_dev_pci_id_get", 0, "failed to get PCI information for GPU 0",
       {"[failed to get PCI information for GPU 0]"}},
  };
  for (const auto& tc : cases) {
    // An empty lib in a row stands for the default fake.
    Rocm f(tc.lib.empty() ? "librocm_smi64.so.5.0.50100" : tc.lib);
    // Has to be planned before Init, which makes the calls that should fail.
    if (tc.failFn) f.fake.fail(tc.failFn, tc.dev, 3);
    orvcore::Error err = f.c.Init("{}");
    EXPECT_EQ(err.message(), tc.error) << tc.what;
    EXPECT_FALSE(f.c.Initialized()) << tc.what;
    Names entries;
    for (const auto& e : f.log.Entries().error) entries.push_back(e.substr(e.find("] [") + 2));
    EXPECT_EQ(entries, tc.entries) << tc.what;
    // Read on a collector whose Init failed must send nothing.
    EXPECT_TRUE(f.read().empty()) << tc.what;
    // Nothing stays initialised or open after a failed Init.
    if (!tc.lib.empty()) continue;
    // The row with its own library is passed over, so these controls are asked only of the default
    // fake.
    EXPECT_EQ(f.fake.initialized(), 0) << tc.what;
    EXPECT_EQ(f.fake.openIterators(), 0) << tc.what;
  }
  {
    // Without the fake: the loader's reason in a debug entry when no name
    // opens; with Debian's library (librocm_smi64.so.1) installed, the name
    // that was loaded and rsmi_init's failure on this GPU-less machine.
    if (!gputest::Loadable(rocm_smi::kLibraryName)) {
      // The collector is used here without the fixture, as that would load the fake and hide what
      // the real loader does.
      harness::LogCapture log(true);
      collectors::RocmSmiCollector c;
      EXPECT_EQ(c.Init("{}").message(), "failed to initialize ROCm SMI library");
      bool any = false;
      // Tries the same list of names as the collector, to know whether the "nothing opens" or the
      // "loaded" entry should be expected.
      for (const char* n : rocm_smi::kLibraryNames) any = any || gputest::Loadable(n);
      if (!any) {
        EXPECT_EQ(log.CountDebug("error opening librocm_smi64.so.5.0.50100: librocm_smi64.so.5.0.50100: cannot open"),
                  1u);
        EXPECT_EQ(log.CountDebug("(also tried librocm_smi64.so.7, librocm_smi64.so.6, librocm_smi64.so.5, "
                                 "librocm_smi64.so.2, librocm_smi64.so.1, librocm_smi64.so)"),
                  1u);
      } else if (gputest::Loadable("librocm_smi64.so.1")) {
        EXPECT_EQ(log.CountDebug("[loaded librocm_smi64.so.1]"), 1u);
        EXPECT_EQ(log.CountDebug("rsmi_init: status"), 1u);
      }
    }
  }
  {
    Rocm f;
    // The number 1 is rejected because excluded devices must be strings. The configuration is
    // checked before the library is touched, so rsmi_init does not show up in the call log.
    EXPECT_TRUE(f.c.Init(R"({"exclude_devices": [1]})"));
    EXPECT_EQ(f.log.ErrorsWith("[Error reading config: ").size(), 1u);
    EXPECT_EQ(f.fake.callsWith({"rsmi_init"}), 0u);
  }
  {
    Rocm f;
    f.fake.setCount(0);
    // Zero devices is not an error: Init succeeds and each Read is simply empty.
    EXPECT_FALSE(f.c.Init("{}"));
    EXPECT_TRUE(f.read().empty());
  }
}

// A failed metrics query logs once per device and Read; the others are read.
TEST(RocmSmiCollector, ReadFailuresAndClose) {
  Rocm f;
  // Set before Init, which is where the collector asks for the number of devices. Device 0 gets a
  // planned failure, device 1 works and device 2 lacks the query, so only 21 records remain per
  // Read.
  f.fake.setCount(3);
  ASSERT_FALSE(f.c.Init("{}"));
  f.fake.fail("rsmi_dev_gpu_metrics_info_get", 0, 3);
  // Two rounds show that a failing device is tried and logged again on every Read, hence two
  // entries for each of devices 0 and 2.
  for (int round = 0; round < 2; ++round) {
    auto all = f.read();
    EXPECT_EQ(briefs(all, "1"), device(1000, 1063));
    EXPECT_EQ(all.size(), 21u);
  }
  EXPECT_EQ(f.log.ErrorsWith("[Unable to get metrics for device at index 0 : RSMI_STATUS_FILE_ERROR: fake: file error]")
                .size(),
            2u);
  // Device 2 does not list the metrics query: status 2 without a call.
  EXPECT_EQ(f.log.ErrorsWith("[Unable to get metrics for device at index 2 : RSMI_STATUS_NOT_SUPPORTED: fake: not "
                         "supported]")
                .size(),
            2u);
  // The status logged for device 2 comes from the list of supported functions, not from the
  // library call.
  EXPECT_EQ(f.fake.callsWith({"rsmi_dev_gpu_metrics_info_get 2"}), 0u);

  // A failing shutdown is logged, init is cleared and the library stays loaded.
  f.fake.fail("rsmi_shut_down", -1, 3);
  f.c.Close();
  EXPECT_FALSE(f.c.Initialized());
  EXPECT_EQ(f.log.ErrorsWith("[Failed to shutdown ROCm SMI library]").size(), 1u);
  EXPECT_EQ(f.fake.initialized(), 1);
  // With the planned failure lifted the shutdown goes through, so the library does not stay
  // initialised for later tests.
  f.fake.clearFails();
  EXPECT_EQ(rocm_smi::Shutdown(), rocm_smi::STATUS_SUCCESS);
}

// Only tables laid out as the record reads them are sent; any other
// revision is named once per device and sends nothing, read after read.
TEST(RocmSmiCollector, MetricsTableRevisions) {
  // The accepted revisions are 1.1 to 1.3. The rejected rows lie just below and above that range,
  // and 2.1 shows that the format number counts too.
  struct Case {
    uint8_t format, content;
    bool read;
  } cases[] = {{1, 1, true}, {1, 2, true}, {1, 3, true}, {1, 0, false}, {1, 4, false}, {2, 1, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.format) + "." + std::to_string(k.content));
    Rocm f;
    ASSERT_TRUE(f.fake.setRevision);
    f.fake.setRevision(k.format, k.content);
    ASSERT_FALSE(f.c.Init("{}"));
    // Both devices have the same revision, so a Read gives either 2 times 21 records or none.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(f.read().size(), k.read ? 42u : 0u);
    const std::string entry = "GPU metrics table revision " + std::to_string(k.format) + "." +
                              std::to_string(k.content) + " of device at index 0 not supported";
    // One entry after two reads shows that the refusal is not repeated. A failed metrics query, by
    // contrast, is logged on each Read.
    EXPECT_EQ(f.log.CountError(entry), k.read ? 0u : 1u);
    EXPECT_EQ(f.log.CountDebug("[loaded librocm_smi64.so.5.0.50100]"), 1u);
  }
}

}  // namespace
