#pragma once
// -status, and the delivery queues' figures the status pages show.

#include <vector>

#include "orvmetricd.h"
#include "pkg/orvCore/status.h"

namespace orvmetricd {

// The delivery queues as the status pages show them.
std::vector<orvcore::QueueFigures> queueFigures();

// -status: asks the running daemon of this configuration and prints what
// it answers as a table; 0 when it is healthy, 1 otherwise or unreachable.
int statusCommand(RuntimeConfig& rc);

}  // namespace orvmetricd
