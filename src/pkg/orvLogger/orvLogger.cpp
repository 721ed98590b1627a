/*
 * Writes log entries as single lines with a level prefix and a clock, and turns values of many
 * types into text for them. Write and PlainStderr build the line first, then take one process-wide
 * lock to send it to a descriptor or to a Capture that is set. SetOutput and SwapCapture change
 * the destination under the same lock, so a switch cannot fall in the middle of an entry. The
 * debug flag lies outside that lock, and Write does not consult it.
 */
#include "pkg/orvLogger/orvLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "pkg/orvCore/posix.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace orvlogger {

namespace detail {

// Atomic because it is set without the state lock. Relaxed order is enough for a lone flag that
// publishes no other data.
std::atomic<bool> globalDebug{false};

namespace {

// A line writer: prefix, destination descriptor and a lock that keeps each
// entry in one piece.
struct LineWriter {
  std::string prefix;
  int fd;
};

struct State {
  orv::Mutex mu;  // guards every field below and serialises writes
  int errFd ORV_GUARDED_BY(mu) = STDERR_FILENO;  // destination of debug, error and warning entries
  orvposix::Fd owned ORV_GUARDED_BY(mu);         // file opened by SetOutput
  // While non-null, entries go to this object and not to a descriptor. It is borrowed, so whoever
  // set it must keep it alive until it is swapped out.
  Capture* capture ORV_GUARDED_BY(mu) = nullptr;
};

// Never destroyed: entries may still be written by other objects' destructors
// at exit, and the log file stays open until the process ends.
State& state() {
  static State& s = *new State;
  return s;
}

// Continues after short writes and after interruption by a signal. On another error the rest of
// the entry is dropped silently, as there is nowhere left to report it. Callers hold the state
// lock, which keeps the pieces of one entry together.
void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string formatLine(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + 20 + message.size() + 1);
  line += prefix;
  line += orv::FormatLogClock(orv::Now());
  line += ' ';
  line += message;
  // Adds a newline only when the message brings none, so entries do not gain blank lines.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

// The line is formatted before locking to keep the lock short, so entries from two threads can
// appear in a slightly different order than their clocks.
void Write(Writer w, std::string_view message) {
  State& s = state();
  std::string_view prefix;
  switch (w) {
    case Writer::Debug: prefix = "DEBUG "; break;
    case Writer::Info: prefix = "INFO "; break;
    case Writer::Error: prefix = "ERROR "; break;
    case Writer::Warn: prefix = "WARN "; break;
    case Writer::Default: prefix = ""; break;
  }
  std::string line = formatLine(prefix, message);
  orv::MutexLock lk(s.mu);
  if (s.capture) {
    std::string m(message);
    // Captured messages carry neither prefix nor clock, and one trailing newline is removed, so
    // "up\n" is stored as "up".
    if (!m.empty() && m.back() == '\n') m.pop_back();
    if (w == Writer::Debug) s.capture->debug.push_back(std::move(m));
    else if (w == Writer::Info) s.capture->info.push_back(std::move(m));
    else if (w == Writer::Error) s.capture->error.push_back(std::move(m));
    else if (w == Writer::Warn) s.capture->warn.push_back(std::move(m));
    return;
  }
  // Info and default entries stay on standard output; SetOutput moves just the other levels.
  int fd = (w == Writer::Info || w == Writer::Default) ? STDOUT_FILENO : s.errFd;
  writeAll(fd, line);
}

// Builds, for example, "[main.cpp:42] ", with the space that separates it from the message.
std::string ErrorPrefix(const std::source_location& loc) {
  std::string p = "[";
  p += loc.file_name();
  p += ':';
  p += std::to_string(loc.line());
  p += "] ";
  return p;
}

std::string ComponentErrorPrefix(std::string_view component, const std::source_location& loc) {
  std::string p = "[";
  p += component;
  p += '|';
  p += loc.file_name();
  p += ':';
  p += std::to_string(loc.line());
  p += "] ";
  return p;
}

void AppendItem(std::string& out, std::string_view v) { out.append(v); }
// A null pointer must be caught here, because appending it as a C string is undefined.
void AppendItem(std::string& out, const char* v) { out.append(v ? v : "<nil>"); }
void AppendItem(std::string& out, const std::string& v) { out.append(v); }
void AppendItem(std::string& out, bool v) { out += v ? "true" : "false"; }
// A char prints as its number: 'A' gives "65".
void AppendItem(std::string& out, char v) { out += std::to_string(static_cast<int>(v)); }
void AppendItem(std::string& out, double v) { orv::AppendFloat64(out, v); }
void AppendItem(std::string& out, float v) { orv::AppendFloat32(out, v); }
void AppendItem(std::string& out, long long v) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of room
  // and its error code needs no check.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}
void AppendItem(std::string& out, unsigned long long v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}
void AppendItem(std::string& out, const orv::Error& v) { out += v ? v.message() : "<nil>"; }
void AppendItem(std::string& out, orv::Time v) { out += orv::FormatTime(v); }
void AppendItem(std::string& out, orv::Duration v) { out += orv::FormatDuration(v); }
void AppendItem(std::string& out, const orvmetric::OrvMetric& v) { out += v.String(); }
void AppendItem(std::string& out, const orvmetric::OrvMetricPtr& v) { out += v ? v->String() : "<nil>"; }
void AppendItem(std::string& out, const orvmetric::FieldValue& v) { orvmetric::AppendValue(out, v); }

}  // namespace detail

void SetDebug(bool on) { detail::globalDebug.store(on, std::memory_order_relaxed); }

// "stderr" and "stdout" select the standard streams; other names are opened as files for
// appending.
void SetOutput(const std::string& name) {
  auto& s = detail::state();
  orv::MutexLock lk(s.mu);
  if (name == "stderr" || name == "stdout") {
    s.owned.reset();
    s.errFd = name == "stderr" ? STDERR_FILENO : STDOUT_FILENO;
    return;
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // If the file cannot be opened, the earlier destination stays in use.
  if (fd < 0) return;
  s.owned.reset(fd);
  s.errFd = fd;
}

// Writes to standard error even when SetOutput has chosen another destination. A capture still
// takes precedence and receives the text unchanged, including a trailing newline.
void PlainStderr(std::string_view text) {
  std::string line = orv::FormatLogClock(orv::Now());
  line += ' ';
  line += text;
  if (line.back() != '\n') line += '\n';
  auto& s = detail::state();
  orv::MutexLock lk(s.mu);
  if (s.capture) {
    s.capture->error.emplace_back(text);
    return;
  }
  detail::writeAll(STDERR_FILENO, line);
}

void SetCapture(Capture* c) { SwapCapture(c); }

// Returns the previous capture so that a caller can put it back later. Entries are added under the
// same lock, so once this returns no logging call is still writing to the old one.
Capture* SwapCapture(Capture* c) {
  auto& s = detail::state();
  orv::MutexLock lk(s.mu);
  Capture* old = s.capture;
  s.capture = c;
  return old;
}

}  // namespace orvlogger
