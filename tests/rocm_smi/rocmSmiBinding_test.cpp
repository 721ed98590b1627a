#include "rocm_smi/rocmSmiBinding.h"

#include <gtest/gtest.h>

#include "collectors/rocmFake.h"

namespace {

// The supported-function walk builds the map of functions, variants and
// sub-variants and closes every iterator it opened, also when the walk fails.
TEST(RocmSmiBinding, SupportedFunctionsAndDeviceCalls) {
  gputest::FakeRocm f;
  ASSERT_FALSE(rocm_smi::Init());
  rocm_smi::DeviceHandle h;
  ASSERT_EQ(rocm_smi::DeviceGetHandleByIndex(0, &h), rocm_smi::STATUS_SUCCESS);
  EXPECT_EQ(h.handle, 0x73A0);
  EXPECT_EQ(h.index, 0u);
  const rocm_smi::SupportedFunctions want = {
      {"rsmi_dev_gpu_metrics_info_get", {{0xFFFFFFFFFFFFFFFFull, {}}}},
      {"rsmi_dev_pci_id_get", {}},
      {"rsmi_dev_serial_number_get", {}},
      {"rsmi_dev_temp_metric_get", {{0, {0, 1}}, {1, {0, 1}}, {2, {0, 1}}}},
  };
  EXPECT_EQ(h.supported, want);
  EXPECT_EQ(f.openIterators(), 0);

  // Reserved bits 16..31 of the PCI id are ignored; function 1 is kept.
  rocm_smi::DeviceHandle h1;
  ASSERT_EQ(rocm_smi::DeviceGetHandleByIndex(1, &h1), rocm_smi::STATUS_SUCCESS);
  rocm_smi::PciInfo pci;
  ASSERT_EQ(rocm_smi::DeviceGetPciInfo(h1, &pci), rocm_smi::STATUS_SUCCESS);
  EXPECT_EQ(pci.domain, 1u);
  EXPECT_EQ(pci.bus, 0x83u);
  EXPECT_EQ(pci.device, 0x1Fu);
  EXPECT_EQ(pci.function, 1u);

  // A function the device does not list is not called.
  std::string serial;
  f.clearCalls();
  EXPECT_EQ(rocm_smi::DeviceGetSerialNumber(h1, serial), rocm_smi::STATUS_NOT_SUPPORTED);
  EXPECT_EQ(f.callsWith({"rsmi_dev_serial_number_get"}), 0u);
  ASSERT_EQ(rocm_smi::DeviceGetSerialNumber(h, serial), rocm_smi::STATUS_SUCCESS);
  EXPECT_EQ(serial, "69a3c0b1f3d2e001");

  // The library writes a longer table than the record; the record gets the prefix.
  rocm_smi::RSMI_gpu_metrics m;
  ASSERT_EQ(rocm_smi::DeviceGetMetrics(h1, &m), rocm_smi::STATUS_SUCCESS);
  EXPECT_EQ(m.StructureSize, 96);
  EXPECT_EQ(m.Average_socket_power, 1250);
  EXPECT_EQ(m.Energy_accumulator, 0x1111111111111111ull);
  EXPECT_EQ(m.Average_vclk1_frequency, 1510);
  EXPECT_EQ(m.Temperature_hbm[3], 1063);

  // A failing step of the walk: its status, no iterator left open.
  f.fail("rsmi_func_iter_value_get", 0, 3);
  EXPECT_EQ(rocm_smi::DeviceGetHandleByIndex(0, &h), 3u);
  EXPECT_EQ(f.openIterators(), 0);
  EXPECT_EQ(rocm_smi::Shutdown(), rocm_smi::STATUS_SUCCESS);
  EXPECT_EQ(f.initialized(), 0);
}

}  // namespace
