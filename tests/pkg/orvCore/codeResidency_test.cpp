#include "pkg/orvCore/codeResidency.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Mapping {
  uintptr_t from = 0, to = 0;
  std::string perms, flags;
};

// The mappings of this program's own file, with their VmFlags.
std::vector<Mapping> ownMappings() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  const std::string path(exe, static_cast<size_t>(n));
  std::vector<Mapping> out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool ours = false;
  while (std::getline(smaps, line)) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (first.back() != ':') {
      std::string perms, off, dev, inode, file;
      in >> perms >> off >> dev >> inode >> file;
      ours = file == path;
      if (ours) {
        Mapping m;
        const auto dash = first.find('-');
        m.from = std::stoull(first.substr(0, dash), nullptr, 16);
        m.to = std::stoull(first.substr(dash + 1), nullptr, 16);
        m.perms = perms;
        out.push_back(m);
      }
    } else if (ours && first == "VmFlags:") {
      out.back().flags = line;
    }
  }
  return out;
}

struct Shape {
  virtual ~Shape() = default;
  virtual int Sides() const = 0;
};
struct Square final : Shape {
  int Sides() const override { return 4; }
};
// Relocated at start-up (in the read-only-after-relocation data): losing
// the relocation would leave a pointer into nowhere.
const char* const kGreeting = "hello";

// A page of constants of its own, which the test writes into as a debugger
// writes a breakpoint: the process's own copy of a file page.
alignas(65536) const char kPatched[65536] = "original";

bool patch(const char* text) {
  const int fd = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const auto n = static_cast<ssize_t>(std::strlen(text) + 1);
  const bool ok = ::pwrite(fd, text, static_cast<size_t>(n), reinterpret_cast<off_t>(&kPatched[0])) == n;
  ::close(fd);
  return ok;
}

std::string patched() {
  const volatile char* p = kPatched;
  std::string out;
  for (; *p; ++p) out.push_back(*p);
  return out;
}

// Runs in a child (a death test), so the advice stays out of the other tests.
void adviseAndCheck() {
  if (!patch("patched") || patched() != "patched") std::_Exit(8);
  if (!orvcore::MapCodeByThePage()) std::_Exit(2);
  // The written copy is kept, not dropped for the file's page.
  if (patched() != "patched") std::_Exit(9);
  // A second call (a daemon started again in the same process image) as well.
  if (!orvcore::MapCodeByThePage()) std::_Exit(3);
  // Code, constants, relocated data and virtual calls still work.
  std::unique_ptr<Shape> s = std::make_unique<Square>();
  if (s->Sides() != 4 || std::string(kGreeting) != "hello") std::_Exit(4);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  size_t code = 0, constants = 0;
  for (const Mapping& m : ownMappings()) {
    const bool random = m.flags.find(" rr") != std::string::npos;
    if (m.perms == "r-xp" || m.perms == "r--p") {
      // One page per mapping, so a fault maps no neighbours; a relocated
      // (RELRO) mapping keeps its size and advice.
      if (m.to - m.from > page && random) std::_Exit(5);
      if (m.to - m.from == page) ++(m.perms == "r-xp" ? code : constants);
    }
    // The writable data keeps its advice.
    if (m.perms == "rw-p" && random) std::_Exit(6);
  }
  std::_Exit(code > 1 && constants > 1 ? 0 : 7);
}

TEST(CodeResidency, CutsTheReadOnlyMappingsIntoPagesAndKeepsTheProgramWorking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(adviseAndCheck(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
