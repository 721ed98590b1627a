#include <malloc.h>

#include "orvmetricd.h"
#include "pkg/orvCore/codeResidency.h"

namespace {

// Runs before every static constructor, so that they, too, fault in only
// the pages they use.
void mapCodeByThePage(int, char**, char**) { orvcore::MapCodeByThePage(); }

__attribute__((section(".preinit_array"), used)) void (*const kMapCodeByThePage)(int, char**, char**) =
    mapCodeByThePage;

}  // namespace

int main(int argc, char** argv) {
  // The daemon's threads allocate little; without a bound glibc gives each
  // an arena of its own and the heap slowly spreads over all of them. (The
  // receivers raise the bound: see the entry point.)
  mallopt(M_ARENA_MAX, 2);
  return orvmetricd::mainFunc(argc, argv);
}
