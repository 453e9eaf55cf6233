// A DWORD read through CRegistry (open the key, size query, data query, close) against the same
// value read with one prepared SQLite SELECT on the store, in the same run. Prints the ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/ratio_reporter.h"
#include "common/system/registry.h"
#include "platform/base/root.h"
#include "testing/temp_root.h"

namespace {

constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";
constexpr DWORD kValue = 2;

void CRegistryReadDword(benchmark::State& state) {
    CRegistry registry(HKEY_LOCAL_MACHINE);
    for (auto _ : state) {
        DWORD value = 0;
        if (!registry.ReadDword(kProductKey, "Protocol", value) || value != kValue)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(value);
    }
}

// What a program that knows the store's layout would do: one prepared statement, bound and run.
void RawSqliteSelect(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((platform::RootFolder() / "registry.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v3(
        db, "SELECT v.data FROM keys k JOIN vals v ON v.key = k.id WHERE k.path = ?1 AND v.fold = ?2", -1,
        SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    const std::string path = "HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNOX\\KAVIRA BASE COMPONENTS";
    const std::string name = "PROTOCOL";
    for (auto _ : state) {
        sqlite3_bind_blob(stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        DWORD value = 0;
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_bytes(stmt, 0) == sizeof value)
            std::memcpy(&value, sqlite3_column_blob(stmt, 0), sizeof value);
        sqlite3_reset(stmt);
        if (value != kValue) state.SkipWithError("select failed");
        benchmark::DoNotOptimize(value);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

BENCHMARK(CRegistryReadDword);
BENCHMARK(RawSqliteSelect);

}  // namespace

int main(int argc, char** argv) {
    testing_support::ScopedRoot root;
    const DWORD value = kValue;
    if (!CRegistry(HKEY_LOCAL_MACHINE).WriteDword(kProductKey, "Protocol", &value)) {
        std::fprintf(stderr, "cannot write the value to read\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintRatio("DWORD read through CRegistry / raw prepared SELECT", "CRegistryReadDword",
                        "RawSqliteSelect", 2.0);
    return bench::ExitCode();
}
