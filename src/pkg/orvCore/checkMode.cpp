#include "pkg/orvCore/checkMode.h"
#include "pkg/orvCore/threadAnnotations.h"

#include <atomic>
#include <mutex>

namespace orvcore {

namespace {
std::atomic<bool> checkOnly{false};
orvcore::Mutex notesMu;
std::vector<std::string> notes ORV_GUARDED_BY(notesMu);
}  // namespace

void CheckNote(std::string text) {
  orvcore::MutexLock lk(notesMu);
  notes.push_back(std::move(text));
}

std::vector<std::string> TakeCheckNotes() {
  orvcore::MutexLock lk(notesMu);
  return std::move(notes);
}

namespace {
thread_local const CheckKeyScope* innermostScope = nullptr;
}  // namespace

CheckKeyScope::CheckKeyScope(std::string where) : where_(std::move(where)), outer_(innermostScope) {
  innermostScope = this;
}
CheckKeyScope::~CheckKeyScope() { innermostScope = outer_; }
const std::string* CheckKeyScope::Current() { return innermostScope ? &innermostScope->where_ : nullptr; }

bool CheckOnly() { return checkOnly.load(std::memory_order_relaxed); }
void SetCheckOnly(bool on) { checkOnly.store(on, std::memory_order_relaxed); }

}  // namespace orvcore
