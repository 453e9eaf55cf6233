// kvmodstore: writes a signed module store for the simulated TRX-platform readers, for trying the
// module manager by hand: the modules the vinta (a) leaves the factory with, a check-box group of
// two applications (one of them exclusive), a one-of-many language group and a template.
//   kvmodstore <output.vrnx> [version [hardware string]]
#include <cstdio>
#include <string>

#include "testing/modstore/module_store_maker.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fputs("usage: kvmodstore <output.vrnx> [version [hardware string]]\n", stderr);
        return 2;
    }
    testing_support::TestModuleStore store;
    if (argc > 2) store.version = argv[2];
    if (argc > 3) store.hwString = argv[3];
    store.groups = {{"system", "System", 0, ""}, {"apps", "Anwendungen", 0, ""}, {"lang", "Sprache", 1, ""}};
    store.modules = testing_support::FactoryModules();
    const struct {
        std::uint32_t id;
        const char* name;
        const char* group;
        bool exclusive;
    } extra[] = {{0x01000010, "BANKING", "apps", false},
                 {0x01000011, "SERVICE", "apps", true},
                 {0x01000020, "DEUTSCH", "lang", false},
                 {0x01000021, "ENGLISH", "lang", false}};
    for (const auto& e : extra) {
        testing_support::TestStoreModule m;
        m.id = e.id;
        m.description = e.name;
        m.group = e.group;
        m.exclusive = e.exclusive;
        m.codeSize = 8192;
        m.descFile = std::string(e.name) + ".htm";
        store.entries[m.descFile] = "<html><body><h3><MOD_DESC></h3><p>Version <MOD_VERSION_STR>, <MOD_CODE_SIZE> bytes"
                                    "</p></body></html>";
        store.modules.push_back(m);
    }
    store.templates = {{"bank", "Banking", {{0x01000010, 0, ""}, {0x01000020, 0, ""}}}};
    if (!testing_support::WriteModuleStoreFile(store, argv[1])) {
        std::fprintf(stderr, "kvmodstore: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: module store %s for \"%s\", %zu modules\n", argv[1], store.version.c_str(), store.hwString.c_str(),
                store.modules.size());
    return 0;
}
