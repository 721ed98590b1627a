/*
 * Defines each handler's pipe descriptor; -1 makes the handler drop the signal.
 */
#include "daemonSignals.h"

namespace orvmetricd {

std::atomic<int> SignalQueue::writeFd_{-1};
std::atomic<int> HangupSignal::writeFd_{-1};

}  // namespace orvmetricd
