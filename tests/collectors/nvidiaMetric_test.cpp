/*
 * Runs the NVIDIA collector against fake NVML libraries that record their calls and can be told to
 * fail, throw or change state. Init reads the config, loads and initializes the library and picks
 * the devices; Read then queries them one after the other; Close shuts the library down. The Nvml
 * helper ties one fake library, a log capture and a collector together, and settings made through
 * it have to come before the call they should affect. The tests compare the records as short
 * texts, and the call log shows which queries were made or saved.
 */
#include "collectors/nvidiaMetric.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collectors/gpuFakes.h"
#include "support/harness.h"

namespace {

using Names = std::vector<std::string>;
using harness::Meta;
using harness::Tag;

// The fake NVML with its controls, the captured log (debug on) and a collector.
struct Nvml {
  // lib is the first member, so the library is loaded before the collector exists and released
  // after it is gone. The null initialisers of the pointers run before this body, so the lookups
  // here are what stays.
  explicit Nvml(const std::string& rel = "libnvidia-ml.so.1") : lib(rel) {
    reset = lib.fn<void (*)()>("fakenvml_reset");
    fail = lib.fn<void (*)(int, const char*, int)>("fakenvml_fail");
    setCount = lib.fn<void (*)(unsigned)>("fakenvml_set_count");
    throwIn = lib.fn<void (*)(const char*)>("fakenvml_throw_in");
    setLink = lib.fn<void (*)(int, unsigned, int)>("fakenvml_set_link");
    setEccPending = lib.fn<void (*)(int, int)>("fakenvml_set_ecc_pending");
    calls = lib.fn<const char* (*)()>("fakenvml_calls");
    clearCalls = lib.fn<void (*)()>("fakenvml_clear_calls");
    initialized = lib.fn<int (*)()>("fakenvml_initialized");
    // The controls take no handle, so they act on the fake library as a whole. The reset gives a
    // test the fake's defaults before Init runs, whatever an earlier test set.
    if (reset) reset();
  }
  // Runs before the members are destroyed, so the library is still loaded when the collector shuts
  // it down. A test may have called Close already, as EveryMetricOfTwoGpus does, so a second Close
  // has to be harmless.
  ~Nvml() { c.Close(); }

  // The records of one Read.
  std::vector<orvmetric::OrvMetricPtr> read() {
    // A queue per call keeps the records of one reading apart from those of the one before.
    auto q = harness::Queue();
    c.Read(orvcore::Duration(0), q);
    return harness::Drain(q);
  }
  // Briefs of the records whose tag key has value val.
  Names briefs(const std::vector<orvmetric::OrvMetricPtr>& all, const std::string& key, const std::string& val) {
    Names v;
    for (const auto& m : all)
      if (Tag(m, key) == val) v.push_back(gputest::Brief(m));
    return v;
  }
  size_t callsWith(const std::vector<std::string>& parts) { return gputest::CallsWith(calls(), parts); }

