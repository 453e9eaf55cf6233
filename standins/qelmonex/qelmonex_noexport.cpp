// Stand-in for a debug monitor library that lacks the ProtOut export: the monitor channel must
// release it and stay silent.
extern "C" __attribute__((visibility("default"))) int ProtOutMissing() { return 0; }
