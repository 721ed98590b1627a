#pragma once
// How the components are built, handed by the daemon to the router and the
// managers and by them to every component they make from an entry.
//
// The configuration check ("-check") builds every collector, router rule,
// sink and receiver from its entry as at start-up, but starts nothing and
// contacts no peer: constructors that would connect to a server, bind a
// port or log in stop after reading and validating their configuration when
// checkOnly is set, and the managers register nothing on the status pages.

#include <string>
#include <vector>

#include "pkg/orvCore/threadAnnotations.h"

namespace orvcore {

// What the check found that does not make the configuration wrong: a
// component that would be left out because this node lacks what it reads,
// a key a lenient reader ignores. Printed with the check's report.
class CheckNotes {
 public:
  void Add(std::string text);
  std::vector<std::string> Take();

 private:
  orvcore::Mutex mu_;
  std::vector<std::string> notes_ ORV_GUARDED_BY(mu_);
};

struct InitContext {
  // Build and validate only (the configuration check).
  bool checkOnly = false;
  // Where the check's notes go; nullptr outside the check.
  CheckNotes* notes = nullptr;

  // Notes text when the check collects notes.
  void Note(std::string text) const {
    if (checkOnly && notes) notes->Add(std::move(text));
  }
};

// Names what the lenient configuration readers on this thread read while it
// lives ("collector loadavg", "the router configuration"). In the check
// (ctx.checkOnly with notes), a key that such a reader knows nothing of is
// noted under this name with the nearest key it knows, since the reader
// itself ignores it; strict readers refuse unknown keys as before. Outside a
// scope, and outside the check, unknown keys stay silent. Scopes nest; the
// innermost one names the notes.
class CheckKeyScope {
 public:
  CheckKeyScope(std::string where, const InitContext& ctx);
  ~CheckKeyScope();
  CheckKeyScope(const CheckKeyScope&) = delete;
  CheckKeyScope& operator=(const CheckKeyScope&) = delete;

  // The innermost scope of this thread that notes unknown keys; nullptr
  // when there is none.
  static const CheckKeyScope* Current();

  const std::string& Where() const { return where_; }
  void Note(std::string text) const { ctx_.Note(std::move(text)); }

 private:
  std::string where_;
  const InitContext& ctx_;
  const CheckKeyScope* outer_;
};

}  // namespace orvcore
