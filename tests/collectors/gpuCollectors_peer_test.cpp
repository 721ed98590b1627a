// The daemon binary with the GPU collectors, as an administrator runs it:
// the vendor library found by file name on LD_LIBRARY_PATH (the fakes of
// tests/fakelibs, or the ROCm SMI library Debian ships), records through a
// stdout sink, and a collector whose library is missing left out while the
// others run on.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/testProcess.h"

using namespace std::chrono_literals;

namespace {

struct Daemon {
  testsupport::TempDir dir;
  testsupport::TestProcess proc;

  // Starts the daemon with the collectors file and the library search path.
  void start(const std::string& collectors, const std::string& libraryPath, bool debug = false) {
    testsupport::WriteFile(dir.file("collectors.json"), collectors);
    testsupport::WriteFile(dir.file("router.json"), R"({"hostname_tag": "hostname"})");
    testsupport::WriteFile(dir.file("sinks.json"),
                           R"({"out": {"type": "stdout", "output_file": ")" + dir.file("records.lp") + R"("}})");
    testsupport::WriteFile(dir.file("config.json"),
                           R"({"interval": "1s", "collectors": ")" + dir.file("collectors.json") +
                               R"(", "router": ")" + dir.file("router.json") + R"(", "sinks": ")" +
                               dir.file("sinks.json") + R"("})");
    std::vector<std::string> argv{ORV_BINARY, "-config", dir.file("config.json")};
    if (debug) argv.push_back("-debug");
    ASSERT_TRUE(proc.Start(argv, dir.file("out"), dir.file("err"), {{"LD_LIBRARY_PATH", libraryPath}}));
  }
  std::string records() const { return testsupport::ReadFile(dir.file("records.lp")); }
  std::string errors() const { return testsupport::ReadFile(dir.file("err")); }
  std::string infos() const { return testsupport::ReadFile(dir.file("out")); }
  // Waits until every pattern matches a line of the records, then stops the
  // daemon; false when they did not all appear in time.
  bool waitFor(const std::vector<std::string>& patterns) {
    bool ok = testsupport::WaitFor(
        [&] {
          std::string r = records();
          for (const auto& p : patterns)
            if (!RE2::PartialMatch(r, p)) return false;
          return true;
        },
        15s);
    auto st = proc.Stop(10s);
    EXPECT_TRUE(st.has_value());
    if (st) {
      EXPECT_EQ(testsupport::ExitCode(*st), 0) << errors();
    }
    return ok;
  }
};

// The fakes' directory, or one of its variant subdirectories.
std::string fakeDir(const char* variant = "") {
  std::string d(ORV_TEST_BIN_DIR);
  d.append("/fakelibs");
  if (*variant) {
    d.push_back('/');
    d.append(variant);
  }
  return d;
}

}  // namespace

