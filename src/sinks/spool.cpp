/*
 * Keeps batches in numbered segment files: Append adds a frame to the newest segment, Front reads
 * the oldest frame at readOffset_, and PopFront moves that offset on. Load rebuilds the same state
 * from the directory after a restart, using the cursor file to tell delivered frames from waiting
 * ones. The deque segs_ mirrors the files, oldest first, and the byte, record and batch totals
 * must change together with it. A segment whose end is reached is deleted and the cursor
 * rewritten. Writes only mark dirty flags; Sync clears them once the kernel has confirmed the
 * data.
 */
#include "sinks/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/orvCore/dropCount.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/spoolFormat.h"

namespace sinks {

namespace sf = spoolformat;

namespace {

constexpr const char* kFull = "spool full";
constexpr const char* kCorrupt = "spool corrupt";
constexpr const char* kLockName = "LOCK";
constexpr const char* kCursorName = "cursor";
constexpr size_t kSeqDigits = 20;

// Lets the spoolFormat readers work on a plain descriptor. It does not own fd_, so the Fd it was
// made from must outlive it.
class FdSource final : public sf::Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  ssize_t ReadAt(uint64_t offset, char* dst, size_t n) override {
    for (;;) {
      ssize_t r = ::pread(fd_, dst, n, static_cast<off_t>(offset));
      // A signal restarts the read. Other failures go back with errno untouched, because callers
      // build their log entry from it.
      if (r >= 0 || errno != EINTR) return r;
    }
  }

