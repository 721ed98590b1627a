#include "pkg/dynLib/dynLib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string fake(const char* name) {
  std::string path = ORV_TEST_BIN_DIR;
  path += "/fakelibs/";
  path += name;
  return path;
}

const std::string kLib = fake("noEntryModule.so");

bool loaded(const std::string& path) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  ::dlclose(h);
  return true;
}

// Both bindings open and bind the same way; a missing entry point and a
// missing file come back with the loader's message; a library is unloaded
// when its owner goes unless it was kept loaded.
TEST(DynLib, OpensBindsAndUnloadsUnlessKept) {
  for (auto binding : {dynlib::Library::Binding::kLazyGlobal, dynlib::Library::Binding::kNowLocal}) {
    {
      dynlib::Library lib;
      ASSERT_FALSE(lib.Open(kLib, binding));
      int (*fn)() = nullptr;
      ASSERT_FALSE(lib.Bind("orvmetricd_something_else", fn));
      ASSERT_NE(fn, nullptr);
      EXPECT_EQ(fn(), 1);
      const orvcore::Error missing = lib.Bind("orvmetricd_absent", fn);
      ASSERT_TRUE(missing);
      EXPECT_NE(missing.message().find("orvmetricd_absent"), std::string::npos) << missing.message();
      EXPECT_TRUE(loaded(kLib));
    }
    EXPECT_FALSE(loaded(kLib));
  }
  const std::string absent = fake("absent.so");
  dynlib::Library none;
  const orvcore::Error err = none.Open(absent);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(absent), std::string::npos) << err.message();
  int (*fn)() = nullptr;
  EXPECT_TRUE(none.Bind("orvmetricd_something_else", fn));

  {
    dynlib::Library kept;
    ASSERT_FALSE(kept.Open(kLib));
    kept.KeepLoaded();
    EXPECT_FALSE(kept.Close());
  }
  EXPECT_TRUE(loaded(kLib));
}

}  // namespace