  gputest::FakeLib lib;
  harness::LogCapture log{true};
  collectors::NvidiaCollector c;
  void (*reset)() = nullptr;
  // The arguments are a device, a function name and the return code it should give. The tests use
  // 0 and 1 for the GPUs, -1 for functions that take no device, and 10 for the first MIG device.
  void (*fail)(int, const char*, int) = nullptr;
  void (*setCount)(unsigned) = nullptr;
  void (*throwIn)(const char*) = nullptr;
  // The arguments are a device, a link number and the link's state.
  void (*setLink)(int, unsigned, int) = nullptr;
  void (*setEccPending)(int, int) = nullptr;
  const char* (*calls)() = nullptr;
  void (*clearCalls)() = nullptr;
  int (*initialized)() = nullptr;
};

// The violation times are the same for both GPUs and the first MIG device, so the expected lists
// share them. Each text holds the name, the value, a letter for the kind of value and the unit,
// with "-" for no unit. The order matters because whole lists are compared.
const Names kViolations = {"nv_violation_power 0.5 f sec",         "nv_violation_thermal 1 f sec",
                           "nv_violation_sync_boost 1.5 f sec",    "nv_violation_board_limit 2 f sec",
                           "nv_violation_low_util 2.5 f sec",      "nv_violation_reliability 3 f sec",
                           "nv_violation_below_app_clock 5.5 f sec", "nv_violation_below_base_clock 6 f sec"};

// a is taken by value, so the result can be built in it without touching the caller's list.
Names concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every metric, its value kind and unit, in the readers' order; the second
// GPU answers "not supported" for fan, ECC, remapped rows and the video
// engines, and has power management off.
TEST(NvidiaCollector, EveryMetricOfTwoGpus) {
  Nvml f;
  ASSERT_FALSE(f.c.Init("{}"));
  EXPECT_EQ(f.c.Name(), "NvidiaCollector");
  EXPECT_FALSE(f.c.Parallel());
  EXPECT_TRUE(f.c.Initialized());
  auto all = f.read();
  const Names gpu0 = concat(
      {"nv_fb_mem_total 16384 f MByte", "nv_fb_mem_used 1024 f MByte", "nv_util 40 f %", "nv_mem_util 20 f %",
       "nv_temp 45 f degC", "nv_fan 30 f %", "nv_ecc_mode ON s -", "nv_perf_state P0 s -",
       "nv_power_usage 70.5 f watts", "nv_graphics_clock 1590 f MHz", "nv_sm_clock 1590 f MHz",
       "nv_mem_clock 5001 f MHz", "nv_video_clock 1470 f MHz", "nv_max_graphics_clock 1590 f MHz",
       "nv_max_sm_clock 1590 f MHz", "nv_max_mem_clock 5001 f MHz", "nv_max_video_clock 1590 f MHz",
       "nv_ecc_uncorrected_error 0 f -", "nv_ecc_corrected_error 3 f -", "nv_power_max_limit 70 f watts",
       "nv_encoder_util 5 f %", "nv_decoder_util 6 f %", "nv_remapped_rows_corrected 1 f -",
       "nv_remapped_rows_uncorrected 0 f -", "nv_remapped_rows_pending 1 i -", "nv_remapped_rows_failure 0 i -",
       "nv_bar1_mem_total 256 f MByte", "nv_bar1_mem_used 2 f MByte", "nv_compute_processes 2 i -",
       "nv_graphics_processes 0 i -"},
      concat(kViolations, {"nv_nvlink_crc_errors 213 u -", "nv_nvlink_ecc_errors 214 u -",
                           "nv_nvlink_replay_errors 210 u -", "nv_nvlink_recovery_errors 211 u -",
                           "nv_nvlink_crc_flit_errors 212 u -"}));
  // Compared with the first GPU, an unsupported ECC mode is still sent, as the text N/A, while the
  // ECC error counts are left out. With power management off nv_power_usage is missing, but
  // nv_power_max_limit is still there. No link records are expected for this GPU.
  const Names gpu1 = concat(
      {"nv_fb_mem_total 40960 f MByte", "nv_fb_mem_used 3072 f MByte", "nv_util 90 f %", "nv_mem_util 60 f %",
       "nv_temp 61 f degC", "nv_ecc_mode N/A s -", "nv_perf_state P2 s -", "nv_graphics_clock 1590 f MHz",
       "nv_sm_clock 1590 f MHz", "nv_mem_clock 5001 f MHz", "nv_video_clock 1470 f MHz",
       "nv_max_graphics_clock 1590 f MHz", "nv_max_sm_clock 1590 f MHz", "nv_max_mem_clock 5001 f MHz",
       "nv_max_video_clock 1590 f MHz", "nv_power_max_limit 400 f watts", "nv_bar1_mem_total 256 f MByte",
       "nv_bar1_mem_used 2 f MByte", "nv_compute_processes 2 i -", "nv_graphics_processes 0 i -"},
      kViolations);
  EXPECT_EQ(f.briefs(all, "type-id", "0"), gpu0);
  EXPECT_EQ(f.briefs(all, "type-id", "1"), gpu1);
  // The two lists above were picked by type-id, so a record with any other type-id, or with none,
  // would show up only in this sum.
  EXPECT_EQ(all.size(), gpu0.size() + gpu1.size());
  for (const auto& m : all) {
    // Link records carry two more tags for the link. Link 2 of the first GPU is the one link that
    // gives records here.
    const bool link = m->Name().rfind("nv_nvlink_", 0) == 0;
    EXPECT_EQ(orvmetric::MapString(m->Tags()),
              link ? "map[stype:nvlink stype-id:2 type:accelerator type-id:0]"
                   : "map[type:accelerator type-id:" + Tag(m, "type-id") + "]")
        << m->Name();
    EXPECT_EQ(Meta(m, "group"), "Nvidia");
    EXPECT_EQ(Meta(m, "source"), "NvidiaCollector");
    EXPECT_FALSE(orvcore::IsZero(m->Time()));
  }
  // "not supported" is no failure: nothing logged.
  EXPECT_TRUE(f.log.Entries().error.empty());
  EXPECT_EQ(f.log.CountDebug("failed"), 0u);
  // Close must bring the library back to its uninitialized state with a single nvmlShutdown, and a
  // Read after it sends nothing instead of calling into the library.
  f.c.Close();
  EXPECT_FALSE(f.c.Initialized());
  EXPECT_EQ(f.initialized(), 0);
  EXPECT_EQ(f.callsWith({"nvmlShutdown"}), 1u);
  EXPECT_TRUE(f.read().empty());
}

// An excluded metric is neither sent nor queried; a query shared by several
// metrics is made while one of them is wanted.
TEST(NvidiaCollector, ExcludedMetricsCostNoCall) {
  // Calls are matched by part of their log text, so "nvmlDeviceGetMemoryInfo" covers the _v2
  // function too, and the added " gpu" in the third case pins the plain one. With both utilisation
  // metrics excluded the MIG check still runs, because the encoder and decoder readers need it.
  // The power management mode is asked for nv_power_usage alone, and an unknown name in the list
  // is ignored.
  struct Case {
    Names exclude;
    Names absentCalls;   // functions never called
    Names presentCalls;  // functions still called
    Names absentMetrics, presentMetrics;
  } cases[] = {
      {{"nv_temp"}, {"nvmlDeviceGetTemperature"}, {}, {"nv_temp"}, {"nv_fan"}},
      {{"nv_util", "nv_mem_util"},
       {"nvmlDeviceGetUtilizationRates"},
       {"nvmlDeviceIsMigDeviceHandle"},
       {"nv_util", "nv_mem_util"},
       {"nv_encoder_util"}},
      {{"nv_fb_mem_used"}, {"nvmlDeviceGetMemoryInfo_v2"}, {"nvmlDeviceGetMemoryInfo gpu"}, {"nv_fb_mem_used"},
       {"nv_fb_mem_total"}},
      {{"nv_fb_mem_total", "nv_fb_mem_used"}, {"nvmlDeviceGetMemoryInfo"}, {}, {"nv_fb_mem_total"}, {}},
      {{"nv_remapped_rows_corrected", "nv_remapped_rows_uncorrected", "nv_remapped_rows_pending",
        "nv_remapped_rows_failure"},
       {"nvmlDeviceGetRemappedRows"},
       {},
       {"nv_remapped_rows_pending"},
       {}},
      {{"nv_power_usage"},
       {"nvmlDeviceGetPowerManagementMode", "nvmlDeviceGetPowerUsage"},
       {"nvmlDeviceGetPowerManagementLimit"},
       {"nv_power_usage"},
       {"nv_power_max_limit"}},
      {{"nv_nvlink_crc_errors", "nv_nvlink_ecc_errors", "nv_nvlink_replay_errors", "nv_nvlink_recovery_errors",
        "nv_nvlink_crc_flit_errors"},
       {"nvmlDeviceGetNvLinkState", "nvmlDeviceGetNvLinkErrorCounter"},
       {},
       {"nv_nvlink_replay_errors"},
       {}},
      {{"nv_nvlink_replay_errors", "no_such_metric"}, {}, {"nvmlDeviceGetNvLinkState"}, {"nv_nvlink_replay_errors"},
       {"nv_nvlink_crc_errors"}},
      {{"nv_max_sm_clock"}, {}, {"nvmlDeviceGetMaxClockInfo"}, {"nv_max_sm_clock"}, {"nv_max_mem_clock"}},
  };
  for (const auto& tc : cases) {
    Nvml f;
    std::string list;
    // Builds the inside of a JSON list: each name in quotes, with a comma before all but the
    // first, such as "nv_util", "nv_mem_util".
    for (const auto& e : tc.exclude) list += (list.empty() ? "\"" : ", \"") + e + "\"";
    ASSERT_FALSE(f.c.Init(R"({"exclude_metrics": [)" + list + "]}")) << list;
    // Init makes calls of its own, so the log is emptied to count just those of the reading.
    f.clearCalls();
    auto all = f.read();
    for (const auto& fn : tc.absentCalls) EXPECT_EQ(f.callsWith({fn}), 0u) << list << ": " << fn;
    for (const auto& fn : tc.presentCalls) EXPECT_GT(f.callsWith({fn}), 0u) << list << ": " << fn;
    for (const auto& m : tc.absentMetrics) EXPECT_TRUE(harness::Select(all, m).empty()) << list << ": " << m;
    for (const auto& m : tc.presentMetrics) EXPECT_FALSE(harness::Select(all, m).empty()) << list << ": " << m;
  }
}

// Device exclusion by index or PCI identifier, and the tags that name a device.
TEST(NvidiaCollector, DevicesAndTheirTags) {
  // An index is compared as text, and a PCI identifier has to match in full, including upper case
  // and the eight-digit domain. An excluded index is skipped before its handle is fetched. The PCI
  // case lists no device in noCallsFor because NVML gives the identifier only through a handle.
  // When the identifier is already the type-id, the separate tag is left out even if asked for.
  struct Case {
    std::string what, config;
    unsigned count;
    Names typeIds;          // of the nv_temp records, in order
    std::string pciTag;     // of the first device, "<none>" when absent
    Names skipped;          // "Skipping excluded device" debug entries
    Names noCallsFor;       // call-log devices that see no reading call
  } cases[] = {
      {"index excluded", R"({"exclude_devices": ["1"]})", 4, {"0", "2", "3"}, "<none>",
       {"[Skipping excluded device 1]"}, {"gpu1"}},
      {"PCI id excluded", R"({"exclude_devices": ["00000000:AF:00.0"]})", 2, {"0"}, "<none>",
       {"[Skipping excluded device 00000000:AF:00.0]"}, {}},
      {"PCI id matches exactly", R"({"exclude_devices": ["00000000:af:00.0", "0000:AF:00.0"]})", 2, {"0", "1"},
       "<none>", {}, {}},
      {"PCI tag", R"({"add_pci_info_tag": true})", 2, {"0", "1"}, "00000000:3B:00.0", {}, {}},
      {"PCI id as type-id", R"({"use_pci_info_as_type_id": true, "add_pci_info_tag": true})", 2,
       {"00000000:3B:00.0", "00000000:AF:00.0"}, "<none>", {}, {}},
  };
  for (const auto& tc : cases) {
    Nvml f;
    // Set before Init, which asks the library for the number of devices.
    f.setCount(tc.count);
    ASSERT_FALSE(f.c.Init(tc.config)) << tc.what;
    auto all = f.read();
    Names ids;
    for (const auto& m : harness::Select(all, "nv_temp")) ids.push_back(Tag(m, "type-id"));
    EXPECT_EQ(ids, tc.typeIds) << tc.what;
    // Without this guard a case that sent no records would index an empty list instead of just
    // failing the check above.
    if (!all.empty()) {
      EXPECT_EQ(Tag(all[0], "pci_identifier"), tc.pciTag) << tc.what;
    }
    Names skipped;
    // The entry is cut at its message, which removes whatever the logger puts in front and leaves
    // a text that can be compared exactly.
    for (const auto& d : f.log.Entries().debug)
      if (d.find("Skipping excluded device") != std::string::npos) skipped.push_back(d.substr(d.find("[Skipping")));
    EXPECT_EQ(skipped, tc.skipped) << tc.what;
    for (const auto& dev : tc.noCallsFor) {
      // The leading space matches the device as an argument, as in "nvmlDeviceGetName gpu1". The
      // check for index 1 below is fixed because the one case that fills noCallsFor excludes that
      // index.
      EXPECT_EQ(f.callsWith({" " + dev}), 0u) << tc.what;
      EXPECT_EQ(f.callsWith({"nvmlDeviceGetHandleByIndex 1"}), 0u) << tc.what;
    }
  }
}

// The meta options, and a failing query that leaves its meta out.
TEST(NvidiaCollector, MetaOptions) {
  Nvml f;
  // The codes 3 and 15 come back as "Not Supported" and "GPU is lost" in the messages below.
  // Unlike in the readers, "Not Supported" is logged as an error here, since the option asked for
  // the value.
  f.fail(1, "nvmlDeviceGetSerial", 3);
  f.fail(1, "nvmlDeviceGetBoardPartNumber", 15);
  ASSERT_FALSE(f.c.Init(R"({"add_uuid_meta": true, "add_serial_meta": true, "add_board_number_meta": true})"));
  auto all = f.read();
  auto g0 = harness::Select(all, "nv_temp", "type-id", "0");
  auto g1 = harness::Select(all, "nv_temp", "type-id", "1");
  ASSERT_EQ(g0.size(), 1u);
  ASSERT_EQ(g1.size(), 1u);
  EXPECT_EQ(orvmetric::MapString(g0[0]->Meta()),
            "map[board_number:900-2G183-0000-000 group:Nvidia serial:1320000000000 source:NvidiaCollector "
            "unit:degC uuid:GPU-00000000-0000-0000-0000-000000000000]");
  // The failed serial and board number are absent, not empty, and the uuid beside them is kept.
  // The device itself is still read.
  EXPECT_EQ(orvmetric::MapString(g1[0]->Meta()),
            "map[group:Nvidia source:NvidiaCollector unit:degC uuid:GPU-22222222-2222-2222-2222-222222222222]");
  EXPECT_EQ(f.log.ErrorsWith("Unable to get boart part number for device at index 1 : GPU is lost").size(), 1u);
  EXPECT_EQ(f.log.ErrorsWith("Unable to get serial number for device at index 1 : Not Supported").size(), 1u);
  EXPECT_EQ(f.log.Entries().error.size(), 2u);
}

// MIG devices of the second GPU under each naming option.
TEST(NvidiaCollector, MigDevices) {
  // MIG devices are named by index unless an option says otherwise, and the UUID option wins over
  // the slice option. When the UUID already is the stype-id, the uuid meta holds that of the
  // parent GPU instead; otherwise it is the MIG device's own. If the UUID query fails, that device
  // falls back to its index, "0", and the second one still gets its UUID.
  struct Case {
    std::string config;
    Names stypeIds;
    std::string uuidMeta;  // of the first MIG device
    std::string error;     // expected error entry, "" none
  } cases[] = {
      {R"({"process_mig_devices": true})", {"0", "1"}, "<none>", ""},
      {R"({"process_mig_devices": true, "add_uuid_meta": true})", {"0", "1"},
       "MIG-11111111-1111-1111-1111-111111111110", ""},
      {R"({"process_mig_devices": true, "use_slice_for_mig_device": true})", {"1g.5gb", "3g.20gb"}, "<none>", ""},
      {R"({"process_mig_devices": true, "use_uuid_for_mig_device": true, "use_slice_for_mig_device": true,
           "add_uuid_meta": true})",
       {"MIG-11111111-1111-1111-1111-111111111110", "MIG-11111111-1111-1111-1111-111111111111"},
       "GPU-22222222-2222-2222-2222-222222222222", ""},
      {R"({"process_mig_devices": true, "use_uuid_for_mig_device": true, "fail_uuid": 1})", {"0", "MIG-11111111-1111-1111-1111-111111111111"},
       "<none>", "[Unable to get UUID for mig device at index 0 : Not Found]"},
  };
  for (const auto& tc : cases) {
    Nvml f;
    // fail_uuid is a mark for this test. The collector accepts the unknown key, as Init succeeds
    // with it.
    if (tc.config.find("fail_uuid") != std::string::npos) f.fail(10, "nvmlDeviceGetUUID", 6);
    ASSERT_FALSE(f.c.Init(tc.config)) << tc.config;
    auto all = f.read();
    Names ids;
    // nv_fb_mem_total occurs once per device, so its records list the MIG devices in order. type
    // and type-id still name the parent GPU; the MIG device is told apart by stype and stype-id.
    for (const auto& m : harness::Select(all, "nv_fb_mem_total", "stype", "mig")) {
      ids.push_back(Tag(m, "stype-id"));
      EXPECT_EQ(Tag(m, "type"), "accelerator");
      EXPECT_EQ(Tag(m, "type-id"), "1");
    }
    EXPECT_EQ(ids, tc.stypeIds) << tc.config;
    auto first = f.briefs(all, "stype-id", tc.stypeIds[0]);
    // No utilisation for a MIG device; its BAR1 query fails (a reader error)
    // and its temperature is not supported (silently left out).
    EXPECT_EQ(first, concat({"nv_fb_mem_total 5120 f MByte", "nv_fb_mem_used 1 f MByte", "nv_fan 30 f %",
                             "nv_ecc_mode ON s -", "nv_perf_state P0 s -", "nv_graphics_clock 1590 f MHz",
                             "nv_sm_clock 1590 f MHz", "nv_mem_clock 5001 f MHz", "nv_video_clock 1470 f MHz",
                             "nv_max_graphics_clock 1590 f MHz", "nv_max_sm_clock 1590 f MHz",
                             "nv_max_mem_clock 5001 f MHz", "nv_max_video_clock 1590 f MHz",
                             "nv_ecc_uncorrected_error 0 f -", "nv_ecc_corrected_error 3 f -",
                             "nv_power_max_limit 70 f watts", "nv_remapped_rows_corrected 1 f -",
                             "nv_remapped_rows_uncorrected 0 f -", "nv_remapped_rows_pending 1 i -",
                             "nv_remapped_rows_failure 0 i -", "nv_compute_processes 2 i -",
                             "nv_graphics_processes 0 i -"},
                            kViolations))
        << tc.config;
    auto migTemp = harness::Select(all, "nv_fb_mem_total", "stype-id", tc.stypeIds[0]);
    ASSERT_EQ(migTemp.size(), 1u);
    EXPECT_EQ(Meta(migTemp[0], "uuid"), tc.uuidMeta) << tc.config;
    // The entry must appear once, for the second GPU, whose MIG devices are read.
    EXPECT_EQ(f.log.CountDebug("[Reading MIG devices for GPU 1]"), 1u) << tc.config;
    EXPECT_EQ(f.log.CountDebug("[readBarMemoryInfo for device NVIDIA A100-SXM4-40GB MIG 1g.5gb failed]"), 1u);
    // Indexes 2 to 6 have no MIG device: skipped without a word.
    EXPECT_EQ(f.callsWith({"nvmlDeviceGetMigDeviceHandleByIndex gpu1"}), 7u);
    auto errors = f.log.Entries().error;
    EXPECT_EQ(errors.size(), tc.error.empty() ? 0u : 1u) << tc.config;
    if (!tc.error.empty() && !errors.empty()) {
      EXPECT_NE(errors[0].find(tc.error), std::string::npos) << errors[0];
    }
  }
  // Without the option no MIG query is made.
  Nvml f;
  ASSERT_FALSE(f.c.Init("{}"));
  f.read();
  // The mode query is the first step towards the MIG devices, so its absence shows that the option
  // is tested before the library is asked.
  EXPECT_EQ(f.callsWith({"nvmlDeviceGetMigMode"}), 0u);
}

