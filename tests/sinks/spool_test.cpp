#include "sinks/spool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "pkg/orvCore/dropCount.h"
#include "sinks/spoolFormat.h"
#include "support/harness.h"

using sinks::Spool;
namespace fs = std::filesystem;

namespace {

const char* kComp = "TestSink(spool)";

// Batches of one size, so that a test can say where batch i lies on disk.
std::string Body(int i) { return fmt::format("m,id={:04} v={:04}i\n", i, i); }
uint64_t RecordsOf(int i) { return static_cast<uint64_t>(i % 3 + 1); }
const uint64_t kFrame = sinks::spoolformat::kHeaderBytes + Body(0).size();

Spool::Options Opts(const std::string& dir, uint64_t maxBytes = 1 << 20, uint64_t framesPerSegment = 4) {
  Spool::Options o;
  o.dir = dir;
  o.maxBytes = maxBytes;
  o.component = kComp;
  o.segmentBytes = framesPerSegment * kFrame;
  return o;
}

std::unique_ptr<Spool> MustOpen(const Spool::Options& o) {
  auto [s, err] = Spool::Open(o);
  EXPECT_FALSE(err) << err.message();
  return std::move(s);
}

void AppendRange(Spool& s, int from, int to) {
  for (int i = from; i < to; ++i) ASSERT_FALSE(s.Append(Body(i), RecordsOf(i)));
}

// Pops up to n batches and returns their ids; checks each batch's count.
std::vector<int> Pop(Spool& s, size_t n = SIZE_MAX) {
  std::vector<int> ids;
  std::string body;
  uint64_t records = 0;
  while (ids.size() < n && s.Front(body, records)) {
    int id = std::stoi(body.substr(5, 4));
    EXPECT_EQ(body, Body(id));
    EXPECT_EQ(records, RecordsOf(id));
    ids.push_back(id);
    s.PopFront();
  }
  return ids;
}

std::vector<int> Ids(int from, int to, std::vector<int> except = {}) {
  std::vector<int> v;
  for (int i = from; i < to; ++i)
    if (std::find(except.begin(), except.end(), i) == except.end()) v.push_back(i);
  return v;
}

uint64_t SumRecords(const std::vector<int>& ids) {
  uint64_t n = 0;
  for (int i : ids) n += RecordsOf(i);
  return n;
}

uint64_t Dropped(const std::string& reason) {
  for (const auto& d : orvcore::DroppedCounts())
    if (d.component == kComp && d.reason == reason) return d.records;
  return 0;
}

std::vector<std::string> Segments(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".seg") v.push_back(e.path().string());
  std::sort(v.begin(), v.end());
  return v;
}

void Patch(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
char ByteAt(const std::string& path, uint64_t offset) { return testsupport::ReadFile(path).at(offset); }
void Flip(const std::string& path, uint64_t offset) {
  Patch(path, offset, std::string(1, static_cast<char>(ByteAt(path, offset) ^ 0x5a)));
}

// A header whose own checksum matches but whose length says 4 GiB.
void HugeLength(const std::string& path, uint64_t offset) {
  std::string h = testsupport::ReadFile(path).substr(offset, sinks::spoolformat::kHeaderBytes);
  for (int i = 0; i < 4; ++i) h[16 + i] = static_cast<char>(0xff);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(h.data()), 24));
  for (int i = 0; i < 4; ++i) h[24 + i] = static_cast<char>(crc >> (8 * i));
  Patch(path, offset, h);
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { orvcore::ResetDroppedCounts(); }
  testsupport::TempDir tmp;
  std::string dir = tmp.path() + "/spool/sink";
};

}  // namespace

