// Every entry of a transfer file with 20,000 entries read by name through CTransferFileContainer
// (lookup and check value) against the check values of the same entries computed straight from the
// image in table order, in the same run. Prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "testing/devcenter/transfer_file_builder.h"
#include "devcenter/updates/transfer/transfer_file_container.h"
#include "platform/base/root.h"
#include "testing/temp_root.h"

namespace {

// Measures two roads through one large transfer file, each against a plain counterpart: lookup by
// name against check values in table order, and extraction against direct writes. main must build
// g_image and write it to disk before the benchmarks run, because they open the file by its path
// and the table-order run reads g_image itself. Each ratio is then printed from the two
// benchmarks' names.
constexpr int kEntryCount = 20000;
const char* const kFilePath = "C:\\many.vrnx";
std::string g_image;  // the file's bytes, as written

// The index makes each name unique and spreads the files over 50 folders of 400: i = 51 gives
// "Folder1\File51.dat". The result is the same on each call, so main and the benchmarks agree on
// the names.
std::vector<std::string> EntryNames() {
    std::vector<std::string> names;
    for (int i = 0; i < kEntryCount; ++i)
        names.push_back("Folder" + std::to_string(i % 50) + "\\File" + std::to_string(i) + ".dat");
    return names;
}

void ReadEveryEntryByName(benchmark::State& state) {
    const std::vector<std::string> names = EntryNames();
    CTransferFileContainer container;
    if (!container.Open(kFilePath, FALSE)) state.SkipWithError("open failed");
    for (auto _ : state) {
        for (const auto& name : names) {
            const BYTE* data = nullptr;
            DWORD size = 0;
            if (!container.ReadFile(name, &data, size)) state.SkipWithError("read failed");
            // Keeps the compiler from dropping a read whose result nothing else uses.
            benchmark::DoNotOptimize(data);
        }
    }
}

// The work no lookup can save: each entry's check value over its data, in table order.
void CheckEveryEntryInTableOrder(benchmark::State& state) {
    CTransferFileContainer container;
    if (!container.Open(kFilePath, FALSE)) state.SkipWithError("open failed");
    // The entries' data offsets count from the image's first byte, and g_image holds the same
    // bytes as the file.
    const BYTE* image = reinterpret_cast<const BYTE*>(g_image.data());
    for (auto _ : state) {
        for (DWORD i = 0; i < container.GetEntryCount(); ++i) {
            const CTransferFileEntry* entry = container.GetEntry(i);
            benchmark::DoNotOptimize(
                TransferFileCheckValue(image + entry->m_nDataOffset, entry->m_nDataSize));
        }
    }
}

void ExtractEveryEntry(benchmark::State& state) {
    CTransferFileContainer container;
    if (!container.Open(kFilePath, FALSE)) state.SkipWithError("open failed");
    int round = 0;
    for (auto _ : state) {
        // A new folder for each round, x0, then x1, so no round writes over the files of the one
        // before.
        const std::string folder = "C:\\out\\x" + std::to_string(round++);
        if (container.ExtractFiles("*", folder) != kEntryCount) state.SkipWithError("extraction failed");
    }
}

// The same files written straight into the root's folder with the standard library.
void WriteEveryEntryDirectly(benchmark::State& state) {
    const std::vector<std::string> names = EntryNames();
    int round = 0;
    for (auto _ : state) {
        const std::filesystem::path folder =
            platform::RootFolder() / "c" / "out" / ("y" + std::to_string(round++));
        for (const auto& name : names) {
            // Splits at the backslash, which the standard library does not take as a separator on
            // Linux: "Folder1\File51.dat" becomes Folder1 and File51.dat.
            std::filesystem::path target =
                folder / name.substr(0, name.find('\\')) / name.substr(name.find('\\') + 1);
            std::filesystem::create_directories(target.parent_path());
            // The stream is a temporary, so the file is flushed and closed within this statement
            // and that cost is measured too.
            std::ofstream(target, std::ios::binary) << "data of " << name;
        }
    }
}

BENCHMARK(ReadEveryEntryByName)->Unit(benchmark::kMillisecond);
BENCHMARK(CheckEveryEntryInTableOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(ExtractEveryEntry)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(WriteEveryEntryDirectly)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    testing_support::ScopedRoot root;
    std::filesystem::create_directories(root.path() / "c");
    std::vector<TestTransferEntry> entries;
    for (const auto& name : EntryNames()) entries.push_back({name, "data of " + name});
    g_image = BuildTransferImage(entries);
    // Closed at the end of the statement, so the whole image is on disk before a benchmark opens
    // it.
    std::ofstream(root.path() / "c" / "many.vrnx", std::ios::binary) << g_image;
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintRatio("20,000 entries read by name / checked in table order", "ReadEveryEntryByName",
                        "CheckEveryEntryInTableOrder", 10.0);
    reporter.PrintRatio("20,000 entries extracted / written directly", "ExtractEveryEntry",
                        "WriteEveryEntryDirectly", 10.0);
    return bench::ExitCode();
}
