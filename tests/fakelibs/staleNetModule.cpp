// A network module left from another build: its stamp is not the daemon's.
extern "C" const char* orvmetricd_net_register(const char*) { return "orvmetricd 0123456789ab GNU-10.2.1 old build"; }
