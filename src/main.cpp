#include <malloc.h>

#include "orvmetricd.h"

int main(int argc, char** argv) {
  // Collector reads run on short-lived threads; without a bound glibc gives
  // them arenas of their own and the heap slowly spreads over all of them.
  mallopt(M_ARENA_MAX, 2);
  return orvmetricd::mainFunc(argc, argv);
}
