// A COM call across processes against its raw baseline, measured in the same run: one call of the
// test class's Data with a 64-byte BSTR in and a 64-byte BSTR out (a CT-API command and its answer
// in hex text are of that size), against a raw SEQPACKET request and answer of the same bytes
// between two processes. Prints each time and the ratio to the baseline.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/ratio_reporter.h"
#include "platform/com/com_api.h"
#include "platform/com/registration_script.h"
#include "testing/child_process.h"
#include "testing/com_test_interface.h"
#include "testing/temp_root.h"

namespace {

using testing_support::ITestObj;

// A message as large as the call's: the header, two bytes and the BSTR.
constexpr std::size_t kRequestBytes = 4 + 8 + 4 + 2 + 1 + 1 + 4 + 64;
constexpr std::size_t kAnswerBytes = 4 + 1 + 1 + 4 + 64;

void RawSeqpacketRoundTrip(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    pid_t partner = ::fork();
    if (partner == 0) {
        ::close(pair[0]);
        char buffer[1024];
        char answer[kAnswerBytes] = {};
        for (;;) {
            if (::recv(pair[1], buffer, sizeof buffer, 0) <= 0) ::_exit(0);
            if (::send(pair[1], answer, sizeof answer, MSG_NOSIGNAL) < 0) ::_exit(1);
        }
    }
    ::close(pair[1]);
    char request[kRequestBytes] = {};
    char buffer[1024];
    for (auto _ : state) {
        if (::send(pair[0], request, sizeof request, MSG_NOSIGNAL) < 0 || ::recv(pair[0], buffer, sizeof buffer, 0) <= 0)
            state.SkipWithError("round trip failed");
    }
    ::close(pair[0]);
    ::waitpid(partner, nullptr, 0);
}

void ComCallWithBstrs(benchmark::State& state) {
    ITestObj* object = nullptr;
    HRESULT hr = CoCreateInstance(testing_support::CLSID_TestObj, nullptr, CLSCTX_LOCAL_SERVER,
                                  testing_support::IID_ITestObj, reinterpret_cast<void**>(&object));
    if (FAILED(hr)) {
        state.SkipWithError("no test object");
        return;
    }
    const std::u16string text(32, u'9');  // 64 bytes
    BSTR in = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    for (auto _ : state) {
        BYTE dad = 0, sad = 2;
        BSTR out = nullptr;
        const bool failed = object->Data(1, &dad, &sad, in, &out) != S_OK || SysStringByteLen(out) != 64;
        SysFreeString(out);
        if (failed) {
            state.SkipWithError("call failed");
            break;  // the loop goes on after an error otherwise
        }
    }
    SysFreeString(in);
    object->Release();
}

BENCHMARK(RawSeqpacketRoundTrip)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(ComCallWithBstrs)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    testing_support::ScopedRoot root;  // a fresh machine, its host stopped at the end
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    testing_support::RegisterTestInterfaces();
    const GUID appId = testing_support::IID_ITestCounter;
    const std::string server = (testing_support::ChildProcess::OwnFolder() / ".." / "bin" / "kvcomtest_server").string();
    platform::com::ApplyRegistrationScript(platform::com::ClassScript(
        {testing_support::CLSID_TestObj, "TestObj Class", "KvTest.TestObj.1", "KvTest.TestObj", server, appId, appId}));
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.PrintRatio("COM call, 64-byte BSTR in and out, two processes", "ComCallWithBstrs",
                        "RawSeqpacketRoundTrip", 2.0);
    benchmark::Shutdown();
    CoUninitialize();
    return bench::ExitCode();
}