// Init failures: no library, no entry point, failing calls, no device, and
// an exception out of the library.
TEST(NvidiaCollector, InitFailures) {
  // (Only where no NVML is installed.)
  if (!gputest::Loadable("libnvidia-ml.so.1")) {
    harness::LogCapture log(true);
    collectors::NvidiaCollector c;
    orvcore::Error err = c.Init("{}");
    EXPECT_EQ(err.message(), "NVML library not found");
    // unavailable() sets a node without the library apart from a wrong config, which is checked at
    // the end of this test.
    EXPECT_TRUE(err.unavailable());
    EXPECT_EQ(log.ErrorsWith("[NVML library not found]").size(), 1u);
    EXPECT_FALSE(c.Initialized());
  }
  {
    // This library loads but has no function to initialize it, which has to end in an NVML error
    // and not in a call through a null pointer.
    Nvml f("noinit/libnvidia-ml.so.1");
    orvcore::Error err = f.c.Init("{}");
    EXPECT_EQ(err.message(), "Function Not Found");
    EXPECT_EQ(f.log.ErrorsWith("[Unable to initialize NVML Function Not Found]").size(), 1u);
  }
  // Failures of the library as a whole make Init return the error. A failure tied to one device is
  // logged, that device is dropped, and Init succeeds with the other: handle 0 fails, so "1"
  // remains.
  struct Case {
    std::string what;
    int device;
    const char* fn;
    int rc;
    std::string error;      // the returned error, "" success
    std::string entry;      // the error entry
    Names typeIds;          // collected devices after a successful Init
  } cases[] = {
      {"init fails", -1, "nvmlInit", 15, "GPU is lost", "[Unable to initialize NVML GPU is lost]", {}},
      {"count fails", -1, "nvmlDeviceGetCount", 999, "Unknown Error", "[Unable to get device count Unknown Error]", {}},
      {"handle fails", 0, "nvmlDeviceGetHandleByIndex", 15, "", "[Unable to get device at index 0 : GPU is lost]",
       {"1"}},
      {"PCI info fails", 1, "nvmlDeviceGetPciInfo", 3, "", "[Unable to get PCI info for device at index 1 : Not Supported]",
       {"0"}},
  };
  for (const auto& tc : cases) {
    Nvml f;
    // Has to follow the constructor, whose reset would undo it, and come before Init, where these
    // functions are called.
    f.fail(tc.device, tc.fn, tc.rc);
    orvcore::Error err = f.c.Init("{}");
    EXPECT_EQ(err.message(), tc.error) << tc.what;
    EXPECT_EQ(f.log.ErrorsWith(tc.entry).size(), 1u) << tc.what;
    EXPECT_EQ(f.c.Initialized(), tc.error.empty()) << tc.what;
    Names ids;
    for (const auto& m : harness::Select(f.read(), "nv_temp")) ids.push_back(Tag(m, "type-id"));
    // After a failed Init typeIds is empty, so this also checks that Read on an uninitialized
    // collector sends nothing.
    EXPECT_EQ(ids, tc.typeIds) << tc.what;
  }
  {
    // A node with the library but without GPUs.
    Nvml f;
    f.setCount(0);
    EXPECT_FALSE(f.c.Init("{}"));
    EXPECT_TRUE(f.c.Initialized());
    EXPECT_TRUE(f.read().empty());
    EXPECT_TRUE(f.log.Entries().error.empty());
  }
  {
    // The abort guard: listed without an error, but idle; the exception's
    // text as a plain line.
    Nvml f;
    // The throw comes after nvmlInit has succeeded, so the guard also has to shut the library down
    // again, which initialized() confirms below.
    f.throwIn("nvmlDeviceGetCount");
    EXPECT_FALSE(f.c.Init("{}"));
    EXPECT_FALSE(f.c.Initialized());
    EXPECT_TRUE(f.read().empty());
    Names errors = f.log.Entries().error;
    // The whole entry is compared, so a component name in front of the text would fail the test.
    EXPECT_EQ(errors, Names{"fake NVML: nvmlDeviceGetCount threw"});
    EXPECT_EQ(f.initialized(), 0);
  }
  {
    Nvml f;
    orvcore::Error err = f.c.Init(R"({"exclude_metrics": "nv_temp"})");
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.unavailable());
    // A wrong config is returned but not logged by the collector, and it is found before the
    // library is initialized, hence no nvmlInit call.
    EXPECT_TRUE(f.log.Entries().error.empty());
    EXPECT_EQ(f.callsWith({"nvmlInit"}), 0u);
  }
}

