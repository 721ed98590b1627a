#pragma once
// The configuration check ("-check"): every collector, router rule, sink
// and receiver is built from its entry as at start-up, but nothing is
// started and no peer is contacted. Constructors that would connect to a
// server, bind a port or log in look at CheckOnly() and stop after reading
// and validating their configuration. Set once by the entry point before any
// component is built.

#include <string>
#include <vector>

namespace orvcore {

bool CheckOnly();
void SetCheckOnly(bool on);

// What the check found that does not make the configuration wrong: a
// component that would be left out because this node lacks what it reads.
// Noted by the managers, printed with the report by the entry point.
void CheckNote(std::string text);
std::vector<std::string> TakeCheckNotes();

// Names what the lenient configuration readers on this thread read while it
// lives ("collector loadavg", "the router configuration"). In the check, a
// key that such a reader knows nothing of is noted under this name with the
// nearest key it knows, since the reader itself ignores it; strict readers
// refuse unknown keys as before. Outside a scope, and outside the check,
// unknown keys stay silent. Scopes nest; the innermost one names the notes.
class CheckKeyScope {
 public:
  explicit CheckKeyScope(std::string where);
  ~CheckKeyScope();
  CheckKeyScope(const CheckKeyScope&) = delete;
  CheckKeyScope& operator=(const CheckKeyScope&) = delete;

  // The innermost scope of this thread; nullptr when there is none.
  static const std::string* Current();

 private:
  std::string where_;
  const CheckKeyScope* outer_;
};

}  // namespace orvcore