 private:
  int fd_;
};

// "00000000000000000007.seg" -> 7; 0 for any other name (0 is never used).
uint64_t SeqOfName(const std::string& name) {
  // The name must be exactly 24 characters, so the lock, the cursor and files renamed to
  // ".unreadable" give 0 and are not taken for segments.
  if (name.size() != kSeqDigits + 4 || !name.ends_with(".seg")) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < kSeqDigits; ++i) {
    char c = name[i];
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Twenty digits can exceed 64 bits, so the test comes before the multiplication. For twenty
    // nines, v is 9999999999999999999 before the last digit, above the limit 1844674407370955160,
    // and the name is refused instead of wrapping to a small number.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// mkdir -p with 0700 for what it makes; an existing directory is left as it is.
orvcore::Error MakeDirs(const std::string& dir) {
  // Starting at 1 keeps a leading slash from becoming an empty prefix. "/var/spool" is made in two
  // steps, "/var" at pos 4 and the whole path at pos 10.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return orvcore::OsError("mkdir", prefix, errno);
  }
  struct stat st{};
  // mkdir also reports EEXIST when a plain file has the name, so the type is checked separately.
  if (::stat(dir.c_str(), &st) != 0) return orvcore::OsError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return orvcore::MakeError(fmt::format("spool_path {}: not a directory", dir));
  return {};
}

// fdatasync is enough for appended data, since it also flushes the file size needed to read it
// back. errno is left for the caller's message.
int SyncData(int fd) {
  int r;
  do r = ::fdatasync(fd);
  while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

// With the defaults the segment size is min(8 MiB, 1 GiB / 4), so 8 MiB; with maxBytes of 16 MiB
// it is 4 MiB. The lower limit of 1 keeps it above zero, and then each batch gets a segment of its
// own.
Spool::Spool(Options o) : opts_(std::move(o)), lastSync_(std::chrono::steady_clock::now()) {
  // At least four segments fit under the bound, so the bound never drops
  // more than a quarter of it at once.
  segmentBytes_ = std::max<uint64_t>(1, std::min(opts_.segmentBytes, opts_.maxBytes / 4));
}

// Also runs when Load failed halfway; the dirty flags then keep Sync away from descriptors that
// were not opened. lockFd_ is declared before the other descriptors and so is destroyed after
// them, which holds the directory until they are gone.
Spool::~Spool() {
  if (auto err = Sync()) orvlogger::ComponentError(opts_.component, "spool close:", err);
}

std::pair<std::unique_ptr<Spool>, orvcore::Error> Spool::Open(Options o) {
  if (o.dir.empty()) return {nullptr, orvcore::MakeError("spool_path: empty")};
  // One header and one body byte is the smallest frame that carries anything; a bound below that
  // could hold no batch.
  if (o.maxBytes < sf::kHeaderBytes + 1)
    return {nullptr, orvcore::MakeError(fmt::format("spool_max_size {}: too small", o.maxBytes))};
  std::unique_ptr<Spool> s(new Spool(std::move(o)));
  if (auto err = s->Load()) return {nullptr, err};
  return {std::move(s), orvcore::Error()};
}

std::string Spool::SegmentPath(uint64_t seq) const { return fmt::format("{}/{:020}.seg", opts_.dir, seq); }

// The order matters: the lock is taken before the cursor is read or a segment touched, because
// loading removes, renames and truncates files that a running owner would still be using.
orvcore::Error Spool::Load() {
  const std::string& dir = opts_.dir;
  if (auto err = MakeDirs(dir)) return err;
  dirFd_ = orvcore::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd_) return orvcore::OsError("open", dir, errno);
  lockFd_ = orvcore::Fd(::openat(dirFd_.get(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lockFd_) return orvcore::OsError("open", dir + "/" + kLockName, errno);
  // The lock belongs to this open of the file, so a second Open in the same process is refused
  // too. LOCK_NB makes it fail at once instead of waiting for the owner to exit.
  if (::flock(lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return orvcore::MakeError(fmt::format("spool_path {}: in use by another process (the lock on {}/{} is held)", dir,
                                        dir, kLockName));
    return orvcore::OsError("flock", dir + "/" + kLockName, errno);
  }
  cursorFd_ = orvcore::Fd(::openat(dirFd_.get(), kCursorName, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!cursorFd_) return orvcore::OsError("open", dir + "/" + kCursorName, errno);

  // The newest slot that checks is where the last process was.
  sf::Cursor cur;
  bool haveCursor = false;
  {
    char buf[2 * sf::kCursorSlotBytes];
    // The read may be short: a cursor file just created gives 0 bytes and one written once may
    // hold a single slot. The loop decodes just the part that was read.
    ssize_t n = ::pread(cursorFd_.get(), buf, sizeof buf, 0);
    if (n < 0) return orvcore::OsError("read", dir + "/" + kCursorName, errno);
    for (size_t slot = 0; slot < 2; ++slot) {
      size_t at = slot * sf::kCursorSlotBytes;
      sf::Cursor c;
      // If both slots check, the higher generation wins: with 41 and 42 the cursor is 42. If the
      // write of 42 was torn, its slot fails the check and 41 is used, which costs a resend but no
      // batch.
      if (static_cast<size_t>(n) > at && sf::DecodeCursor(buf + at, static_cast<size_t>(n) - at, c) &&
          (!haveCursor || c.gen > cur.gen)) {
        cur = c;
        haveCursor = true;
      }
    }
    // An empty file is a first start and is not worth an entry; bytes without a usable slot are.
    if (!haveCursor && n > 0)
      orvlogger::ComponentError(opts_.component, fmt::format("spool {}/{}: unreadable, every segment is sent from "
                                                             "its start (batches delivered before may go twice)",
                                                             dir, kCursorName));
    // Counting goes on from the slot that was chosen, so the next write goes to the other one and
    // leaves this one intact.
    cursorGen_ = cur.gen;
  }

  std::vector<uint64_t> seqs;
  std::error_code ec;
  // The iterator's own increment would throw on a read error.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    uint64_t seq = SeqOfName(it->path().filename().string());
    if (seq) seqs.push_back(seq);
  }
  if (ec) return orvcore::MakeError(fmt::format("list {}: {}", dir, ec.message()));
  // Directory order is arbitrary. Both the oldest-first delivery and the test for the newest
  // segment below depend on ascending numbers.
  std::sort(seqs.begin(), seqs.end());
  // The cursor's number counts as well, since it can be higher than that of any file left. A new
  // segment numbered below the cursor would be removed as delivered at the next start.
  nextSeq_ = std::max(seqs.empty() ? 0 : seqs.back(), cur.seq) + 1;

  for (uint64_t seq : seqs) {
    if (haveCursor && seq < cur.seq) {
      // Read to its end before the last stop; only its removal was lost.
      RemoveSegmentFile(seq);
      continue;
    }
    // The offset belongs to the one segment the cursor names; later segments were not started and
    // are read from 0.
    uint64_t from = haveCursor && seq == cur.seq ? cur.offset : 0;
    // One unreadable file does not keep the rest from being sent; it is
    // left where it is for the administrator.
    // One unreadable file does not keep the rest from being sent. It is
    // renamed out of the spool's names, so that no later run removes it as
    // delivered, and left for the administrator.
    if (auto err = LoadSegment(seq, seq == seqs.back(), from)) {
      std::string path = SegmentPath(seq), kept = path + ".unreadable";
      bool moved = ::rename(path.c_str(), kept.c_str()) == 0;
      dirDirty_ = dirDirty_ || moved;
      orvlogger::ComponentError(opts_.component, "spool:", err,
                                moved ? "(not sent; kept as " + kept + ")" : std::string("(not sent)"));
    }
  }
  if (!segs_.empty())
    orvlogger::ComponentInfo(opts_.component,
                             fmt::format("spool {}: {} batches ({} records, {}) left by the last run, sent first", dir,
                                         pendingBatches_, pendingRecords_, orvcore::SizeText(diskBytes_)));
  return {};
}

// Walks the frames of one file, splits them at the cursor into delivered and waiting, and appends
// a Segment with what is waiting. Load must call it in ascending order. An error leaves segs_ and
// the totals as they were.
orvcore::Error Spool::LoadSegment(uint64_t seq, bool newest, uint64_t cursorOffset) {
  std::string path = SegmentPath(seq);
  // The newest segment may end in a torn write that is cut off, so it is
  // opened for writing.
  orvcore::Fd fd(::open(path.c_str(), (newest ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (!fd) return orvcore::OsError("open", path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return orvcore::OsError("stat", path, errno);
  uint64_t size = static_cast<uint64_t>(st.st_size);

  // Collects the result of the walk. Frames and damage that end at or before the cursor just move
  // start forward. For example, with frames at 0-100 and 100-250 and the cursor at 100, start
  // becomes 100 and one batch is counted.
  struct Walker final : sf::Visitor {
    Spool* self;
    const std::string* path;
    bool newest;
    uint64_t cursor;
    uint64_t start = 0;          // where reading begins: the frame or damage holding cursor
    uint64_t tornAt = UINT64_MAX;
    uint64_t records = 0, batches = 0;
    std::vector<Hole> holes;
    void OnFrame(const sf::Frame& f) override {
      if (f.End() <= cursor) {
        start = f.End();
        return;
      }
      // A cursor that is not on a frame boundary cannot be read from, so it moves back to the
      // start of the frame: sending a batch twice is preferred to losing it.
      if (f.offset < cursor) {
        orvlogger::ComponentError(self->opts_.component,
                                  fmt::format("spool {}: cursor at offset {} is inside a batch; it is sent again "
                                              "from offset {}",
                                              *path, cursor, f.offset));
        start = f.offset;
      }
      records += f.records;
      ++batches;
    }
    void OnBad(uint64_t begin, uint64_t end, sf::Fault fault, const sf::Frame* known, bool atEnd) override {
      if (end <= cursor) {  // delivered before the last stop
        start = end;
        return;
      }
      if (begin < cursor) start = begin;
      uint64_t lost = known ? known->records : 0;
      // These records are counted as dropped here and are not added to records, so FinishHead does
      // not count them a second time.
      if (lost) orvcore::CountDropped(self->opts_.component, kCorrupt, lost);
      std::string what = known ? fmt::format("{} records lost", lost) : std::string("records unknown");
      // Damage at the end of the newest file is cut off. Elsewhere it becomes a hole, because
      // valid frames may follow it or the file is open for reading only.
      if (atEnd && newest) {
        tornAt = begin;
        orvlogger::ComponentError(self->opts_.component,
                                  fmt::format("spool {}: incomplete batch at offset {} ({} bytes, {}: {}) cut off; "
                                              "the last run stopped while writing it or lost power",
                                              *path, begin, end - begin, sf::FaultText(fault), what));
        return;
      }
      orvlogger::ComponentError(self->opts_.component,
                                fmt::format("spool {}: damaged at offset {} ({}): {} bytes skipped, {}", *path, begin,
                                            sf::FaultText(fault), end - begin, what));
      holes.push_back({begin, end});
    }
  } w;
  w.self = this;
  w.path = &path;
  w.newest = newest;
  w.cursor = cursorOffset;
  FdSource src(fd.get());
  // Only the newest segment can hold writes a power loss tore; the bodies of
  // the others are checked when they are read.
  if (!sf::WalkSegment(src, 0, size, opts_.maxBatchBytes, newest, w, scratch_))
    return orvcore::OsError("read", path, errno);
  // The cursor may lie past the end when it reached the disk but the last appended data did not.
  // Nothing is left to read then.
  if (cursorOffset >= size) w.start = size;

  if (w.tornAt != UINT64_MAX) {
    if (::ftruncate(fd.get(), static_cast<off_t>(w.tornAt)) != 0) return orvcore::OsError("truncate", path, errno);
    size = w.tornAt;
    w.start = std::min(w.start, size);
  }
  if (w.batches == 0) {
    // Delivered, empty, or nothing in it readable (and that was logged).
    fd.reset();
    RemoveSegmentFile(seq);
    return {};
  }
  // readOffset_ refers to the front segment, so only the first one kept sets it.
  if (segs_.empty()) readOffset_ = w.start;
  Segment s;
  s.seq = seq;
  s.end = size;
  s.records = w.records;
  s.batches = w.batches;
  s.holes = std::move(w.holes);
  // The whole file counts towards the bound, including delivered frames and holes, since space
  // comes back only when the file is removed.
  diskBytes_ += s.end;
  pendingRecords_ += s.records;
  pendingBatches_ += s.batches;
  segs_.push_back(std::move(s));
  return {};
}

// A file that is already gone is no error. The directory is marked dirty so that the next Sync
// makes the removal durable.
void Spool::RemoveSegmentFile(uint64_t seq) {
  std::string path = SegmentPath(seq);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    orvlogger::ComponentError(opts_.component, "spool:", orvcore::OsError("remove", path, errno));
  dirDirty_ = true;
}

// O_EXCL refuses to write into an existing file. nextSeq_ moves on only after the file was made,
// so a failed create, on a full disk for example, uses up no number.
orvcore::Error Spool::OpenWriter() {
  uint64_t seq = nextSeq_;
  std::string path = SegmentPath(seq);
  orvcore::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return orvcore::OsError("create", path, errno);
  ++nextSeq_;
  writeFd_ = std::move(fd);
  writing_ = true;
  dirDirty_ = true;
  Segment s;
  s.seq = seq;
  segs_.push_back(std::move(s));
  return {};
}

orvcore::Error Spool::CloseWriter() {
  if (!writing_) return {};
  orvcore::Error err;
  // A closed segment is durable, name included, so that only the newest
  // one can lose batches to a power loss.
  if (dataDirty_ && SyncData(writeFd_.get()) != 0) err = orvcore::OsError("sync", SegmentPath(segs_.back().seq), errno);
  // Syncing the file does not make its directory entry durable; that takes an fsync of the
  // directory. If it fails, dirDirty_ stays set and the next Sync tries again.
  if (!err && dirDirty_) {
    if (::fsync(dirFd_.get()) != 0) err = orvcore::OsError("sync", opts_.dir, errno);
    else dirDirty_ = false;
  }
  dataDirty_ = false;
  writeFd_.reset();
  writing_ = false;
  return err;
}

// Removes segments from the front until needed more bytes fit. With maxBytes 100, 90 in use and a
// frame of 20, dropping a segment of 25 leaves 65 + 20 = 85 and the loop ends. Append has refused
// frames larger than maxBytes, so an empty spool has room.
void Spool::DropOldest(uint64_t needed) {
  while (!segs_.empty() && diskBytes_ + needed > opts_.maxBytes) {
    Segment& s = segs_.front();
    if (s.records) orvcore::CountDropped(opts_.component, kFull, s.records);
    // A spool that stays full drops a segment every few seconds: one entry
    // when it starts, then one a minute with the counts.
    fullBatches_ += s.batches;
    fullRecords_ += s.records;
    auto now = std::chrono::steady_clock::now();
    if (!fullLogged_ || now - lastFullLog_ >= std::chrono::minutes(1)) {
      orvlogger::ComponentError(opts_.component,
                                fmt::format("spool {} full ({}): dropped the oldest {} batches ({} records)",
                                            opts_.dir, orvcore::SizeText(opts_.maxBytes), fullBatches_,
                                            fullRecords_));
      fullLogged_ = true;
      lastFullLog_ = now;
      fullBatches_ = fullRecords_ = 0;
    }
    // The batch handed out by Front may be in this segment. Clearing the mark turns the later
    // PopFront into a no-op, so it does not take records from another segment.
    if (front_.valid && front_.seq == s.seq) front_.valid = false;
    RemoveHead();
  }
  WriteCursor();
}

orvcore::Error Spool::Append(std::string_view body, uint64_t records) {
  if (body.size() > opts_.maxBatchBytes)
    return orvcore::MakeError(fmt::format("spool {}: batch of {} is larger than the largest taken ({})", opts_.dir,
                                      orvcore::SizeText(body.size()), orvcore::SizeText(opts_.maxBatchBytes)));
  uint64_t frame = sf::kHeaderBytes + body.size();
  if (frame > opts_.maxBytes)
    return orvcore::MakeError(fmt::format("spool {}: batch of {} does not fit spool_max_size ({})", opts_.dir,
                                      orvcore::SizeText(body.size()), orvcore::SizeText(opts_.maxBytes)));
  // A segment is closed before the frame that would take it over the limit. The test for end > 0
  // lets a batch larger than segmentBytes_ go into an empty segment instead of rolling again.
  if (writing_ && segs_.back().end > 0 && segs_.back().end + frame > segmentBytes_) {
    // The batches are written already; a failed sync only weakens the
    // power-loss promise for them, so it is logged and appending goes on.
    if (auto err = CloseWriter()) orvlogger::ComponentError(opts_.component, "spool:", err);
  }
  // This comes before the test of writing_ because dropping may reach the segment being written,
  // which closes it; a new one is then opened below.
  if (diskBytes_ + frame > opts_.maxBytes) DropOldest(frame);
  if (!writing_) {
    if (auto err = OpenWriter()) return err;
  }
  Segment& s = segs_.back();
  char header[sf::kHeaderBytes];
  sf::EncodeHeader(body, records, header);
  iovec iov[2] = {{header, sizeof header}, {const_cast<char*>(body.data()), body.size()}};
  uint64_t at = s.end, left = frame;
  int idx = 0;
  while (left > 0) {
    ssize_t n = ::pwritev(writeFd_.get(), iov + idx, 2 - idx, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is treated as an I/O error, since retrying it could loop without end.
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      std::string path = SegmentPath(s.seq);
      // Cut the partial frame off, so the next batch starts on a frame
      // boundary; failing that, the segment is closed at its last frame
      // (what follows on disk is stepped over when read after a restart).
      if (::ftruncate(writeFd_.get(), static_cast<off_t>(s.end)) != 0) {
        writeFd_.reset();
        writing_ = false;
      }
      return orvcore::OsError("write", path, e);
    }
    at += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
    // After a short write, steps the two buffers past what was taken. If the header and 10 bytes
    // of a 50-byte body were written, idx becomes 1 and the body buffer is left with 40 bytes
    // starting at its byte 10.
    for (size_t k = static_cast<size_t>(n); k > 0;) {
      size_t take = std::min(k, iov[idx].iov_len);
      iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + take;
      iov[idx].iov_len -= take;
      k -= take;
      if (iov[idx].iov_len == 0 && idx < 1) ++idx;
    }
  }
  // The segment and the totals grow only after the whole frame is written. Front reads no further
  // than end, so it cannot see a partial frame.
  s.end += frame;
  s.records += records;
  ++s.batches;
  diskBytes_ += frame;
  pendingRecords_ += records;
  ++pendingBatches_;
  dataDirty_ = true;
  MaybeSync();
  return {};
}

void Spool::FinishHead() {
  Segment& s = segs_.front();
  // What is left was in damage found while reading (logged there).
  if (s.records) orvcore::CountDropped(opts_.component, kCorrupt, s.records);
  // The file goes first, then the cursor. A stop in between leaves a cursor naming a missing file,
  // and Load then reads the later segments from 0, which is right because none of them was
  // started.
  RemoveHead();
  WriteCursor();
}

void Spool::RemoveHead() {
  Segment& s = segs_.front();
  if (writing_ && segs_.size() == 1) {
    // Nothing waits: give the space back now rather than at the next roll.
    writeFd_.reset();
    writing_ = false;
    dataDirty_ = false;
  }
  // A descriptor left open would keep the deleted file's disk space in use.
  if (readFd_ && readFdSeq_ == s.seq) readFd_.reset();
  RemoveSegmentFile(s.seq);
  diskBytes_ -= s.end;
  pendingRecords_ -= s.records;
  pendingBatches_ -= s.batches;
  segs_.pop_front();
  readOffset_ = 0;
}

void Spool::Advance(uint64_t to) {
  readOffset_ = to;
  WriteCursor();
}

// Records the read position in the slot the last write did not use. It does not sync; cursorDirty_
// leaves that to Sync.
void Spool::WriteCursor() {
  sf::Cursor c;
  c.gen = ++cursorGen_;
  // With no segment left, the cursor names the number the next segment will get, at offset 0, so
  // that a restart reads that segment from its start.
  c.seq = segs_.empty() ? nextSeq_ : segs_.front().seq;
  c.offset = segs_.empty() ? 0 : readOffset_;
  char slot[sf::kCursorSlotBytes];
  sf::EncodeCursor(c, slot);
  // Generation 42 goes to slot 0 and 43 to slot 1, so a torn write damages one slot and the
  // previous position survives in the other.
  off_t at = static_cast<off_t>((c.gen % 2) * sf::kCursorSlotBytes);
  ssize_t n;
  do n = ::pwrite(cursorFd_.get(), slot, sizeof slot, at);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof slot)) {
    cursorDirty_ = true;
    cursorErrorLogged_ = false;
    return;
  }
  // Delivery goes on; a restart would send again what was delivered since
  // the last cursor written. Logged once until a write succeeds again.
  if (!cursorErrorLogged_) {
    orvlogger::ComponentError(opts_.component, "spool:",
                              orvcore::OsError("write", opts_.dir + "/" + kCursorName, n < 0 ? errno : EIO),
                              "(a restart sends delivered batches again)");
    cursorErrorLogged_ = true;
  }
}

// Loops until a frame checks or nothing is left, stepping over holes, unreadable files and damage
// on the way. It does not move past the batch it returns, so calling it again without PopFront
// gives the same batch, which is how a failed send is retried.
bool Spool::Front(std::string& body, uint64_t& records) {
  front_.valid = false;
  while (!segs_.empty()) {
    Segment& s = segs_.front();
    if (readOffset_ >= s.end) {
      // The segment being written has been read to its end but may still grow, so it is kept.
      if (writing_ && segs_.size() == 1) return false;
      // This removes the segment s refers to, so the loop has to start over and take the new
      // front.
      FinishHead();
      continue;
    }
    bool inHole = false;
    for (const Hole& h : s.holes) {
      if (h.begin <= readOffset_ && readOffset_ < h.end) {
        Advance(h.end);
        inHole = true;
        break;
      }
    }
    if (inHole) continue;
    if (!readFd_ || readFdSeq_ != s.seq) {
      std::string path = SegmentPath(s.seq);
      readFd_ = orvcore::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!readFd_) {
        orvlogger::ComponentError(opts_.component, "spool:", orvcore::OsError("open", path, errno),
                                  fmt::format("({} records lost)", s.records));
        readOffset_ = s.end;
        FinishHead();
        continue;
      }
      readFdSeq_ = s.seq;
    }
    FdSource src(readFd_.get());
    sf::Frame f;
    sf::Fault ft = sf::ReadHeader(src, readOffset_, s.end, opts_.maxBatchBytes, f);
    if (ft == sf::Fault::None) ft = sf::ReadBody(src, f, body);
    if (ft == sf::Fault::None) {
      // Remembers exactly which frame was handed out, so that PopFront can tell whether it is
      // still the front one.
      front_ = {true, s.seq, readOffset_, f.End(), f.records};
      records = f.records;
      return true;
    }
    // Only damage gets this far.
    std::string path = SegmentPath(s.seq);
    if (ft == sf::Fault::Io) {
      orvlogger::ComponentError(opts_.component, "spool:", orvcore::OsError("read", path, errno),
                                fmt::format("at offset {}: the rest of the file is skipped ({} records lost)",
                                            readOffset_, s.records));
      readOffset_ = s.end;
      FinishHead();
      continue;
    }
    // For these faults the header's own fields are used: its length says where the next frame
    // starts and its record count what was lost. Other faults need a search for the next frame.
    bool known = ft == sf::Fault::Version || ft == sf::Fault::BodyCrc || ft == sf::Fault::ShortBody ||
                 (ft == sf::Fault::TooLong && f.End() <= s.end);
    if (known) {
      // Limited to what the segment still holds, because the unsigned counters would wrap below
      // zero.
      uint64_t lost = std::min(f.records, s.records);
      orvlogger::ComponentError(opts_.component, fmt::format("spool {}: damaged batch at offset {} ({}): {} records "
                                                             "lost",
                                                             path, readOffset_, sf::FaultText(ft), f.records));
      if (f.records) orvcore::CountDropped(opts_.component, kCorrupt, f.records);
      s.records -= lost;
      pendingRecords_ -= lost;
      if (s.batches) {
        --s.batches;
        --pendingBatches_;
      }
      // A body cut short ends beyond the segment, so the step stops at s.end.
      Advance(std::min(f.End(), s.end));
      continue;
    }
    // Damage that came after Open: its records stay in the segment's count
    // and are counted as lost when the segment is done.
    bool ioError = false;
    uint64_t next = sf::FindNextFrame(src, readOffset_, s.end, opts_.maxBatchBytes, scratch_, ioError);
    orvlogger::ComponentError(opts_.component,
                              fmt::format("spool {}: damaged at offset {} ({}): {} bytes skipped", path, readOffset_,
                                          sf::FaultText(ft), next - readOffset_));
    Advance(next);
  }
  return false;
}

void Spool::PopFront() {
  // Does nothing unless the marked frame is still at the read position, which covers a second
  // call, a call without Front and a segment dropped in between.
  if (!front_.valid || segs_.empty() || segs_.front().seq != front_.seq || readOffset_ != front_.offset) return;
  Segment& s = segs_.front();
  front_.valid = false;
  uint64_t r = std::min(front_.records, s.records);
  s.records -= r;
  pendingRecords_ -= r;
  if (s.batches) {
    --s.batches;
    --pendingBatches_;
  }
  readOffset_ = front_.end;
  // If this was the last frame, the file is deleted even when it is the one being written, and the
  // next Append starts a new segment. Otherwise the new offset is saved.
  if (readOffset_ >= s.end) FinishHead();
  else WriteCursor();
  MaybeSync();
}

// Called after each Append and PopFront, so syncs happen only while batches move; no timer runs
// here. Repeated failures give one log entry until a Sync succeeds.
void Spool::MaybeSync() {
  auto now = std::chrono::steady_clock::now();
  if (!(dataDirty_ || cursorDirty_ || dirDirty_) || now - lastSync_ < opts_.syncInterval) return;
  if (auto err = Sync()) {
    if (!syncErrorLogged_) orvlogger::ComponentError(opts_.component, "spool:", err);
    syncErrorLogged_ = true;
  }
}

orvcore::Error Spool::Sync() {
  // Set before the work, so a failing disk is tried once per interval and not on each batch.
  lastSync_ = std::chrono::steady_clock::now();
  orvcore::Error first;
  // The three syncs are independent: a failure does not stop the others, its flag stays set for
  // the next attempt, and the first error is the one returned.
  if (writing_ && dataDirty_) {
    if (SyncData(writeFd_.get()) != 0) first = orvcore::OsError("sync", SegmentPath(segs_.back().seq), errno);
    else dataDirty_ = false;
  }
  if (cursorDirty_) {
    if (SyncData(cursorFd_.get()) != 0) {
      if (!first) first = orvcore::OsError("sync", opts_.dir + "/" + kCursorName, errno);
    } else {
      cursorDirty_ = false;
    }
  }
  if (dirDirty_) {
    if (::fsync(dirFd_.get()) != 0) {
      if (!first) first = orvcore::OsError("sync", opts_.dir, errno);
    } else {
      dirDirty_ = false;
    }
  }
  if (!first) syncErrorLogged_ = false;
  return first;
}

// Connects the engine to this class through a factory. segmentBytes, maxBatchBytes and
// syncInterval are not part of what is copied, so they keep the defaults of Spool::Options.
void InstallDiskSpool() {
  SetSpoolFactory([](const SpoolOptions& so) -> std::pair<std::unique_ptr<SpoolStore>, orvcore::Error> {
    Spool::Options o;
    o.dir = so.path;
    o.maxBytes = so.maxBytes;
    o.component = so.component;
    auto [s, err] = Spool::Open(std::move(o));
    return {std::move(s), err};
  });
}

}  // namespace sinks
