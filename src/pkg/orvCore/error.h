#pragma once
// Error values: components never throw across their boundaries; a failed
// operation returns an Error carrying the message, an empty Error means success.

#include <string>
#include <string_view>
#include <utility>

namespace orvcore {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)), set_(true) {}

  // An error that says the node lacks what a component reads (a file, a
  // device, a tool, a library), not that its configuration is wrong. The
  // configuration check lists such components as not available on this
  // node instead of failing.
  static Error Unavailable(std::string message) {
    Error e(std::move(message));
    e.unavailable_ = true;
    return e;
  }
  bool unavailable() const noexcept { return unavailable_; }

  // True when the value carries an error (as a Go "err != nil").
  explicit operator bool() const noexcept { return set_; }
  bool ok() const noexcept { return !set_; }
  const std::string& message() const noexcept { return msg_; }

  // Wraps the error with context in front, "context: message" (%w).
  Error wrap(std::string_view context) const {
    if (!set_) return *this;
    std::string m(context);
    m += ": ";
    m += msg_;
    Error e(std::move(m));
    e.unavailable_ = unavailable_;
    return e;
  }

 private:
  std::string msg_;
  bool set_ = false;
  bool unavailable_ = false;
};

inline Error MakeError(std::string message) { return Error(std::move(message)); }

// The system's text for an errno value in the usual lower-case form
// ("no such file or directory").
std::string ErrnoText(int err);

// An operating-system error in the form "open /etc/x: no such file or directory".
// A missing or unreadable file or device makes it an Unavailable error.
Error OsError(std::string_view op, std::string_view path, int err);

}  // namespace orvcore
