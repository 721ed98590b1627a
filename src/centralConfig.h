#pragma once
// The central configuration's own checks, shared by start-up, the
// configuration check and a reload.

#include <string>
#include <vector>

#include "orvmetricd.h"

namespace orvmetricd {

// The central file's own checks, in start-up order, with an entry for each
// failure; parses the durations into rc. With all false the first failure
// ends them (start-up), with all true every one is reported (-check).
bool checkCentral(RuntimeConfig& rc, bool all);

// The central settings a running daemon cannot take over: the ticker, the
// status endpoint and the managers are built from them at start.
std::vector<std::string> changedCentralKeys(const CentralConfigFile& a, const CentralConfigFile& b);

}  // namespace orvmetricd