TEST_F(SpoolTest, OrderAcrossSegmentsAndRestarts) {
  {
    auto s = MustOpen(Opts(dir));
    EXPECT_TRUE(s->Empty());
    AppendRange(*s, 0, 30);
    EXPECT_EQ(s->Batches(), 30u);
    EXPECT_EQ(s->Records(), SumRecords(Ids(0, 30)));
    EXPECT_EQ(s->Bytes(), 30 * kFrame);
    EXPECT_EQ(Segments(dir).size(), 8u);
    // Front without PopFront hands out the same batch again (a resend).
    std::string b;
    uint64_t n;
    ASSERT_TRUE(s->Front(b, n));
    ASSERT_TRUE(s->Front(b, n));
    EXPECT_EQ(b, Body(0));
    EXPECT_EQ(Pop(*s, 10), Ids(0, 10));
    EXPECT_EQ(Segments(dir).size(), 6u);  // read segments are removed
    ASSERT_FALSE(s->Sync());
  }
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Segments(dir)[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // A restart resends nothing popped and keeps the order; what is added
    // now comes after what the last run left.
    harness::LogCapture log;
    auto s = MustOpen(Opts(dir));
    EXPECT_EQ(s->Batches(), 20u);
    EXPECT_EQ(s->Records(), SumRecords(Ids(10, 30)));
    EXPECT_EQ(log.CountInfo("20 batches (" + std::to_string(SumRecords(Ids(10, 30))) + " records"), 1u);
    AppendRange(*s, 30, 33);
    EXPECT_EQ(Pop(*s, 5), Ids(10, 15));
  }
  {
    auto s = MustOpen(Opts(dir));
    EXPECT_EQ(Pop(*s), Ids(15, 33));
    EXPECT_TRUE(s->Empty());
    EXPECT_EQ(s->Records(), 0u);
    EXPECT_EQ(s->Bytes(), 0u);
    EXPECT_TRUE(Segments(dir).empty());
    // Emptied, it goes on taking batches.
    AppendRange(*s, 40, 42);
    EXPECT_EQ(Pop(*s), Ids(40, 42));
  }
  auto s = MustOpen(Opts(dir));
  EXPECT_TRUE(s->Empty());
  EXPECT_EQ(Dropped("spool full") + Dropped("spool corrupt"), 0u);
}

TEST_F(SpoolTest, BoundDropsOldestSegmentsAndCountsThem) {
  harness::LogCapture log;
  const uint64_t max = 8 * kFrame;  // segments of two frames (a quarter)
  auto s = MustOpen(Opts(dir, max));
  // A batch handed out for sending whose segment the bound then drops: its
  // PopFront does nothing and it is counted as dropped.
  AppendRange(*s, 0, 2);
  std::string b;
  uint64_t n;
  ASSERT_TRUE(s->Front(b, n));
  for (int i = 2; i < 25; ++i) {
    ASSERT_FALSE(s->Append(Body(i), RecordsOf(i)));
    EXPECT_LE(s->Bytes(), max);
  }
  s->PopFront();
  std::vector<int> got = Pop(*s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, Ids(got.front(), 25));
  EXPECT_EQ(Dropped("spool full"), SumRecords(Ids(0, got.front())));
  EXPECT_GE(log.CountError("full"), 1u);

  auto err = s->Append(std::string(max, 'x'), 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("does not fit spool_max_size"), std::string::npos) << err.message();
}

