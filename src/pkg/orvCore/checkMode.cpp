/*
 * Keeps the process-wide check flag in a relaxed atomic and the collected notes in a vector
 * guarded by its own mutex.
 */
#include "pkg/orvCore/checkMode.h"

#include <atomic>
#include <mutex>

namespace orv {

namespace {
std::atomic<bool> checkOnly{false};
std::mutex notesMu;
std::vector<std::string> notes;  // guarded by notesMu
}  // namespace

void CheckNote(std::string text) {
  std::lock_guard<std::mutex> lk(notesMu);
  notes.push_back(std::move(text));
}

std::vector<std::string> TakeCheckNotes() {
  std::lock_guard<std::mutex> lk(notesMu);
  // Moving the vector out leaves it empty, so each note is handed over once.
  return std::move(notes);
}

bool CheckOnly() { return checkOnly.load(std::memory_order_relaxed); }
void SetCheckOnly(bool on) { checkOnly.store(on, std::memory_order_relaxed); }

}  // namespace orv
