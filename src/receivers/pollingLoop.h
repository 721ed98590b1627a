#pragma once
// The body of the receivers that read other hosts on an interval (IPMI,
// Redfish), run on the receiver's orvchan::Worker: it polls at once and then
// on every tick of a timer of its own, until the worker's stop request. A
// tick taken more than 5 s after it fell due (a poll that ran long) is
// logged as missed.
//
// Use:
//   worker_.Start("", nullptr, [this] { RunPollingLoop(worker_, name, interval_, [this] { poll(); }); });
//   ...
//   worker_.Close();   // returns after the poll under way has returned
//
// Threading: poll runs on the worker's thread, one call at a time. A poll
// that hands work out may select on the worker's Done() to give up early;
// when it takes the stop request there it calls MarkStopping(), and the loop
// ends after the poll.

#include <functional>
#include <string>

#include "pkg/orvChan/worker.h"
#include "pkg/orvCore/timeutil.h"

namespace receivers {

// component names the owner in the missed-tick entry.
void RunPollingLoop(orvchan::Worker& worker, const std::string& component, orvcore::Duration interval,
                    const std::function<void()>& poll);

}  // namespace receivers
