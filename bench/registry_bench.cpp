// A DWORD read through CRegistry (open the key, size query, data query, close) against the same
// value read with one prepared SQLite SELECT on the store, in the same run. Prints the ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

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

// Prints as usual and keeps each benchmark's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nanoseconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing_support::ScopedRoot root;
    const DWORD value = kValue;
    if (!CRegistry(HKEY_LOCAL_MACHINE).WriteDword(kProductKey, "Protocol", &value)) {
        std::fprintf(stderr, "cannot write the value to read\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto ours = reporter.nanoseconds.find("CRegistryReadDword");
    auto raw = reporter.nanoseconds.find("RawSqliteSelect");
    if (ours != reporter.nanoseconds.end() && raw != reporter.nanoseconds.end() && raw->second > 0) {
        const double ratio = ours->second / raw->second;
        std::printf("DWORD read through CRegistry / raw prepared SELECT   %.2f x baseline (limit 2.0) %s\n",
                    ratio, ratio <= 2.0 ? "ok" : "OVER");
    }
    return 0;
}
