/*
 * Writes and reads the byte layout of spool frames and cursor slots, and walks a run of frames
 * past damage. WalkSegment drives the reading: ReadHeader fetches bytes through ReadFull and hands
 * them to DecodeHeader, ReadBody checks the body if asked, and each result goes to the Visitor as
 * a good frame or a bad range. When a header gives no usable length, FindNextFrame searches for
 * the place to go on. Nothing is kept between calls; the caller's scratch string serves as body
 * buffer and then as search window, so its contents don't survive a step. The cursor functions
 * stand apart from the walk.
 */
#include "sinks/spoolFormat.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sinks::spoolformat {

namespace {

constexpr char kMagic[4] = {'O', 'S', 'P', 'L'};
constexpr char kCursorMagic[4] = {'O', 'S', 'P', 'C'};
// The look for the next frame after damage reads this much at a time.
constexpr size_t kScanChunk = 64 * 1024;

// Shifting out the lowest byte first gives the same file bytes on a host of either byte order.
void Put16(char* p, uint16_t v) {
  for (int i = 0; i < 2; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void Put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void Put64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
// Goes from the highest byte down, so 1C 00 00 00 gives 28. The cast to unsigned char matters:
// where char is signed, a byte of 0x80 or more would otherwise extend its sign over the higher
// bits.
uint64_t Get(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

uint32_t Crc(const char* p, size_t n) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(p), n));
}

// Reads exactly n bytes at offset unless the data ends first: the count
// read, or -1 (errno set).
ssize_t ReadFull(Source& src, uint64_t offset, char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = src.ReadAt(offset + got, dst + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

ssize_t MemorySource::ReadAt(uint64_t offset, char* dst, size_t n) {
  // Tested first so that the subtraction below cannot wrap. The 0 is also what ends the loop in
  // ReadFull.
  if (offset >= data_.size()) return 0;
  size_t k = std::min<uint64_t>(n, data_.size() - offset);
  std::memcpy(dst, data_.data() + offset, k);
  return static_cast<ssize_t>(k);
}

const char* FaultText(Fault f) {
  switch (f) {
    case Fault::None: return "no fault";
    case Fault::Truncated: return "truncated header";
    case Fault::ShortBody: return "body cut short";
    case Fault::Magic: return "bad magic";
    case Fault::HeaderCrc: return "header checksum mismatch";
    case Fault::Version: return "unknown format version";
    case Fault::TooLong: return "length over the limit";
    case Fault::BodyCrc: return "body checksum mismatch";
    case Fault::Io: return "read error";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // about an enumerator left out.
  return "unknown fault";
}

void EncodeHeader(std::string_view body, uint64_t records, char (&out)[kHeaderBytes]) {
  std::memcpy(out, kMagic, 4);
  Put16(out + 4, kVersion);
  Put16(out + 6, 0);
  Put64(out + 8, records);
  Put32(out + 16, static_cast<uint32_t>(body.size()));
  Put32(out + 20, Crc(body.data(), body.size()));
  // Must come last: it covers bytes 0 to 23, the body checksum among them.
  Put32(out + 24, Crc(out, 24));
}

Fault DecodeHeader(const char* p, uint64_t offset, uint64_t size, uint32_t maxLength, Frame& f) {
  // Tests offset before subtracting, and guarantees that the subtraction for ShortBody below
  // cannot wrap either.
  if (offset > size || size - offset < kHeaderBytes) return Fault::Truncated;
  if (std::memcmp(p, kMagic, 4) != 0) return Fault::Magic;
  if (Get(p + 24, 4) != Crc(p, 24)) return Fault::HeaderCrc;
  // Filled only from here on, once the checksum matches; after Truncated, Magic or HeaderCrc f is
  // as the caller passed it.
  f.offset = offset;
  f.records = Get(p + 8, 8);
  f.length = static_cast<uint32_t>(Get(p + 16, 4));
  f.bodyCrc = static_cast<uint32_t>(Get(p + 20, 4));
  if (Get(p + 4, 2) != kVersion) return Fault::Version;
  if (f.length > maxLength) return Fault::TooLong;
  // With size 100 and offset 40, 32 body bytes fit: a length of 32 passes and 33 is ShortBody.
  // Comparing against the space left avoids a sum that could overflow.
  if (f.length > size - offset - kHeaderBytes) return Fault::ShortBody;
  return Fault::None;
}

Fault ReadHeader(Source& src, uint64_t offset, uint64_t size, uint32_t maxLength, Frame& f) {
  if (offset > size || size - offset < kHeaderBytes) return Fault::Truncated;
  char h[kHeaderBytes];
  ssize_t r = ReadFull(src, offset, h, kHeaderBytes);
  if (r < 0) return Fault::Io;
  // The source is shorter than its size said (a file cut meanwhile).
  if (static_cast<size_t>(r) < kHeaderBytes) return Fault::Truncated;
  return DecodeHeader(h, offset, size, maxLength, f);
}

Fault ReadBody(Source& src, const Frame& f, std::string& body) {
  // Allocates whatever f.length says, so f should come from a header that decoded to None, which
  // bounds it by maxLength and by the data.
  body.resize(f.length);
  ssize_t r = ReadFull(src, f.offset + kHeaderBytes, body.data(), f.length);
  if (r < 0) return Fault::Io;
  if (static_cast<size_t>(r) < f.length) return Fault::ShortBody;
  return Crc(body.data(), body.size()) == f.bodyCrc ? Fault::None : Fault::BodyCrc;
}

uint64_t FindNextFrame(Source& src, uint64_t from, uint64_t size, uint32_t maxLength, std::string& scratch,
                       bool& ioError) {
  ioError = false;
  // Kept apart from scratch, which holds the window still being searched when a candidate's body
  // is read.
  std::string body;
  scratch.resize(kScanChunk);
  uint64_t pos = from + 1;
  while (pos < size && size - pos >= kHeaderBytes) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kScanChunk, size - pos));
    ssize_t r = ReadFull(src, pos, scratch.data(), want);
    if (r < 0) {
      ioError = true;
      return size;
    }
    size_t got = static_cast<size_t>(r);
    if (got < 4) break;
    const char* base = scratch.data();
    for (size_t i = 0; i + 4 <= got; ++i) {
      // Stops at the last offset where four bytes still fit: with got 10 and i 0 it looks at
      // offsets 0 to 6, and a magic at 6 ends at 9.
      const void* hit = std::memchr(base + i, kMagic[0], got - i - 3);
      if (!hit) break;
      i = static_cast<size_t>(static_cast<const char*>(hit) - base);
      if (std::memcmp(base + i, kMagic, 4) != 0) continue;
      uint64_t at = pos + i;
      Frame f;
      Fault ft;
      if (i + kHeaderBytes <= got) {
        ft = DecodeHeader(base + i, at, size, maxLength, f);
      } else {
        // The magic lies in this window but the header runs past it, so the header is read again
        // whole; the next window starts after this offset and would not see it.
        char h[kHeaderBytes];
        ssize_t hr = ReadFull(src, at, h, kHeaderBytes);
        if (hr < 0) {
          ioError = true;
          return size;
        }
        ft = static_cast<size_t>(hr) < kHeaderBytes ? Fault::Truncated : DecodeHeader(h, at, size, maxLength, f);
      }
      if (ft != Fault::None) continue;
      // The header alone could be a frame's bytes quoted in a body; only a
      // body that checks too makes it a frame.
      Fault bt = ReadBody(src, f, body);
      if (bt == Fault::Io) {
        ioError = true;
        return size;
      }
      if (bt == Fault::None) return at;
    }
    if (got < want) break;
    // Overlap by three bytes so that a magic across two chunks is seen.
    pos += got - 3;
  }
  return size;
}

bool WalkSegment(Source& src, uint64_t from, uint64_t size, uint32_t maxLength, bool verifyBodies, Visitor& v,
                 std::string& scratch) {
  uint64_t off = from;
  while (off < size) {
    Frame f;
    Fault ft = ReadHeader(src, off, size, maxLength, f);
    if (ft == Fault::Io) return false;
    if (ft == Fault::None && verifyBodies) {
      ft = ReadBody(src, f, scratch);
      if (ft == Fault::Io) return false;
    }
    if (ft == Fault::None) {
      v.OnFrame(f);
      off = f.End();
      continue;
    }
    // A header that checks is trusted for its length: step over that frame.
    bool headerChecks = ft == Fault::Version || ft == Fault::BodyCrc || ft == Fault::ShortBody || ft == Fault::TooLong;
    if (headerChecks && (ft != Fault::TooLong || f.length <= size - off - kHeaderBytes)) {
      // A ShortBody frame ends past the data, and a Version frame may, since its length is not yet
      // checked. With size 100, a frame at 40 of length 50 would end at 118; the range is cut to
      // 100 and reported as atEnd.
      uint64_t end = std::min(f.End(), size);
      v.OnBad(off, end, ft, &f, end == size);
      off = end;
      continue;
    }
    bool ioError = false;
    // Reached without a trusted header, or with a TooLong length that runs past the data. The
    // result is always beyond off, so the walk moves on.
    uint64_t next = FindNextFrame(src, off, size, maxLength, scratch, ioError);
    if (ioError) return false;
    v.OnBad(off, next, ft, headerChecks ? &f : nullptr, next == size);
    off = next;
  }
  return true;
}

void EncodeCursor(const Cursor& c, char (&out)[kCursorSlotBytes]) {
  // Zeroes the reserved field and the bytes after the checksum, so equal cursors give equal slots.
  std::memset(out, 0, sizeof out);
  std::memcpy(out, kCursorMagic, 4);
  Put16(out + 4, kVersion);
  Put64(out + 8, c.gen);
  Put64(out + 16, c.seq);
  Put64(out + 24, c.offset);
  Put32(out + 32, Crc(out, 32));
}

bool DecodeCursor(const char* p, size_t n, Cursor& c) {
  // The 36 is the 32 checksummed bytes plus the checksum; testing n first keeps the later reads
  // inside p. On false c is left unchanged.
  if (n < 36 || std::memcmp(p, kCursorMagic, 4) != 0 || Get(p + 32, 4) != Crc(p, 32) || Get(p + 4, 2) != kVersion)
    return false;
  c.gen = Get(p + 8, 8);
  c.seq = Get(p + 16, 8);
  c.offset = Get(p + 24, 8);
  return true;
}

}  // namespace sinks::spoolformat
