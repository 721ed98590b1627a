#pragma once
// A sink's disk spool: batches that could not be sent at once wait in files
// under the sink's "spool_path", are handed back oldest first, and outlive a
// restart of the daemon (a restarted daemon sends what the last one left).
//
// Use (the delivery engine, from its sender threads, under a lock of its own):
//   auto [spool, err] = sinks::Spool::Open({.dir = path, .maxBytes = max, .component = name});
//   spool->Append(body, records);             // a batch that failed its first send
//   std::string b; uint64_t n;
//   while (spool->Front(b, n) && Send(b)) spool->PopFront();
//   spool->Sync();                            // about once a second and at close
//
// Threading: not thread-safe; the caller serialises every call.
//
// Layout. In the directory (created 0700 when missing; files 0600):
//   LOCK                       flock'ed for the spool's lifetime: a second
//                              daemon (or a second Open) on the same
//                              directory is refused, never interleaved
//   00000000000000000007.seg   segment files, oldest first by number, frames
//                              as spoolFormat.h describes them; a segment
//                              is closed at segmentBytes and written once
//   cursor                     where the oldest segment is read from: two
//                              checksummed slots written in turn, so a torn
//                              write leaves the one before
// A new process never appends to a segment of the last one: it starts a new
// segment, so a torn tail left by a kill is never written behind.
//
// Durability (what Sync makes durable, and what a crash costs):
// - Append writes the frame with one pwritev into the page cache. A daemon
//   that is killed or crashes loses nothing it appended and resends nothing
//   it popped: the kernel holds both.
// - Sync fdatasyncs the segment being written and the cursor, and the
//   directory when a file was made or removed since the last Sync. A full
//   segment is fdatasync'ed when it is closed, so only the newest segment
//   can hold unsynced data. Append and PopFront call Sync themselves once
//   syncInterval (1 s) has passed since the last one; the delivery engine
//   also syncs after every move of batches to disk and at close. A power
//   loss or kernel crash costs at most the batches appended since the last
//   Sync and resends at most the batches popped since then: about one
//   second of either while batches come and go; after the last call before
//   a quiet spell, until the kernel writes back by itself (about 30 s) or
//   the next call syncs. A clean stop or a daemon crash costs nothing and
//   sends nothing twice.
// - A batch is never lost silently: what the bound drops is counted under
//   (component, "spool full"); what cannot be read back under
//   (component, "spool corrupt"), with one error entry per damaged place
//   naming the file and offset.
//
// Bound: the segment files never take more than maxBytes together. When an
// Append would go over, whole oldest segments are dropped (their pending
// records counted; one error entry when it starts, then at most one a
// minute) until it fits; space comes back a file at a time, so the
// drop unit is one segment (at most a quarter of maxBytes). A batch larger
// than maxBytes or maxBatchBytes is refused with an error.
//
// Damage. At Open every segment's frame headers are walked (the bodies of
// the newest segment are checked too; older ones are checked as they are
// read): an interrupted last write is cut off with one error entry; damage
// inside a segment is one error entry with the file, the offset and the
// bytes skipped, the records counted when a checking header says how many,
// and reading goes on at the next frame that checks, not at the next file.
// A length field is believed only up to maxBatchBytes and the file's end.
//
// How this compares with the disk buffers of other agents:
// docs/sinks/README.md ("Compared with vmagent and Fluent Bit").

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/posix.h"
#include "sinks/deliveryEngine.h"

namespace sinks {

class Spool final : public SpoolStore {
 public:
  struct Options {
    std::string dir;                  // the sink's "spool_path": a directory
    uint64_t maxBytes = 1ull << 30;   // "spool_max_size": the files together
    std::string component;            // the sink's display name (log, drop counts)
    // A segment is closed when it holds this much (at most a quarter of
    // maxBytes is used, so the bound drops no more than that at once).
    uint64_t segmentBytes = 8ull << 20;
    // The largest batch taken, and the largest length believed on disk.
    uint32_t maxBatchBytes = 64u << 20;
    // Append and PopFront sync by themselves when this much time passed
    // since the last Sync, so that the bounds below hold whatever the
    // caller's own Sync calls are.
    std::chrono::steady_clock::duration syncInterval = std::chrono::seconds(1);
  };

