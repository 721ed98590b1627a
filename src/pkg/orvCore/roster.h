#pragma once
// What a manager made of its configuration file: the entries that run and
// those it left out (a fault, or a node without what the entry reads), each
// by its name in the file. The start-up summary names them.

#include <string>
#include <vector>

namespace orvcore {

struct Roster {
  std::vector<std::string> running;
  std::vector<std::string> leftOut;
};

}  // namespace orvcore
