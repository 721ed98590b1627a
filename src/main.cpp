#include <malloc.h>

#include "orvmetricd.h"

int main(int argc, char** argv) {
  // The daemon's threads allocate little; without a bound glibc gives each
  // an arena of its own and the heap slowly spreads over all of them. (The
  // receivers raise the bound: see the entry point.)
  mallopt(M_ARENA_MAX, 2);
  return orvmetricd::mainFunc(argc, argv);
}
