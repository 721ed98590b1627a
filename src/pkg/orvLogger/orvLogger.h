#pragma once
// The process-wide log. Info entries go to standard output; debug and error
// entries to the standard error stream or the file given by SetOutput. Each
// line: level prefix, local "YYYY/MM/DD hh:mm:ss", message. Error entries
// carry the calling source file and line (taken with std::source_location,
// so the call sites read as plain calls: orvlogger::Error("a", 1)).
//
// A type of another package is printed through an
//   void AppendItem(std::string& out, const T& v);
// declared beside the type, in its own namespace (found by argument-dependent
// lookup), so the log knows nothing of the types it prints: records format
// themselves (pkg/orvMetric/orvMetric.h).
//
// Thread safety: every operation may be called from any thread; each entry
// is written in one piece under its writer's lock. SetOutput and SetDebug are
// meant for start-up, before worker threads run.

#include <atomic>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/flatMap.h"
#include "pkg/orvCore/textform.h"
#include "pkg/orvCore/timeutil.h"

namespace orvlogger {

namespace detail {

extern std::atomic<bool> globalDebug;

template <class T>
struct IsText
    : std::bool_constant<std::is_convertible_v<const T&, std::string_view> ||
                         std::is_same_v<std::decay_t<T>, char*> || std::is_same_v<std::decay_t<T>, const char*>> {};

void AppendItem(std::string& out, std::string_view v);
void AppendItem(std::string& out, const char* v);
void AppendItem(std::string& out, const std::string& v);
void AppendItem(std::string& out, bool v);
void AppendItem(std::string& out, char v);
void AppendItem(std::string& out, double v);
void AppendItem(std::string& out, float v);
void AppendItem(std::string& out, long long v);
void AppendItem(std::string& out, unsigned long long v);
void AppendItem(std::string& out, const orvcore::Error& v);
void AppendItem(std::string& out, orvcore::Time v);
void AppendItem(std::string& out, orvcore::Duration v);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void AppendItem(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>) AppendItem(out, static_cast<long long>(v));
  else AppendItem(out, static_cast<unsigned long long>(v));
}

template <class V>
void AppendItem(std::string& out, const std::vector<V>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    AppendItem(out, v[i]);
  }
  out += ']';
}

template <class V>
void AppendItem(std::string& out, const orvcore::FlatMap<V>& m) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    AppendItem(out, v);
  }
  out += ']';
}

template <class K, class V, class C>
void AppendItem(std::string& out, const std::map<K, V, C>& m) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    AppendItem(out, k);
    out += ':';
    AppendItem(out, v);
  }
  out += ']';
}

// Sequence rendering: a blank between two neighbours that are both not texts.
template <class... A>
std::string Sequence(const A&... items) {
  std::string out;
  bool prevNonText = false;
  bool first = true;
  auto one = [&](const auto& it) {
    using T = std::decay_t<decltype(it)>;
    constexpr bool text = IsText<T>::value;
    if (!first && !text && prevNonText) out += ' ';
    AppendItem(out, it);
    prevNonText = !text;
    first = false;
  };
  (one(items), ...);
  return out;
}

// List rendering: "[" items separated by one blank "]".
template <class... A>
std::string List(const A&... items) {
  std::string out = "[";
  bool first = true;
  auto one = [&](const auto& it) {
    if (!first) out += ' ';
    first = false;
    AppendItem(out, it);
  };
  (one(items), ...);
  out += ']';
  return out;
}

enum class Writer { Debug, Info, Error, Warn, Default };
void Write(Writer w, std::string_view message);
std::string ErrorPrefix(const std::source_location& loc);
std::string ComponentErrorPrefix(std::string_view component, const std::source_location& loc);

}  // namespace detail

inline bool DebugEnabled() { return detail::globalDebug.load(std::memory_order_relaxed); }
void SetDebug(bool on);

// Changes the destination of debug, error and warning entries: "stderr",
// "stdout", or a file opened for appending (created 0600). A file that cannot
// be opened leaves the destination as it was.
void SetOutput(const std::string& name);

template <class... A>
void Info(const A&... items) {
  detail::Write(detail::Writer::Info, detail::Sequence(items...));
}

// A warning without component (written like an error entry, without source
// position).
template <class... A>
void Warn(const A&... items) {
  detail::Write(detail::Writer::Warn, detail::Sequence(items...));
}

template <class... A>
void Debug(const A&... items) {
  if (!DebugEnabled()) return;
  detail::Write(detail::Writer::Debug, detail::Sequence(items...));
}

template <class... A>
void ComponentInfo(std::string_view component, const A&... items) {
  std::string m = "[";
  m += component;
  m += "] ";
  m += detail::List(items...);
  detail::Write(detail::Writer::Info, m);
}

template <class... A>
void ComponentDebug(std::string_view component, const A&... items) {
  if (!DebugEnabled()) return;
  std::string m = "[";
  m += component;
  m += "] ";
  m += detail::List(items...);
  detail::Write(detail::Writer::Debug, m);
}

// A warning: something works, but not as an administrator would want it
// (written like an error entry, without source position).
template <class... A>
void ComponentWarn(std::string_view component, const A&... items) {
  std::string m = "[";
  m += component;
  m += "] ";
  m += detail::List(items...);
  detail::Write(detail::Writer::Warn, m);
}

// Error(items...) and ComponentError(component, items...) record the caller's
// source position through a defaulted source_location argument.
template <class... A>
struct Error {
  explicit Error(const A&... items, const std::source_location& loc = std::source_location::current()) {
    detail::Write(detail::Writer::Error, detail::ErrorPrefix(loc) + detail::List(items...));
  }
};
template <class... A>
Error(const A&...) -> Error<A...>;

template <class... A>
struct ComponentError {
  explicit ComponentError(std::string_view component, const A&... items,
                          const std::source_location& loc = std::source_location::current()) {
    detail::Write(detail::Writer::Error, detail::ComponentErrorPrefix(component, loc) + detail::List(items...));
  }
};
template <class... A>
ComponentError(std::string_view, const A&...) -> ComponentError<A...>;

// The plain facility: one line on the standard error stream with the local
// date and time before the text, whatever SetOutput chose.
void PlainStderr(std::string_view text);

// For tests: capture the lines of each writer instead of writing them.
// Passing nullptr ends the capture.
struct Capture {
  std::vector<std::string> debug, info, error, warn;
};
void SetCapture(Capture* c);
// Sets the capture and returns the one it replaces, for a capture nested in
// another (nullptr: none).
Capture* SwapCapture(Capture* c);

}  // namespace orvlogger
