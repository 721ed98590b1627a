#pragma once
// Whether the sinks can take more records from the receivers. Receivers'
// senders can wait and post again; collectors cannot. So while a sink's
// delivery buffer is nearly full (or no sink can deliver at all) the
// receivers refuse new records (HTTP 503 with Retry-After, JetStream
// messages left unacknowledged) before the sinks have to drop anything a
// receiver accepted; dropping the oldest batches is only for records
// nobody can hold back.
//
// Thread safety: every function may be called from any thread. Receivers
// ask on every request, so AdmissionOpen is one relaxed atomic load.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvcore {

// A component (a sink's display name) starts or stops holding the receivers
// back. Calls for one component must alternate; a repeated call with the
// same value changes nothing.
void SetAdmissionBlocked(std::string_view component, bool blocked);

// True while no component holds the receivers back.
bool AdmissionOpen() noexcept;

// The components holding the receivers back now, for status and log entries.
std::vector<std::string> AdmissionBlockers();

// How long a refused sender should wait before it posts again.
constexpr std::chrono::seconds kAdmissionRetryAfter{5};

// For tests: opens admission again and forgets every blocker.
void ResetAdmissionForTest();

}  // namespace orvcore
