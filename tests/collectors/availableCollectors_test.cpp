#include "collectors/availableCollectors.h"

#include <gtest/gtest.h>

#include <set>

// Building the registry throws on a duplicate name; every name must be one
// that the collectors file may use, and no collector has a name before Init.
TEST(AvailableCollectors, KnownNamesOnly) {
  const std::set<std::string> known = {
      "likwid",   "loadavg",   "memstat",   "netstat",        "ibstat",          "lustrestat", "cpustat",
      "topprocs", "nvidia",    "customcmd", "iostat",         "diskstat",        "tempstat",   "ipmistat",
      "gpfs",     "cpufreq",   "cpufreq_cpuinfo", "nfs3stat", "nfs4stat",        "numastats",  "beegfs_meta",
      "beegfs_storage", "rapl", "rocm_smi", "self",           "schedstat",       "nfsiostat"};
  const auto& reg = collectors::AvailableCollectors();
  EXPECT_GE(reg.size(), 20u);
  for (const auto& [name, c] : reg) {
    EXPECT_TRUE(known.count(name)) << name;
    ASSERT_NE(c, nullptr) << name;
    EXPECT_FALSE(c->Initialized()) << name;
  }
}
