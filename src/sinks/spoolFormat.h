#pragma once
// The on-disk form of the disk spool's segment files (sinks::Spool), and the
// walk over it that both the spool and the fuzz target use. Pure: no files
// opened, no log written; bytes come through a Source, so a test or the fuzz
// target hands in memory and the spool a descriptor.
//
// A segment file is a run of frames, nothing else (no file header: every
// frame says its own version, so a segment can be read from any frame on):
//
//   offset size
//    0     4    magic "OSPL"
//    4     2    format version (1)
//    6     2    reserved, 0
//    8     8    records in the batch
//   16     4    body length in bytes
//   20     4    zlib crc32 of the body
//   24     4    zlib crc32 of bytes 0..23 (the header itself)
//   28     n    body: the batch as the sink would send it
//
// All integers little-endian. The header has a checksum of its own so that a
// damaged length is never followed: a frame whose header checks is trusted
// for its length and record count even when its body does not check, and
// the walk can step over that one frame and go on. After a damaged header
// the walk looks for the next offset at which a header and its body both
// check, so one flipped byte costs one batch, not the rest of the file.
//
// Limits: a length is accepted only up to maxLength and only when the frame
// ends inside the file, so a damaged or hostile length never makes anyone
// allocate more than the file holds. Every function here checks its bounds
// against the size it is given, not against what the bytes claim.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sinks::spoolformat {

inline constexpr size_t kHeaderBytes = 28;
inline constexpr uint16_t kVersion = 1;

// Where the bytes of one segment come from.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to n bytes at offset into dst: the count read (fewer only at
  // the end of the data), or -1 with errno set.
  [[nodiscard]] virtual ssize_t ReadAt(uint64_t offset, char* dst, size_t n) = 0;
};

// A Source over bytes in memory (the fuzz target, tests).
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  ssize_t ReadAt(uint64_t offset, char* dst, size_t n) override;

 private:
  std::string_view data_;
};

// One frame found in a segment.
struct Frame {
  uint64_t offset = 0;   // of its header
  uint32_t length = 0;   // of its body
  uint32_t bodyCrc = 0;
  uint64_t records = 0;
  uint64_t End() const { return offset + kHeaderBytes + length; }
};

// Why bytes could not be read as a frame.
enum class Fault {
  None,
  Truncated,   // fewer bytes left than a header
  ShortBody,   // the body runs past the end of the data (header checks)
  Magic,       // no frame starts here
  HeaderCrc,   // the header does not match its checksum
  Version,     // a format this build does not read (header checks)
  TooLong,     // the length is larger than maxLength (header checks)
  BodyCrc,     // the body does not match its checksum (header checks)
  Io,          // the source failed (errno was set)
};
// "truncated", "bad magic", "header checksum mismatch", ...
const char* FaultText(Fault f);

// Writes the header of a frame holding body into out. body.size() must fit
// 32 bits (the caller bounds batches far below that).
void EncodeHeader(std::string_view body, uint64_t records, char (&out)[kHeaderBytes]);

// Decodes the header at the start of p (kHeaderBytes long) for a frame at
// offset in data of size bytes. Version, TooLong and ShortBody are reported
// only for a header whose checksum matches, so f is filled for them.
Fault DecodeHeader(const char* p, uint64_t offset, uint64_t size, uint32_t maxLength, Frame& f);

// Reads the header at offset (size: end of the data) and decodes it.
Fault ReadHeader(Source& src, uint64_t offset, uint64_t size, uint32_t maxLength, Frame& f);

// Reads f's body into body (resized to f.length, its storage reused) and
// checks it against the header: None, BodyCrc, ShortBody or Io.
Fault ReadBody(Source& src, const Frame& f, std::string& body);

// The first offset in (from, size) at which a whole frame, header and body,
// checks; size when there is none. scratch is working storage. Reads at most
// the bytes up to size, plus the bodies of candidate headers that check.
// On a read error returns size and sets ioError.
uint64_t FindNextFrame(Source& src, uint64_t from, uint64_t size, uint32_t maxLength, std::string& scratch,
                       bool& ioError);

// What a walk over a segment reports.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // A frame that checks (its body too when the walk verifies bodies).
  virtual void OnFrame(const Frame& f) = 0;
  // Bytes [begin, end) that are no frame. fault says what was found at
  // begin; known is the frame whose header checked there (BodyCrc,
  // Version, ShortBody, TooLong), for its record count, else nullptr.
  // atEnd: no good frame follows (the torn tail of an interrupted write).
  virtual void OnBad(uint64_t begin, uint64_t end, Fault fault, const Frame* known, bool atEnd) = 0;
};

// Walks the frames of a segment of size bytes from offset from. With
// verifyBodies every body is read and checked, otherwise only the headers
// (a body that does not check is then found when it is read). Returns false
// only when the source failed; the walk has then reported up to the failure.
[[nodiscard]] bool WalkSegment(Source& src, uint64_t from, uint64_t size, uint32_t maxLength, bool verifyBodies, Visitor& v,
                               std::string& scratch);

// The spool's read position, kept in the cursor file in two slots of
// kCursorSlotBytes at offsets 0 and kCursorSlotBytes, written in turn
// (generation gen goes to slot gen % 2): a torn write of one slot leaves the
// other. A slot: magic "OSPC", version u16, reserved u16, generation u64,
// segment number u64, offset u64, crc32 of the 32 bytes before it.
inline constexpr size_t kCursorSlotBytes = 64;
struct Cursor {
  uint64_t gen = 0;
  uint64_t seq = 0;
  uint64_t offset = 0;
};
void EncodeCursor(const Cursor& c, char (&out)[kCursorSlotBytes]);
// False when the slot is empty or does not check.
[[nodiscard]] bool DecodeCursor(const char* p, size_t n, Cursor& c);

}  // namespace sinks::spoolformat
