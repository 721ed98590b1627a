/* A shared library that is no module of ours: it lacks the entry point. */
int orvmetricd_something_else(void) { return 1; }
