#pragma once
// What a manager made of a changed configuration file on a reload, by the
// entries' names in the file: unchanged entries keep running as they are,
// changed ones are replaced, new ones added, missing ones removed. An entry
// that could not be made (again) is left out.

#include <string>
#include <vector>

#include "pkg/orvCore/error.h"

namespace orvcore {

struct ReloadOutcome {
  std::vector<std::string> kept, replaced, added, removed, leftOut;
  // Set when nothing of the file was applied (unreadable, a stop has
  // begun, a read that does not return).
  orvcore::Error err;

  bool Changed() const { return !replaced.empty() || !added.empty() || !removed.empty() || !leftOut.empty(); }
  // "replaced a; added b; removed c; left out d; kept e, f"
  std::string Summary() const {
    std::string s;
    auto part = [&s](const char* what, const std::vector<std::string>& names) {
      if (names.empty()) return;
      if (!s.empty()) s += "; ";
      s += what;
      for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : " ") + names[i];
    };
    part("replaced", replaced);
    part("added", added);
    part("removed", removed);
    part("left out", leftOut);
    part("kept", kept);
    return s.empty() ? "nothing configured" : s;
  }
};

}  // namespace orvcore
