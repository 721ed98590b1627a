#pragma once
// The configuration check ("-check"): every collector, router rule, sink
// and receiver is built from its entry as at start-up, but nothing is
// started and no peer is contacted. Constructors that would connect to a
// server, bind a port or log in look at CheckOnly() and stop after reading
// and validating their configuration. Set once by the entry point before any
// component is built.

#include <string>
#include <vector>

namespace orv {

bool CheckOnly();
void SetCheckOnly(bool on);

// What the check found that does not make the configuration wrong: a
// component that would be left out because this node lacks what it reads.
// Noted by the managers, printed with the report by the entry point.
void CheckNote(std::string text);
std::vector<std::string> TakeCheckNotes();

}  // namespace orv
