// Force-included into the thread-safety analysis build only (make
// thread-safety), whose objects are never linked or run: clang 14 lacks the
// builtin that libstdc++'s std::source_location needs, so the logger's
// header would not compile. The stand-in reports no position.
#pragma once
#include <source_location>
#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
  static constexpr source_location current() noexcept { return {}; }
  constexpr unsigned line() const noexcept { return 0; }
  constexpr unsigned column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return ""; }
  constexpr const char* function_name() const noexcept { return ""; }
};
}  // namespace std
#endif
