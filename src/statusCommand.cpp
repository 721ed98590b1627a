/*
 * Gathers the delivery queues' figures for the status pages and, as the other end, prints a
 * running daemon's status as a table. queueFigures turns the time points of each queue into ages
 * against one clock reading. statusCommand loads the configuration, which supplies the address and
 * credentials, fetches the page, checks that it is a JSON object, and builds the whole text before
 * writing it. Messages for failures on the way go to standard error with result 1; the table goes
 * to standard output.
 */
#include "statusCommand.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/statusServer.h"
#include "sinks/deliveryEngine.h"

namespace orvmetricd {

namespace {

// The negation uses the result, as GCC still warns about an ignored write under a plain cast to
// void.
void writeErr(const std::string& s) { (void)!::write(STDERR_FILENO, s.data(), s.size()); }

// Gives "-" unless j is an object with a numeric age. Units change at two of the next one, so 119
// gives "119s ago", 120 gives "2m ago" and 7200 gives "2h ago".
std::string ageText(const orvconfig::json& j) {
  if (!j.is_object() || !j.contains("age_seconds") || !j["age_seconds"].is_number()) return "-";
  const double a = j["age_seconds"].get<double>();
  if (a < 120) return fmt::format("{:.0f}s ago", a);
  if (a < 7200) return fmt::format("{:.0f}m ago", a / 60);
  return fmt::format("{:.0f}h ago", a / 3600);
}

}  // namespace

// The delivery queues as the status pages show them.
std::vector<orvcore::QueueFigures> queueFigures() {
  // Read once so that the ages of all queues refer to the same moment.
  const auto now = std::chrono::steady_clock::now();
  auto secondsSince = [now](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(now - t).count();
  };
  std::vector<orvcore::QueueFigures> out;
  for (auto& [name, st] : sinks::DeliveryQueue::AllStats()) {
    orvcore::QueueFigures q;
    q.sink = name;
    q.batchesWaiting = st.batchesWaiting;
    q.recordsWaiting = st.recordsWaiting;
    q.bytesInMemory = st.bytesInMemory;
    q.bufferMaxBytes = st.bufferMaxBytes;
    q.spoolBytes = st.spoolBytes;
    q.recordsDelivered = st.recordsDelivered;
    q.recordsDropped = st.recordsDropped;
    q.failedAttempts = st.failedAttempts;
    q.failing = st.failing;
    q.failingSeconds = st.failing ? secondsSince(st.failingSince) : 0;
    // Counts only while records wait, since an idle queue makes no progress without being stalled.
    // A default time point means that no progress was noted yet, and also gives 0.
    q.stalledSeconds = st.recordsWaiting > 0 && st.lastProgress != std::chrono::steady_clock::time_point{}
                           ? secondsSince(st.lastProgress)
                           : 0;
    // -1 tells a queue that never delivered from one that delivered just now, which is near 0.
    q.lastDeliveryAgeSeconds =
        st.lastDelivery != std::chrono::steady_clock::time_point{} ? secondsSince(st.lastDelivery) : -1;
    // Until a first send has ended, the three send fields keep the defaults of QueueFigures.
    if (st.lastSendEnd != std::chrono::steady_clock::time_point{}) {
      q.lastSendAgeSeconds = secondsSince(st.lastSendEnd);
      q.lastSendDurationSeconds = std::chrono::duration<double>(st.lastSendDuration).count();
      q.lastSendResult = st.lastSendResult == sinks::SendResult::kDelivered ? "delivered"
                         : st.lastSendResult == sinks::SendResult::kRefused ? "refused"
                                                                             : "failed";
    }
    q.lastError = std::move(st.lastError);
    out.push_back(std::move(q));
  }
  return out;
}

// -status: asks the running daemon of this configuration and prints what
// it answers as a table; 0 when it is healthy, 1 otherwise or unreachable.
int statusCommand(RuntimeConfig& rc) {
  const std::string& path = rc.CliArgs["configfile"];
  // Returns 1 so that each early exit can print its message and leave in one statement.
  auto fail = [](const std::string& msg) {
    writeErr("orvmetricd -status: " + msg + "\n");
    return 1;
  };
  if (orvcore::Error err = LoadCentralConfiguration(path, rc.ConfigFile))
    return fail("cannot read " + path + ": " + err.message());
  const std::string& addr = rc.ConfigFile.StatusAddress;
  if (addr.empty()) return fail(path + " sets no \"status_address\": the daemon serves no status");
  orvcore::StatusFetch page;
  const orvcore::Credentials creds{rc.ConfigFile.StatusUsername, rc.ConfigFile.StatusPassword, rc.ConfigFile.StatusToken};
  if (orvcore::Error err = orvcore::FetchStatusPage(addr, "/status", page, std::chrono::milliseconds(5000), creds.Header()))
    return fail("the daemon is not reachable at " + addr + " (" + err.message() + "); is it running?");
  // Tested before parsing, so that a refusal is named as such whatever its body holds. The text
  // differs by whether the configuration sets credentials at all.
  if (page.code == 401)
    return fail("the daemon at " + addr + " refused the credentials" +
                (creds.Required() ? std::string(" of ") + path : std::string(": ") + path + " sets none"));
  orvconfig::json doc;
  try {
    doc = orvconfig::json::parse(page.body);
  } catch (const std::exception& e) {
    return fail("the answer of " + addr + " is no status (HTTP " + std::to_string(page.code) + "): " + e.what());
  }
  // The lookups below need an object, so valid JSON such as a bare list is turned away too. Health
  // is read from the document and not from the HTTP code: an unhealthy daemon gets its table only
  // if it answers 200.
  if (page.code != 200 || !doc.is_object()) return fail("the answer of " + addr + " is no status (HTTP " + std::to_string(page.code) + ")");
  // A document without the field counts as unhealthy, and so gives exit code 1.
  const bool healthy = doc.value("healthy", false);
  std::string out = fmt::format("orvmetricd at {}: {}\n", addr, healthy ? "healthy" : "UNHEALTHY");
  if (doc.contains("reasons"))
    for (const auto& r : doc["reasons"]) out += "  " + r.get<std::string>() + "\n";
  // The widths here must match those of the row format below. They are minimums: a name over 32
  // characters is not cut but pushes its row to the right.
  out += fmt::format("\n{:<10} {:<32} {:<9} {:>9} {:>10} {:>10} {:>6} {:>8} {:>8}\n", "KIND", "NAME", "STATE", "LAST",
                     "IN", "OUT", "ERRORS", "WAITING", "DROPPED");
  // Collected during the loop and printed after it, so that long error texts don't break up the
  // table.
  std::vector<std::string> errors;
  for (const char* group : {"collectors", "sinks", "receivers"}) {
    if (!doc.contains(group)) continue;
    for (const auto& c : doc[group]) {
      const std::string name = c.value("name", "");
      const char* lastKey = std::string_view(group) == "collectors" ? "last_read" : "last_send";
      uint64_t dropped = 0;
      // Adds up the counts of all reasons: 2 for one and 3 for another show as 5.
      if (c.contains("drops"))
        for (const auto& [reason, n] : c["drops"].items()) dropped += n.get<uint64_t>();
      // "-" stands for a component without a queue, where "0" is a queue with nothing waiting.
      std::string waiting = "-";
      if (c.contains("queue")) waiting = std::to_string(c["queue"].value("records_waiting", uint64_t{0}));
      // Drops the plural s by taking one character less: "sinks" becomes "sink".
      std::string kind(group, std::string_view(group).size() - 1);
      auto count = [&c](const char* key) {
        return c.contains(key) && c[key].is_number() ? std::to_string(c[key].get<uint64_t>()) : std::string("-");
      };
      // A missing time is passed to ageText as a null value, which it shows as "-".
      out += fmt::format("{:<10} {:<32} {:<9} {:>9} {:>10} {:>10} {:>6} {:>8} {:>8}\n", kind, name,
                         c.value("state", ""), ageText(c.contains(lastKey) ? c[lastKey] : orvconfig::json()),
                         count("records_in"), count("records_out"),
                         c.value("errors", uint64_t{0}), waiting, dropped);
      if (c.contains("last_error") && c["last_error"].is_object())
        errors.push_back(name + ": " + c["last_error"].value("text", ""));
    }
  }
  if (!errors.empty()) {
    out += "\nLast errors:\n";
    for (const auto& e : errors) out += "  " + e + "\n";
  }
  // Taken from the document's own list of drops, whose entries carry a "records" count, and not
  // summed from the DROPPED column.
  uint64_t dropped = 0;
  if (doc.contains("drops"))
    for (const auto& d : doc["drops"]) dropped += d.value("records", uint64_t{0});
  out += fmt::format("\nDropped records since start: {}\n", dropped);  if (doc.contains("series") && doc["series"].is_object()) {
    const auto& sr = doc["series"];
    out += fmt::format("Series on /metrics: {} of at most {} ({} samples dropped at the bound, {} clashes, {} refused)\n",
                       sr.value("exposed", uint64_t{0}), sr.value("max", uint64_t{0}),
                       sr.value("dropped_samples", uint64_t{0}), sr.value("clashes", uint64_t{0}),
                       sr.value("refused", uint64_t{0}));
  }
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
  // Follows the daemon's health alone; a failed write of the table does not change it.
  return healthy ? 0 : 1;
}

}  // namespace orvmetricd
