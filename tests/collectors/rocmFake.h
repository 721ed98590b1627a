/*
 * Loads the fake library and looks up its control functions by name, so that a test can set the
 * device count, plan failures, choose a table revision and look at the calls the collector made.
 * Construction ends with a reset, which clears what an earlier test left behind. The controls act
 * on state inside the library, so they must be set before the collector call they are meant to
 * influence.
 */
#pragma once
// The fake ROCm SMI library (tests/fakelibs/fakeRocmSmi.c) with its controls.

#include <cstdint>
#include <string>
#include <vector>

#include "collectors/gpuFakes.h"

namespace gputest {

// The lookups run in the constructor body, after lib is loaded. A control may be null, which is
// why reset is tested before it is called.
struct FakeRocm {
  explicit FakeRocm(const std::string& rel = "librocm_smi64.so.5.0.50100") : lib(rel) {
    reset = lib.fn<void (*)()>("fakersmi_reset");
    setCount = lib.fn<void (*)(uint32_t)>("fakersmi_set_count");
    // Takes the function's name, the device index (-1 for calls without a device, such as
    // rsmi_init) and the status to return. The failure stays in force until clearFails.
    fail = lib.fn<void (*)(const char*, int, uint32_t)>("fakersmi_fail");
    clearFails = lib.fn<void (*)()>("fakersmi_clear_fails");
    calls = lib.fn<const char* (*)()>("fakersmi_calls");
    clearCalls = lib.fn<void (*)()>("fakersmi_clear_calls");
    openIterators = lib.fn<int (*)()>("fakersmi_open_iterators");
    initialized = lib.fn<int (*)()>("fakersmi_initialized");
    setRevision = lib.fn<void (*)(uint8_t, uint8_t)>("fakersmi_set_revision");
    if (reset) reset();
  }
  // Counts the call-log entries that match the given parts. It calls through calls, so it needs a
  // library that exports fakersmi_calls.
  size_t callsWith(const std::vector<std::string>& parts) const { return CallsWith(calls(), parts); }

  FakeLib lib;
  void (*reset)() = nullptr;
  void (*setCount)(uint32_t) = nullptr;
  void (*fail)(const char*, int, uint32_t) = nullptr;
  void (*clearFails)() = nullptr;
  const char* (*calls)() = nullptr;
  void (*clearCalls)() = nullptr;
  int (*openIterators)() = nullptr;
  int (*initialized)() = nullptr;
  void (*setRevision)(uint8_t, uint8_t) = nullptr;
};

}  // namespace gputest
