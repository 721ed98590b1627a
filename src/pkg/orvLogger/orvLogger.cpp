#include "pkg/orvLogger/orvLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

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
  orvcore::Mutex mu;  // guards every field below and serialises writes
  int errFd ORV_GUARDED_BY(mu) = STDERR_FILENO;  // destination of debug, error and warning entries
  orvcore::Fd owned ORV_GUARDED_BY(mu);         // file opened by SetOutput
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

// The length of the valid UTF-8 sequence at s[i] (which is >= 0x80), or 0.
size_t utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// The offset of the first byte that must not reach the log as it is: a
// control character (C0 or DEL) or a byte that is no part of valid UTF-8.
size_t firstUnsafe(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    if (c < 0x80) return i;
    const size_t len = utf8Length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

// One entry is one line, whatever its items hold: text from peers (a
// header, a Redfish name, a command's output) could otherwise end the line
// and write one of its own, or put raw bytes into the file.
void appendEscaped(std::string& out, std::string_view s) {
  size_t done = 0;
  for (size_t i = firstUnsafe(s, 0); i != std::string_view::npos; i = firstUnsafe(s, done)) {
    out.append(s.substr(done, i - done));
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += fmt::format("\\x{:02x}", c);
    done = i + 1;
  }
  out.append(s.substr(done));
}

std::string formatLine(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + 20 + message.size() + 1);
  line += prefix;
  line += orvcore::FormatLogClock(orvcore::Now());
  line += ' ';
  appendEscaped(line, message);
  line += '\n';
  return line;
}

// The message as it goes into the line: a newline that ends it is the
// line's own, not part of the text.
std::string_view trimEnd(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

}  // namespace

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
  message = trimEnd(message);
  std::string line = formatLine(prefix, message);
  orvcore::MutexLock lk(s.mu);
  if (s.capture) {
    std::string m;
    appendEscaped(m, message);
    if (w == Writer::Debug) s.capture->debug.push_back(std::move(m));
    else if (w == Writer::Info) s.capture->info.push_back(std::move(m));
    else if (w == Writer::Error) s.capture->error.push_back(std::move(m));
    else if (w == Writer::Warn) s.capture->warn.push_back(std::move(m));
    return;
  }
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
void AppendItem(std::string& out, const char* v) { out.append(v ? v : "<nil>"); }
void AppendItem(std::string& out, const std::string& v) { out.append(v); }
void AppendItem(std::string& out, bool v) { out += v ? "true" : "false"; }
void AppendItem(std::string& out, char v) { out += std::to_string(static_cast<int>(v)); }
void AppendItem(std::string& out, double v) { orvcore::AppendFloat64(out, v); }
void AppendItem(std::string& out, float v) { orvcore::AppendFloat32(out, v); }
void AppendItem(std::string& out, long long v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}
void AppendItem(std::string& out, unsigned long long v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}
void AppendItem(std::string& out, const orvcore::Error& v) { out += v ? v.message() : "<nil>"; }
void AppendItem(std::string& out, orvcore::Time v) { out += orvcore::FormatTime(v); }
void AppendItem(std::string& out, orvcore::Duration v) { out += orvcore::FormatDuration(v); }

}  // namespace detail

void SetDebug(bool on) { detail::globalDebug.store(on, std::memory_order_relaxed); }

void SetOutput(const std::string& name) {
  auto& s = detail::state();
  orvcore::MutexLock lk(s.mu);
  if (name == "stderr" || name == "stdout") {
    s.owned.reset();
    s.errFd = name == "stderr" ? STDERR_FILENO : STDOUT_FILENO;
    return;
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  s.owned.reset(fd);
  s.errFd = fd;
}

void PlainStderr(std::string_view text) {
  text = detail::trimEnd(text);
  std::string line = orvcore::FormatLogClock(orvcore::Now());
  line += ' ';
  detail::appendEscaped(line, text);
  line += '\n';
  auto& s = detail::state();
  orvcore::MutexLock lk(s.mu);
  if (s.capture) {
    std::string m;
    detail::appendEscaped(m, text);
    s.capture->error.push_back(std::move(m));
    return;
  }
  detail::writeAll(STDERR_FILENO, line);
}

void SetCapture(Capture* c) { SwapCapture(c); }

Capture* SwapCapture(Capture* c) {
  auto& s = detail::state();
  orvcore::MutexLock lk(s.mu);
  Capture* old = s.capture;
  s.capture = c;
  return old;
}

}  // namespace orvlogger