// A library of an older driver: unversioned entry points only, no memory v2,
// BAR1 or remapped-rows calls. It still initialises and serves the rest.
TEST(NvidiaCollector, OlderLibraryWithoutSomeEntryPoints) {
  Nvml f("old/libnvidia-ml.so.1");
  ASSERT_FALSE(f.c.Init("{}"));
  auto all = f.read();
  EXPECT_EQ(f.briefs(all, "type-id", "0")[0], "nv_fb_mem_total 16384 f MByte");
  // Without the second version the memory numbers come from the plain function, asked once per
  // reading for the device.
  EXPECT_EQ(f.callsWith({"nvmlDeviceGetMemoryInfo gpu0"}), 1u);
  EXPECT_TRUE(harness::Select(all, "nv_bar1_mem_total").empty());
  EXPECT_TRUE(harness::Select(all, "nv_remapped_rows_pending").empty());
  EXPECT_EQ(harness::Select(all, "nv_temp").size(), 2u);
  // The missing BAR1 function counts as a failed reader with one debug entry per device; the one
  // for the first GPU, a Tesla T4, is checked here.
  EXPECT_EQ(f.log.CountDebug("[readBarMemoryInfo for device Tesla T4 failed]"), 1u);
}

// "nv_fb_mem_used" counts the memory the driver reserves (the fake reserves
// 456 MiB, which the second version's "used" leaves out); the reserved
// amount is a metric of its own only when asked for, and a second version
// that fails, with any code, or is missing costs only that metric.
TEST(NvidiaCollector, FrameBufferUsedAndReserved) {
  // The used value comes from the first version, which includes the reserved part: 1024 MByte. The
  // second version would give 1024 - 456 = 568, so a mix-up of the two shows at once. The last
  // case has no second version at all and must look like a failing one.
  struct Case {
    const char* lib;
    const char* config;
    int v2Fail;  // 0: answers
    Names memory;
  } cases[] = {
      {"libnvidia-ml.so.1", "{}", 0, {"nv_fb_mem_total 16384 f MByte", "nv_fb_mem_used 1024 f MByte"}},
      {"libnvidia-ml.so.1", R"({"add_fb_mem_reserved": true})", 0,
       {"nv_fb_mem_total 16384 f MByte", "nv_fb_mem_used 1024 f MByte", "nv_fb_mem_reserved 456 f MByte"}},
      {"libnvidia-ml.so.1", R"({"add_fb_mem_reserved": true})", 15,
       {"nv_fb_mem_total 16384 f MByte", "nv_fb_mem_used 1024 f MByte"}},
      {"libnvidia-ml.so.1", R"({"add_fb_mem_reserved": true})", 25,
       {"nv_fb_mem_total 16384 f MByte", "nv_fb_mem_used 1024 f MByte"}},
      {"libnvidia-ml.so.1", R"({"add_fb_mem_reserved": true, "exclude_metrics": ["nv_fb_mem_total"]})", 0,
       {"nv_fb_mem_used 1024 f MByte", "nv_fb_mem_reserved 456 f MByte"}},
      {"old/libnvidia-ml.so.1", R"({"add_fb_mem_reserved": true})", 0,
       {"nv_fb_mem_total 16384 f MByte", "nv_fb_mem_used 1024 f MByte"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.lib) + " " + tc.config + " " + std::to_string(tc.v2Fail));
    Nvml f(tc.lib);
    ASSERT_FALSE(f.c.Init(tc.config));
    // Set after Init, so the failure hits the reading alone.
    if (tc.v2Fail) f.fail(0, "nvmlDeviceGetMemoryInfo_v2", tc.v2Fail);
    Names memory;
    for (const std::string& b : f.briefs(f.read(), "type-id", "0"))
      if (b.rfind("nv_fb_mem_", 0) == 0) memory.push_back(b);
    EXPECT_EQ(memory, tc.memory);
    // Losing the reserved amount must not be reported as a failure of the memory reader, as total
    // and used were read.
    EXPECT_EQ(f.log.CountDebug("[readMemoryInfo for device"), 0u);
  }
}

