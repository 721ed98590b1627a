#pragma once
// -check: every file of the configuration built as at start-up, nothing
// started, every problem printed.

#include "orvmetricd.h"

namespace orvmetricd {

// Prints the report on standard output and ends the process: 0 when the
// configuration is fine, 1 otherwise.
int checkConfiguration(RuntimeConfig& rc);

}  // namespace orvmetricd
