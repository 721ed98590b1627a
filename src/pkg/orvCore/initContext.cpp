/*
 * Collects the check's notes under a mutex and keeps a per-thread chain of scopes, linked through
 * outer_.
 */
#include "pkg/orvCore/initContext.h"

namespace orvcore {

void CheckNotes::Add(std::string text) {
  orvcore::MutexLock lk(mu_);
  notes_.push_back(std::move(text));
}

std::vector<std::string> CheckNotes::Take() {
  orvcore::MutexLock lk(mu_);
  return std::move(notes_);
}

namespace {
thread_local const CheckKeyScope* innermostScope = nullptr;
}  // namespace

// Keeps a reference to ctx, which must outlive the scope.
CheckKeyScope::CheckKeyScope(std::string where, const InitContext& ctx)
    : where_(std::move(where)), ctx_(ctx), outer_(innermostScope) {
  innermostScope = this;
}
CheckKeyScope::~CheckKeyScope() { innermostScope = outer_; }

// An innermost scope that takes no notes yields nullptr, even inside one that does.
const CheckKeyScope* CheckKeyScope::Current() {
  const CheckKeyScope* s = innermostScope;
  return s && s->ctx_.checkOnly && s->ctx_.notes ? s : nullptr;
}

}  // namespace orvcore
