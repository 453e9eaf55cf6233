// A module store's callback library for the engine's tests: appends "step" lines to the file that
// KVMODCB_FILE names and answers KVMODCB_RESULT at the step KVMODCB_FAIL_AT (0 otherwise).
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int callback(int step, void* /*store*/, void* /*parameter*/) {
    if (const char* file = std::getenv("KVMODCB_FILE")) {
        if (std::FILE* out = std::fopen(file, "a")) {
            std::fprintf(out, "%d\n", step);
            std::fclose(out);
        }
    }
    const char* failAt = std::getenv("KVMODCB_FAIL_AT");
    const char* result = std::getenv("KVMODCB_RESULT");
    if (failAt != nullptr && result != nullptr && std::atoi(failAt) == step) return std::atoi(result);
    return 0;
}