  // Opens or creates the spool in o.dir and reads what the last process
  // left. Fails when the directory cannot be made or used, or when another
  // process (or another open Spool) holds it.
  static std::pair<std::unique_ptr<Spool>, orvcore::Error> Open(Options o);

  ~Spool() override;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds one batch (complete lines of line protocol or a NATS payload)
  // holding records records. An error (disk full, I/O) means the batch is not
  // in the spool; the caller counts it. Drops oldest segments, counted as
  // "spool full", when the bound needs it.
  orvcore::Error Append(std::string_view body, uint64_t records) override;

  // The oldest batch not yet popped; false when there is none. body's
  // storage is reused. A batch that cannot be read back is logged, counted
  // and skipped here, so a caller never sees it.
  bool Front(std::string& body, uint64_t& records) override;

  // The batch the last Front returned was delivered. Nothing happens when
  // the bound dropped that batch meanwhile (it is then counted as dropped).
  void PopFront() override;

  // Bytes of the segment files (what maxBytes bounds), and the batches and
  // records waiting.
  uint64_t Bytes() const override { return diskBytes_; }
  uint64_t Records() const override { return pendingRecords_; }
  uint64_t Batches() const { return pendingBatches_; }
  bool Empty() const override { return pendingBatches_ == 0; }

  // Makes everything appended and popped so far durable (see above).
  orvcore::Error Sync() override;

 private:
  struct Hole {
    uint64_t begin = 0, end = 0;
  };
  struct Segment {
    uint64_t seq = 0;
    uint64_t end = 0;       // bytes of frames (the file's size)
    uint64_t records = 0;   // waiting, beyond the read offset
    uint64_t batches = 0;
    std::vector<Hole> holes;  // damage found at Open, stepped over when read
  };
  struct FrontMark {
    bool valid = false;
    uint64_t seq = 0, offset = 0, end = 0, records = 0;
  };

  explicit Spool(Options o);
  orvcore::Error Load();
  orvcore::Error LoadSegment(uint64_t seq, bool newest, uint64_t cursorOffset);
  std::string SegmentPath(uint64_t seq) const;
  orvcore::Error OpenWriter();
  orvcore::Error CloseWriter();
  void DropOldest(uint64_t needed);
  void FinishHead();
  // Removes the oldest segment and its file, and forgets what it held.
  void RemoveHead();
  void RemoveSegmentFile(uint64_t seq);
  void Advance(uint64_t to);
  void WriteCursor();
  void MaybeSync();

  Options opts_;
  uint64_t segmentBytes_ = 0;
  orvcore::Fd lockFd_, dirFd_, cursorFd_, writeFd_, readFd_;
  uint64_t readFdSeq_ = 0;
  std::deque<Segment> segs_;
  bool writing_ = false;   // segs_.back() is open for appending
  uint64_t readOffset_ = 0;  // in segs_.front()
  uint64_t nextSeq_ = 1;
  uint64_t cursorGen_ = 0;
  FrontMark front_;
  uint64_t diskBytes_ = 0, pendingRecords_ = 0, pendingBatches_ = 0;
  bool dataDirty_ = false, cursorDirty_ = false, dirDirty_ = false;
  bool cursorErrorLogged_ = false;
  bool syncErrorLogged_ = false;
  std::chrono::steady_clock::time_point lastSync_;
  // Drops for the bound not yet in a log entry, and when the last was.
  bool fullLogged_ = false;
  uint64_t fullBatches_ = 0, fullRecords_ = 0;
  std::chrono::steady_clock::time_point lastFullLog_{};
  std::string scratch_;
};

// Makes the delivery engine open a Spool for every sink with a
// "spool_path" (SetSpoolFactory). Called once by the daemon before it
// creates the sinks; tests that run the engine with a spool call it too.
void InstallDiskSpool();

}  // namespace sinks