// Failures in the middle of a reading drop their records and, for the
// readers that report them, give one debug entry; the rest is still read.
TEST(NvidiaCollector, ReadFailuresAndStates) {
  Nvml f;
  ASSERT_FALSE(f.c.Init("{}"));
  // Each failure hits a different step of the reading, so one Read shows that they do not affect
  // each other. With the name query failing as well, the debug entries for the first GPU have to
  // do with "NoName".
  f.fail(0, "nvmlDeviceGetMemoryInfo", 15);
  f.fail(0, "nvmlDeviceGetTemperature", 15);
  f.fail(0, "nvmlDeviceGetName", 15);
  // The three utilisation readers first ask whether the device is a MIG device, so this one
  // failure stops all of them, and each reports it for itself.
  f.fail(1, "nvmlDeviceIsMigDeviceHandle", 15);
  f.setLink(0, 5, 1);
  f.setLink(0, 7, 2);  // neither active nor inactive: not read
  auto all = f.read();
  EXPECT_EQ(f.log.CountDebug("[readMemoryInfo for device NoName failed]"), 1u);
  for (const char* r : {"readUtilization", "readEncUtilization", "readDecUtilization"})
    EXPECT_EQ(f.log.CountDebug(std::string("[") + r + " for device NVIDIA A100-SXM4-40GB failed]"), 1u) << r;
  EXPECT_TRUE(harness::Select(all, "nv_fb_mem_total", "type-id", "0").empty());
  EXPECT_TRUE(harness::Select(all, "nv_temp", "type-id", "0").empty());
  EXPECT_TRUE(harness::Select(all, "nv_util", "type-id", "1").empty());
  EXPECT_EQ(harness::Select(all, "nv_fan", "type-id", "0").size(), 1u);
  EXPECT_EQ(harness::Select(all, "nv_fb_mem_total", "type-id", "1").size(), 1u);
  Names links;
  for (const auto& m : harness::Select(all, "nv_nvlink_crc_errors")) links.push_back(gputest::Brief(m) + " " + Tag(m, "stype-id"));
  // Link 2 is active by default, link 5 was switched on above, and link 7 must not appear. The
  // hundreds digit of the value is the link's number, so a counter read from the wrong link would
  // show.
  EXPECT_EQ(links, (Names{"nv_nvlink_crc_errors 213 u - 2", "nv_nvlink_crc_errors 513 u - 5"}));
  EXPECT_EQ(harness::Select(all, "nv_nvlink_replay_errors").size(), 2u);
  EXPECT_TRUE(f.log.Entries().error.empty());

  // The pending ECC state as text.
  for (auto [state, text] : {std::pair{0, "OFF"}, {1, "ON"}, {2, "UNKNOWN"}}) {
    // The failures set above are still active, but the ECC reader does not depend on them.
    f.setEccPending(0, state);
    auto ecc = harness::Select(f.read(), "nv_ecc_mode", "type-id", "0");
    ASSERT_EQ(ecc.size(), 1u);
    EXPECT_EQ(gputest::Brief(ecc[0]), std::string("nv_ecc_mode ") + text + " s -");
  }

  // An exception in the middle of a reading ends that reading with a plain
  // line; what was read before it is sent, and the next reading runs again.
  f.throwIn("nvmlDeviceGetFanSpeed");
  // Empties the log so that the comparison below sees the entries of this reading alone.
  f.log.Clear();
  auto cut = f.read();
  ASSERT_FALSE(cut.empty());
  // The fan speed comes right after the temperature, so the two utilisation records are the last
  // ones out. The second GPU is not reached, because the exception ends the whole reading and not
  // just that of one device.
  EXPECT_EQ(cut.back()->Name(), "nv_mem_util");  // (gpu0's temperature fails above)
  EXPECT_EQ(f.log.Errors(), Names{"fake NVML: nvmlDeviceGetFanSpeed threw"});
  f.throwIn("");
  // One record is the full result: the second GPU does not support a fan speed. It also shows that
  // the exception did not leave the collector closed.
  EXPECT_EQ(harness::Select(f.read(), "nv_fan").size(), 1u);
}

}  // namespace
