#include "pkg/orvCore/checkMode.h"
#include "pkg/orvCore/threadAnnotations.h"

#include <atomic>
#include <mutex>

namespace orv {

namespace {
std::atomic<bool> checkOnly{false};
orv::Mutex notesMu;
std::vector<std::string> notes ORV_GUARDED_BY(notesMu);
}  // namespace

void CheckNote(std::string text) {
  orv::MutexLock lk(notesMu);
  notes.push_back(std::move(text));
}

std::vector<std::string> TakeCheckNotes() {
  orv::MutexLock lk(notesMu);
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

}  // namespace orv