// Four daemons at once: the two fakes, no vendor library at all, and the
// real ROCm SMI library of this (GPU-less) machine.
TEST(GpuCollectorsDaemon, RecordsAndMissingLibraries) {
  Daemon nvidia, rocm, none, debianRocm;
  nvidia.start(R"({"nvidia": {"process_mig_devices": true, "use_slice_for_mig_device": true,
                              "add_pci_info_tag": true, "exclude_metrics": ["nv_fan"]}})",
               fakeDir());
  rocm.start(R"({"rocm_smi": {"exclude_devices": ["0"]}})", fakeDir());
  testsupport::TempDir empty;
  none.start(R"({"nvidia": {}, "rocm_smi": {}, "loadavg": {}})", empty.path());

  // Debian installs the library as librocm_smi64.so.1: the daemon finds it
  // under that name, on the normal search path, and gets as far as rsmi_init
  // (which fails on this GPU-less machine).
  const bool haveDebianRocm = std::filesystem::exists("/usr/lib/librocm_smi64.so.1");
  testsupport::TempDir noFakes;
  if (haveDebianRocm) debianRocm.start(R"({"rocm_smi": {}, "loadavg": {}})", noFakes.path(), true);
  // A current release's soname, whose tables carry a revision of another layout.
  Daemon rev14;
  rev14.start(R"({"rocm_smi": {}, "loadavg": {}})", fakeDir("rev14"), true);

  const std::string ts = R"( \d{19}\n)";
  EXPECT_TRUE(nvidia.waitFor({
      "nv_temp,hostname=[^,]+,pci_identifier=00000000:3B:00.0,type=accelerator,type-id=0 value=45" + ts,
      "nv_fb_mem_total,hostname=[^,]+,pci_identifier=00000000:AF:00.0,type=accelerator,type-id=1 value=40960" + ts,
      "nv_ecc_mode,hostname=[^,]+,pci_identifier=00000000:AF:00.0,type=accelerator,type-id=1 value=\"N/A\"" + ts,
      "nv_nvlink_crc_errors,hostname=[^,]+,pci_identifier=00000000:3B:00.0,stype=nvlink,stype-id=2,"
      "type=accelerator,type-id=0 value=213u" + ts,
      "nv_compute_processes,hostname=[^,]+,pci_identifier=00000000:3B:00.0,type=accelerator,type-id=0 value=2i" + ts,
      "nv_fb_mem_total,hostname=[^,]+,pci_identifier=00000000:AF:00.0,stype=mig,stype-id=3g.20gb,"
      "type=accelerator,type-id=1 value=20480" + ts,
  })) << nvidia.records() << nvidia.errors();
  EXPECT_EQ(nvidia.records().find("nv_fan"), std::string::npos);
  EXPECT_EQ(nvidia.errors().find("ERROR"), std::string::npos) << nvidia.errors();

  EXPECT_TRUE(rocm.waitFor({
      "rocm_gfx_util,hostname=[^,]+,type=accelerator,type-id=1 value=1001u" + ts,
      "rocm_temp_hbm,hostname=[^,]+,stype=device,stype-id=3,type=accelerator,type-id=1 value=1063u" + ts,
  })) << rocm.records() << rocm.errors();
  EXPECT_EQ(rocm.records().find(",type-id=0 "), std::string::npos) << rocm.records();

  EXPECT_TRUE(none.waitFor({"load_one,hostname=[^,]+,type=node value="})) << none.records() << none.errors();
  // A node without the vendor libraries: one info entry each, no error.
  const std::string noneErr = none.errors(), noneInfo = none.infos();
  for (const char* e : {"INFO ", "[CollectorManager] [collector nvidia not available on this node: NVML library not found]",
                        "[CollectorManager] [collector rocm_smi not available on this node: failed to initialize ROCm SMI "
                        "library]"})
    EXPECT_NE(noneInfo.find(e), std::string::npos) << e << "\n" << noneInfo;
  EXPECT_EQ(noneErr.find("ERROR"), std::string::npos) << noneErr;
  EXPECT_EQ(none.records().find("nv_"), std::string::npos);

  if (haveDebianRocm) {
    EXPECT_TRUE(debianRocm.waitFor({"load_one,hostname=[^,]+,type=node value="})) << debianRocm.errors();
    const std::string info = debianRocm.infos();
    EXPECT_NE(info.find("[collector rocm_smi not available on this node: failed to initialize ROCm SMI library]"),
              std::string::npos)
        << info << debianRocm.errors();
    EXPECT_NE(debianRocm.errors().find("rsmi_init: status"), std::string::npos) << debianRocm.errors();
  }

  EXPECT_TRUE(rev14.waitFor({"load_one,hostname=[^,]+,type=node value="})) << rev14.errors();
  const std::string revErr = rev14.errors();
  for (const char* e : {"[loaded librocm_smi64.so.7]",
                        "GPU metrics table revision 1.4 of device at index 0 not supported",
                        "GPU metrics table revision 1.4 of device at index 1 not supported"})
    EXPECT_NE(revErr.find(e), std::string::npos) << e << "\n" << revErr;
  EXPECT_EQ(rev14.records().find("rocm_"), std::string::npos) << rev14.records();
}

// The configuration check tells a node without the vendor libraries from a
// wrong entry.
TEST(GpuCollectorsDaemon, CheckTellsMissingLibraryFromBadEntry) {
  testsupport::TempDir d, empty;
  testsupport::WriteFile(d.file("router.json"), "{}");
  testsupport::WriteFile(d.file("sinks.json"), R"({"out": {"type": "stdout"}})");
  struct Case {
    std::string collectors;
    int exitCode;
    std::vector<std::string> out;
  } cases[] = {
      {R"({"nvidia": {}, "rocm_smi": {}})", 0,
       {"note: collector nvidia not available on this node: NVML library not found",
        "note: collector rocm_smi not available on this node: failed to initialize ROCm SMI library"}},
      {R"({"nvidia": {"process_mig_devices": "yes"}})", 1,
       {"[Collector nvidia initialization failed: json: cannot unmarshal string into field "
        "\"process_mig_devices\" of type bool]"}},
  };
  for (const auto& tc : cases) {
    testsupport::WriteFile(d.file("collectors.json"), tc.collectors);
    testsupport::WriteFile(d.file("config.json"), R"({"interval": "1s", "collectors": ")" + d.file("collectors.json") +
                                                       R"(", "router": ")" + d.file("router.json") +
                                                       R"(", "sinks": ")" + d.file("sinks.json") + R"("})");
    auto r = testsupport::Run({ORV_BINARY, "-check", "-config", d.file("config.json")}, 20s,
                              {{"LD_LIBRARY_PATH", empty.path()}});
    EXPECT_EQ(r.exitCode, tc.exitCode) << tc.collectors << "\n" << r.out << r.err;
    for (const auto& o : tc.out) EXPECT_NE((r.out + r.err).find(o), std::string::npos) << o << "\n" << r.out << r.err;
  }
}
