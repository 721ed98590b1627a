#pragma once
// The shutdown handler: on the first SIGINT or SIGTERM it closes the ticker,
// the collectors, the receivers, the router and the sinks in this order,
// within the shutdown budget.

#include "daemonSignals.h"
#include "orvmetricd.h"

namespace orvmetricd {

// Runs on its own thread, counted in config.Sync; returns after the
// shutdown finished.
void shutdownHandler(RuntimeConfig& config, SignalQueue& signals);

}  // namespace orvmetricd
