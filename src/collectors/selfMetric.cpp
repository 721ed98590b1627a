/*
 * Reports what the running process itself consumes, in groups that the configuration switches on
 * one by one. Init binds the switches and sets the common tags and meta data; Read then asks the C
 * library, the kernel and the daemon's drop counters in turn and sends the results under a single
 * time stamp. The figures are sent as obtained, so counters such as CPU time are running totals
 * and not rates.
 */
#include "collectors/selfMetric.h"

#include <malloc.h>
#include <sys/resource.h>

#include "pkg/hostfs/hostfs.h"
#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/numparse.h"
#include "pkg/orvLogger/orvLogger.h"

namespace collectors {

namespace {

// The "Threads:" line of /proc/self/status; 0 when it cannot be read.
int64_t threadCount(std::string& buf) {
  // The buffer is the caller's, so its storage is reused between readings. Each failure gives 0,
  // which a running process cannot have as a real count, so Read can take it as unknown.
  if (!hostfs::ReadNode("/proc/self/status", buf)) return 0;
  std::string_view s = buf;
  // The leading line break ties the match to the start of a line. The 9 skipped below is the
  // length of this search text: from "\nThreads:\t12\n" it leaves "\t12", which trims and parses
  // to 12.
  size_t p = s.find("\nThreads:");
  if (p == std::string_view::npos) return 0;
  s.remove_prefix(p + 9);
  s = s.substr(0, s.find('\n'));
  int64_t n = 0;
  if (orvcore::ParseInt64(orvcore::TrimSpace(s), 10, n)) return 0;
  return n;
}

}  // namespace

orvcore::Error SelfCollector::Init(const std::string& rawConfig) {
  name = "SelfCollector";
  parallel = true;
  meta = {{"source", name}, {"group", "Self"}};
  tags_ = {{"type", "node"}};
  // Back to all switches off, so that a repeated Init does not inherit earlier settings.
  config = Config{};
  orvconfig::Binder b;
  b.Bool("read_mem_stats", config.read_mem_stats).Bool("read_threads", config.read_threads);
  b.Bool("read_native_calls", config.read_native_calls).Bool("read_rusage", config.read_rusage);
  b.Bool("read_drop_counts", config.read_drop_counts);
  if (orvcore::Error err = b.BindText(rawConfig, "config")) {
    orvlogger::ComponentError(name, "Error reading config:", err.message());
    return err;
  }
  if (config.read_native_calls)
    orvlogger::ComponentInfo(name, "read_native_calls: this daemon makes no separate native calls to count;",
                             "num_native_calls is not sent");
  init = true;
  return {};
}

void SelfCollector::Read(orvcore::Duration, const MetricChan& out) {
  if (!init) return;
  const orvcore::Time now = orvcore::Now();
  orvmetric::FieldMap fields;
  // Sends one value with the node tags; the captured field map holds a single entry that each call
  // overwrites.
  auto send = [&](std::string_view metric, orvmetric::FieldValue v, const orvmetric::MetaMap& m) {
    fields.set("value", std::move(v));
    Send(out, metric, tags_, m, fields, now);
  };

  if (config.read_mem_stats) {
    // glibc knows the bytes of its chunks in use and free and what it got
    // from the system, but neither a count of live objects nor a running
    // total of allocations nor what it gave back: those figures are left out.
    // Chunks in use are the live objects, so heap_alloc and heap_inuse agree.
    const struct mallinfo2 mi = ::mallinfo2();
    // A copy, so that the unit does not end up on the records without one.
    orvmetric::MetaMap bytes = meta;
    bytes.set("unit", "Bytes");
    // Large blocks that glibc maps directly are counted apart from the arenas and must be added.
    // With 10 MB of arenas, 7 used and 3 free, plus 5 MB mapped, in use is 12, sys 15 and idle 3.
    const uint64_t inuse = static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
    send("heap_alloc", orvmetric::FieldValue(inuse), bytes);
    send("heap_sys", orvmetric::FieldValue(static_cast<uint64_t>(mi.arena) + static_cast<uint64_t>(mi.hblkhd)), bytes);
    send("heap_idle", orvmetric::FieldValue(static_cast<uint64_t>(mi.fordblks)), bytes);
    send("heap_inuse", orvmetric::FieldValue(inuse), bytes);
  }
  if (config.read_threads) {
    int64_t n = threadCount(buf_);
    if (n > 0) send("num_threads", orvmetric::FieldValue(n), meta);
  }
  struct rusage ru;
  // The structure is filled only by a successful call, so the values are read only inside this
  // branch.
  if (config.read_rusage && ::getrusage(RUSAGE_SELF, &ru) == 0) {
    orvmetric::MetaMap secs = meta;
    secs.set("unit", "seconds");
    // Seconds and microseconds are joined into one number: 2 s and 500000 us give 2.5.
    send(
        "rusage_user_time",
        orvmetric::FieldValue(static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6),
        secs);
    send(
        "rusage_system_time",
        orvmetric::FieldValue(static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6),
        secs);
    send("rusage_vol_ctx_switch", orvmetric::FieldValue(static_cast<int64_t>(ru.ru_nvcsw)), meta);
    send("rusage_invol_ctx_switch", orvmetric::FieldValue(static_cast<int64_t>(ru.ru_nivcsw)), meta);
    send("rusage_signals", orvmetric::FieldValue(static_cast<int64_t>(ru.ru_nsignals)), meta);
    send("rusage_major_pgfaults", orvmetric::FieldValue(static_cast<int64_t>(ru.ru_majflt)), meta);
    send("rusage_minor_pgfaults", orvmetric::FieldValue(static_cast<int64_t>(ru.ru_minflt)), meta);
  }
  if (config.read_drop_counts) {
    uint64_t total = 0;
    // A separate copy, because component and reason must not stay in the tags of the node-wide
    // records. Both are overwritten in each round, so no value carries over from the previous
    // entry.
    orvmetric::TagMap dropTags = tags_;
    for (const auto& d : orvcore::DroppedCounts()) {
      dropTags.set("component", d.component);
      dropTags.set("reason", d.reason);
      fields.set("value", orvmetric::FieldValue(d.records));
      Send(out, "dropped_records", dropTags, meta, fields, now);
      total += d.records;
    }
    // Sent even when nothing was dropped, as 0, so the series exists from the first reading.
    send("dropped_records_total", orvmetric::FieldValue(total), meta);
  }
}

}  // namespace collectors
