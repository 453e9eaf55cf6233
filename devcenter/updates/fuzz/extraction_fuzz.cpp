// Fuzz target for what the update side takes out of a transfer file: entries extracted into a folder (their
// names come from the file), the module store's version read from its "version.xml", and the store record
// a reader keeps. The input is the pattern, then entry names and data in turn, one part each (see
// testing/fuzz/fuzz_input.h). Whatever the names, every file written lands inside the target folder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/cardaccess/mod_store_version_info.h"
#include "common/data/exception_ext.h"
#include "devcenter/updates/modstore/mod_store_version_reader.h"
#include "devcenter/updates/modstore/module_store_record.h"
#include "testing/devcenter/transfer_file_builder.h"
#include "devcenter/updates/transfer/transfer_file_container.h"
#include "testing/fuzz/file_tree.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x8000) return 0;
    static testing_support::ScopedRoot root;
    static const bool ready =
        (InstallModStoreVersionReader(), fs::create_directories(root.path() / "c")) || true;
    (void)ready;
    const auto parts = fuzz_input::Split(data, size, 17);
    std::vector<TestTransferEntry> entries;
    for (std::size_t i = 1; i + 1 < parts.size(); i += 2) entries.push_back({parts[i], parts[i + 1]});
    const fs::path out = root.path() / "c" / "out";
    fs::remove_all(out);
    std::ofstream(root.path() / "c" / "in.vrnx", std::ios::binary | std::ios::trunc)
        << BuildTransferImage(entries);
    const std::set<fs::path> before = fuzz_input::FileTree(root.path());

    CTransferFileContainer container;
    container.SetThrowOnError(FALSE);
    if (container.Open("C:\\in.vrnx", FALSE)) {
        container.ExtractFiles(parts[0], "C:\\out\\x");
        for (const auto& entry : entries) container.ExtractFile(entry.name, "C:\\out\\one\\" + entry.name);
    }
    for (const auto& path : fuzz_input::FileTree(root.path())) {
        if (before.contains(path) || path.native().starts_with(out.native() + "/") || path == out) continue;
        // The root's own files (the registry and its journal) may come and go.
        if (path.parent_path() == root.path() && path.filename().string().starts_with("registry")) continue;
        std::fprintf(stderr, "written outside the target folder: %s\n", path.c_str());
        FUZZ_CHECK(false);
    }

    CModStoreVersionInfo info;
    try {
        ReadModStoreVersionInfo(info, "C:\\in.vrnx", TRUE);
        FUZZ_CHECK(!info.m_strHwString.empty());
    } catch (const CExceptionExt&) {
    }
    if (!entries.empty()) {
        ModuleStoreRecord record;
        const std::string& bytes = entries[0].data;
        if (record.FromBytes(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size())) {
            const auto written = record.ToBytes();
            FUZZ_CHECK(std::memcmp(written.data(), bytes.data(), written.size()) == 0);
            record.GetVersion();
        }
    }
    return 0;
}
