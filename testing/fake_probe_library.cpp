// A tiny library for the loader's tests: two exports and a counter that starts again at 0 each time
// the library is really loaded, so a test can tell a reference from a fresh load.
extern "C" {

__attribute__((visibility("default"))) int ProbeAnswer() { return 42; }

static int g_count = 0;
__attribute__((visibility("default"))) int ProbeCount() { return ++g_count; }
}
