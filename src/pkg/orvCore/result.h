#pragma once
// The outcome of an operation that makes a value: the value, or the error
// that kept it from being made. A caller cannot drop it unnoticed
// ([[nodiscard]]); one that means to says so with (void).
//
// Use:
//   orvcore::Result<std::unique_ptr<Sink>> New(const std::string& raw) {
//     if (raw.empty()) return {nullptr, orvcore::Error("empty configuration")};
//     return {std::make_unique<Sink>(), {}};
//   }
//   auto [sink, err] = New(raw);
//   if (err) return err;
//
// It takes the place of std::pair<T, Error> and is taken apart the same way,
// by a structured binding; the members have names instead of first and
// second. On an error the value is whatever the function left in it (most
// leave it empty); read it only where the function says what it holds.

#include <utility>

#include "pkg/orvCore/error.h"

namespace orvcore {

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  bool ok() const noexcept { return err.ok(); }
};

// The pair form, for code that assigns a result to variables it has already:
//   std::tie(v, err) = orvcore::AsPair(f());
template <class T>
std::pair<T, Error> AsPair(Result<T>&& r) {
  return {std::move(r.value), std::move(r.err)};
}

}  // namespace orvcore
