// Fuzz target for the disk spool's segment format: the input is the bytes of
// one segment file.
//
// Besides not crashing or allocating beyond the input, the walk must
// account for every byte: frames and damaged stretches follow each other
// without gap or overlap from the first byte to the last, each frame lies
// inside the file, and with bodies checked every frame reads back whole.
// The frames found, written out again, walk to the same frames and no damage.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sinks/spoolFormat.h"

namespace {

namespace sf = sinks::spoolformat;

constexpr uint32_t kMaxLength = 1 << 20;

struct Recorder final : sf::Visitor {
  uint64_t next = 0;
  uint64_t size = 0;
  std::vector<sf::Frame> frames;
  size_t bad = 0;
  void OnFrame(const sf::Frame& f) override {
    if (f.offset != next || f.End() > size || f.length > kMaxLength) std::abort();
    frames.push_back(f);
    next = f.End();
  }
  void OnBad(uint64_t begin, uint64_t end, sf::Fault fault, const sf::Frame* known, bool atEnd) override {
    if (begin != next || end <= begin || end > size || fault == sf::Fault::None) std::abort();
    if (atEnd != (end == size)) std::abort();
    if (known && known->offset != begin) std::abort();
    ++bad;
    next = end;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string scratch, body;
  sf::MemorySource src(bytes);
  for (bool verify : {false, true}) {
    Recorder r;
    r.size = size;
    if (!sf::WalkSegment(src, 0, size, kMaxLength, verify, r, scratch)) std::abort();
    if (r.next != size) std::abort();
    if (!verify) continue;
    std::string again;
    for (const auto& f : r.frames) {
      if (sf::ReadBody(src, f, body) != sf::Fault::None) std::abort();
      char h[sf::kHeaderBytes];
      sf::EncodeHeader(body, f.records, h);
      again.append(h, sizeof h);
      again += body;
    }
    sf::MemorySource src2(again);
    Recorder r2;
    r2.size = again.size();
    if (!sf::WalkSegment(src2, 0, again.size(), kMaxLength, true, r2, scratch)) std::abort();
    if (r2.bad != 0 || r2.frames.size() != r.frames.size()) std::abort();
  }
  sf::Cursor c;
  (void)sf::DecodeCursor(bytes.data(), size, c);
  return 0;
}
