#pragma once
// Counts of records this process dropped, per component and reason, since
// start. Every place that gives up on a record (a full queue, a failed
// write or batch, a line that did not decode, a queue left at shutdown, a
// collector read that stuck) counts it here, so that the self collector can
// report the losses as metrics and the shutdown log can sum them up: loss is
// never silent.
//
// Count is cheap enough for drop paths (a lock and a small table) but is
// not meant for paths that run for every delivered record.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvcore {

// Adds n dropped records under (component, reason). component is the
// display name that the component's log entries carry ("SinkManager",
// "HttpSink(central)"); reason is a short fixed text ("queue full",
// "write failed", "decode error", "shutdown").
void CountDropped(std::string_view component, std::string_view reason, uint64_t n = 1);

struct DropCount {
  std::string component;
  std::string reason;
  uint64_t records = 0;
};

// Every (component, reason) counted so far, in the order first counted.
std::vector<DropCount> DroppedCounts();
uint64_t DroppedTotal();

// One line for the shutdown log: "Dropped records since start: none" or
// "Dropped records since start: 12 (SinkManager shutdown: 10, HttpSink(x) write failed: 2)".
std::string DroppedSummary();

// For tests: forgets every count.
void ResetDroppedCounts();

}  // namespace orvcore
