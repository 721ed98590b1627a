#include "orvmetricd.h"

int main(int argc, char** argv) { return orvmetricd::mainFunc(argc, argv); }
