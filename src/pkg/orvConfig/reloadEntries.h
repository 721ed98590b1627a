#pragma once
// The comparison a reload makes in every manager: which of the entries it
// runs the configuration file's new content keeps, changes or drops, by the
// entries' names in the file and their parsed values (key order and
// spacing do not count). Include only from sources: it brings in the JSON
// header.
//
// Use, on the thread that owns the components:
//   orvcore::ReloadOutcome out;
//   for (const auto& name : orvconfig::SortRunning(entries_, doc, out)) close(name);
//   for (auto it = doc.begin(); it != doc.end(); ++it)
//     if (!entries_.count(it.key())) out.Made(it.key(), make(it.key(), it.value()));

#include <string>
#include <vector>

#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/reloadOutcome.h"

namespace orvconfig {

// running holds, in the manager's order, each running entry's name and the
// parsed entry its component was made from; doc is the file's new content,
// an object. Each entry goes to out.kept when doc holds it unchanged, to
// out.replaced when doc holds it changed and to out.removed when doc no
// longer holds it. Returns the names of the replaced and removed ones, whose
// components are to be closed, in running's order.
template <class Running>
std::vector<std::string> SortRunning(const Running& running, const json& doc, orvcore::ReloadOutcome& out) {
  std::vector<std::string> closing;
  for (const auto& [name, entry] : running) {
    auto it = doc.find(name);
    if (it != doc.end() && *it == entry) {
      out.kept.push_back(name);
      continue;
    }
    (it == doc.end() ? out.removed : out.replaced).push_back(name);
    closing.push_back(name);
  }
  return closing;
}

}  // namespace orvconfig
