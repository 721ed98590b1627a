// Fuzz target for host list expansion.
//
// Besides not crashing, and staying within the bounds of memory the
// expansion promises, every successful result is checked: sorted, without
// duplicates, within kMaxHosts names, each name non-empty and made of the
// characters of a host expression only; a name list read back as a host
// list gives itself again. Controller addresses built from the input as a
// pattern stay within kMaxAddress.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/hostlist/hostlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [names, err] = hostlist::Expand(text);
  if (err) {
    if (!names.empty()) std::abort();
    if (err.message().size() > 512) std::abort();  // messages carry at most 200 bytes of input
    return 0;
  }
  if (names.size() > hostlist::kMaxHosts) std::abort();
  if (!std::is_sorted(names.begin(), names.end())) std::abort();
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) std::abort();
  std::string joined;
  for (const auto& n : names) {
    if (n.empty()) std::abort();
    for (char c : n)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) std::abort();
    if (joined.size() < (1u << 16)) {
      if (!joined.empty()) joined += ',';
      joined += n;
    }
  }
  if (joined.size() < (1u << 16)) {
    auto [again, err2] = hostlist::Expand(joined);
    if (err2 || again != names) std::abort();
  }
  if (!names.empty()) {
    auto [addr, aerr] = hostlist::ExpandPattern(text, names.front());
    if (!aerr && addr.size() > hostlist::kMaxAddress) std::abort();
  }
  return 0;
}
