#pragma once
// A library loaded at run time: the vendor libraries (NVML, ROCm SMI,
// LIKWID, libganglia) that the daemon may use on a node but never links, and
// the daemon's own network module. Opened by file name through the normal
// search path (LD_LIBRARY_PATH, the cache, the system's library directories)
// or by path, and closed by its owner unless it is kept loaded.
//
// Thread safety: none; each binding uses its library from one thread.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "pkg/orvCore/error.h"

namespace dynlib {

class Library {
 public:
  Library() = default;
  ~Library();  // closes a library still open
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  Library(Library&& o) noexcept : h_(o.h_), keep_(o.keep_) { o.h_ = nullptr; }
  Library& operator=(Library&& o) noexcept;

  // How symbols are bound: lazily and visible to what is loaded later (the
  // vendor libraries), or all at once and kept to the library (a module,
  // whose missing symbol must fail the load, not a later call).
  enum class Binding : uint8_t { kLazyGlobal, kNowLocal };

  // Opens name (a file name such as "libnvidia-ml.so.1", or a path). The
  // error carries the loader's message. An open library is closed first.
  orvcore::Error Open(const std::string& name, Binding binding = Binding::kLazyGlobal);
  bool IsOpen() const { return h_ != nullptr; }

  // Leaves the library loaded for the life of the process: neither Close
  // nor the destructor unloads it any more. For libraries whose state
  // outlives their user (LIKWID's topology, what libganglia registered, the
  // constructors a module registered).
  void KeepLoaded() { keep_ = true; }

  // The address of the entry point, or nullptr when the library has none.
  void* Symbol(const char* name) const;
  // The entry point as a function pointer of type F in fn; the error is the
  // loader's message when the library has none (fn is then unchanged).
  template <class F>
  orvcore::Error Bind(const char* name, F& fn) const {
    void* p = nullptr;
    if (orvcore::Error err = resolve(name, p)) return err;
    fn = reinterpret_cast<F>(p);
    return {};
  }
  // The first of the names that the library offers (newest version first),
  // as a function pointer of type F; nullptr when it offers none.
  template <class F>
  F Function(std::initializer_list<const char*> names) const {
    for (const char* n : names)
      if (void* p = Symbol(n)) return reinterpret_cast<F>(p);
    return nullptr;
  }

  // Closes the library; the error carries the loader's message.
  orvcore::Error Close();

 private:
  orvcore::Error resolve(const char* name, void*& out) const;

  void* h_ = nullptr;
  bool keep_ = false;
};

}  // namespace dynlib