// What the last run left is damaged on disk: reading skips exactly the
// damage, says where once, and counts what it can.
TEST_F(SpoolTest, DamageCostsOnlyTheDamagedBatches) {
  // Three segments of four batches (0-3, 4-7, 8-11); batches 0 and 1 were
  // delivered before the stop, so the cursor's slots hold offsets 1 and 2.
  using Mutate = std::function<void(const std::vector<std::string>& segs, const std::string& cursor)>;
  auto at = [](int batch) { return static_cast<uint64_t>(batch % 4) * kFrame; };
  struct Case {
    const char* name;
    Mutate mutate;
    std::vector<int> delivered;
    uint64_t corrupt;      // records counted as "spool corrupt"
    std::string error;     // in the one error entry, "" for none
  } cases[] = {
      {"intact", [](auto&, auto&) {}, Ids(2, 12), 0, ""},
      {"last batch cut short", [](auto& segs, auto&) { fs::resize_file(segs[2], fs::file_size(segs[2]) - 5); },
       Ids(2, 11), RecordsOf(11), "incomplete batch at offset"},
      {"zeros after the last batch",
       [](auto& segs, auto&) { Patch(segs[2], fs::file_size(segs[2]), std::string(100, '\0')); }, Ids(2, 12), 0,
       "incomplete batch at offset"},
      {"body byte flipped in an older segment", [&](auto& segs, auto&) { Flip(segs[1], at(5) + 30); },
       Ids(2, 12, {5}), RecordsOf(5), "damaged batch at offset"},
      {"body byte flipped in the newest segment", [&](auto& segs, auto&) { Flip(segs[2], at(9) + 30); },
       Ids(2, 12, {9}), RecordsOf(9), "body checksum mismatch"},
      {"magic flipped", [&](auto& segs, auto&) { Flip(segs[1], at(6)); }, Ids(2, 12, {6}), 0,
       fmt::format("bad magic): {} bytes skipped, records unknown", kFrame)},
      {"length field of 4 GiB", [&](auto& segs, auto&) { HugeLength(segs[1], at(4)); }, Ids(2, 12, {4}),
       RecordsOf(4), "length over the limit"},
      {"a whole segment garbage",
       [](auto& segs, auto&) { Patch(segs[1], 0, std::string(fs::file_size(segs[1]), 'x')); },
       Ids(2, 12, {4, 5, 6, 7}), 0, "damaged at offset 0 (bad magic)"},
      // The newest cursor slot torn: the one before it resends one batch.
      {"newest cursor slot damaged", [](auto&, auto& cursor) { Flip(cursor, 10); }, Ids(1, 12), 0, ""},
      {"both cursor slots damaged",
       [](auto&, auto& cursor) {
         Flip(cursor, 10);
         Flip(cursor, sinks::spoolformat::kCursorSlotBytes + 10);
       },
       Ids(0, 12), 0, "cursor: unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvcore::ResetDroppedCounts();
    std::string d = tmp.path() + "/" + c.name;
    {
      auto s = MustOpen(Opts(d));
      AppendRange(*s, 0, 12);
      ASSERT_EQ(Pop(*s, 2), Ids(0, 2));
    }
    auto segs = Segments(d);
    ASSERT_EQ(segs.size(), 3u);
    c.mutate(segs, d + "/cursor");
    harness::LogCapture log;
    auto s = MustOpen(Opts(d));
    uint64_t countedAtOpen = Dropped("spool corrupt");
    uint64_t waiting = s->Records();
    EXPECT_EQ(Pop(*s), c.delivered);
    // Records counts exactly what is delivered and what damage found later
    // costs.
    EXPECT_EQ(waiting, SumRecords(c.delivered) + Dropped("spool corrupt") - countedAtOpen);
    EXPECT_EQ(Dropped("spool corrupt"), c.corrupt);
    EXPECT_TRUE(s->Empty());
    if (!c.error.empty()) {
      EXPECT_EQ(log.Errors().size(), 1u) << ::testing::PrintToString(log.Errors());
      EXPECT_EQ(log.CountError(c.error), 1u) << ::testing::PrintToString(log.Errors());
    } else {
      EXPECT_TRUE(log.Errors().empty()) << ::testing::PrintToString(log.Errors());
    }
    // The cut tail is gone, so a second restart finds nothing to report.
    s.reset();
    log.Clear();
    auto again = MustOpen(Opts(d));
    EXPECT_TRUE(again->Empty());
    EXPECT_TRUE(log.Errors().empty()) << ::testing::PrintToString(log.Errors());
  }
}

// Damage that appears while the spool is open (the disk, another program)
// is stepped over too; the records of the batch that no header vouches for
// any more are counted when its segment is done.
TEST_F(SpoolTest, DamageWhileOpen) {
  harness::LogCapture log;
  auto s = MustOpen(Opts(dir));
  AppendRange(*s, 0, 8);
  Flip(Segments(dir)[0], kFrame);  // the magic of batch 1
  EXPECT_EQ(Pop(*s), Ids(0, 8, {1}));
  EXPECT_EQ(Dropped("spool corrupt"), RecordsOf(1));
  EXPECT_EQ(log.CountError("damaged at offset " + std::to_string(kFrame) + " (bad magic)"), 1u);
  EXPECT_TRUE(s->Empty());
  EXPECT_EQ(s->Records(), 0u);
}

TEST_F(SpoolTest, SecondOpenOfOneDirectoryIsRefused) {
  auto first = MustOpen(Opts(dir));
  auto [second, err] = Spool::Open(Opts(dir));
  EXPECT_FALSE(second);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "spool_path " + dir + ": in use by another process (the lock on " + dir + "/LOCK is held)");
  first.reset();
  EXPECT_TRUE(MustOpen(Opts(dir)));

  testsupport::WriteFile(tmp.file("plain"), "x");
  auto [s, err2] = Spool::Open(Opts(tmp.file("plain")));
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.message().find("not a directory"), std::string::npos) << err2.message();
}

// A write that fails half-way (here the file size limit; a full disk looks
// the same) is an error for that batch only: the partial frame is cut off,
// the batches before and after it are delivered, also after a restart.
TEST_F(SpoolTest, FailedWriteLeavesNoPartialBatch) {
  {
    auto s = MustOpen(Opts(dir, 1 << 20, 100));
    AppendRange(*s, 0, 3);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit lim = was;
    lim.rlim_cur = 3 * kFrame + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    auto err = s->Append(Body(3), RecordsOf(3));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("write " + Segments(dir)[0]), std::string::npos) << err.message();
    EXPECT_EQ(fs::file_size(Segments(dir)[0]), 3 * kFrame);
    EXPECT_EQ(s->Batches(), 3u);
    AppendRange(*s, 4, 6);
    EXPECT_EQ(Pop(*s, 1), Ids(0, 1));
  }
  harness::LogCapture log;
  auto s = MustOpen(Opts(dir));
  EXPECT_EQ(Pop(*s), Ids(1, 6, {3}));
  EXPECT_TRUE(log.Errors().empty()) << ::testing::PrintToString(log.Errors());
}

