// kvcomtest_client: the second process of the COM tests, run as the test's user or (with --as-uid)
// as another local user:
//   caller      the server names this process and user as the caller, whatever the call claims
//   refused     the server's security keeps this user out (E_ACCESSDENIED)
//   hold <n>    makes n objects, sets "Global\kvcom_held" and waits to be killed
//   forge <ipid> an object id of another client is refused on this client's connection
//   quota       makes objects until the host says ERROR_NOT_ENOUGH_QUOTA
//   late        makes an object, then calls it and releases it from an exit handler, which runs after
//               the main thread's own objects went (a global's destructor releasing its object)
// Exit codes: 0 as expected, 2 could not set up, 3 not as expected.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "platform/com/com_api.h"
#include "testing/com_test_interface.h"

namespace {

using testing_support::CLSID_TestObj;
using testing_support::IID_ITestObj;
using testing_support::ITestObj;

HRESULT Create(ITestObj*& object) {
    object = nullptr;
    return CoCreateInstance(CLSID_TestObj, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj, reinterpret_cast<void**>(&object));
}

int Caller() {
    ITestObj* object = nullptr;
    if (FAILED(Create(object))) return 2;
    ULONG pid = 0, uid = 0;
    // The call claims to come from process 1; the server must not believe it.
    const HRESULT hr = object->Caller(1, &pid, &uid);
    object->Release();
    if (hr != S_OK) return 3;
    return pid == static_cast<ULONG>(::getpid()) && uid == static_cast<ULONG>(::getuid()) ? 0 : 3;
}

int Refused() {
    ITestObj* object = nullptr;
    const HRESULT hr = Create(object);
    if (object != nullptr) object->Release();
    return hr == E_ACCESSDENIED ? 0 : 3;
}

int Hold(int count) {
    std::vector<ITestObj*> objects;
    for (int i = 0; i < count; ++i) {
        ITestObj* object = nullptr;
        if (FAILED(Create(object))) return 2;
        objects.push_back(object);
    }
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, "Global\\kvcom_held");
    if (held == nullptr) return 2;
    SetEvent(held);
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 3;
}

int Forge(std::uint64_t ipid) {
    ITestObj* object = nullptr;
    if (FAILED(Create(object))) return 2;
    auto* forged = static_cast<ITestObj*>(
        static_cast<platform::com::Proxy<ITestObj>*>(object)->ProxyFor(ipid));
    LONG live = 0;
    const HRESULT hr = forged->Objects(&live);
    forged->Release();
    object->Release();
    return hr == RPC_E_INVALID_OBJECT ? 0 : 3;
}

int Quota() {
    std::vector<ITestObj*> objects;
    HRESULT hr = S_OK;
    for (int i = 0; i < 256 && SUCCEEDED(hr); ++i) {
        ITestObj* object = nullptr;
        hr = Create(object);
        if (SUCCEEDED(hr)) objects.push_back(object);
    }
    for (auto* object : objects) object->Release();
    return hr == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA) && !objects.empty() ? 0 : 3;
}

ITestObj* g_lateObject = nullptr;

// An exit handler: the object is the only one its server has, the call works on rooms of its own,
// and the release is the object's last; it ends the process before anything else.
void CallLateAndEnd() {
    BYTE dad = 1, sad = 2;
    testing_support::TestBstr in(u"late"), out;
    LONG live = 0;
    const bool ok = g_lateObject->Data(4, &dad, &sad, in.value, &out.value) == S_OK && out.Text() == u"late" &&
                    g_lateObject->Objects(&live) == S_OK && live == 1 && g_lateObject->Release() == 0;
    ::_exit(ok ? 0 : 3);
}

// Ends the process through exit, without CoUninitialize: what runs then is the thread's end first,
// the exit handler after it.
int Late() {
    LONG live = 0;
    if (FAILED(Create(g_lateObject)) || g_lateObject->Objects(&live) != S_OK) return 2;
    std::atexit(CallLateAndEnd);
    std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--as-uid") == 0) {
        const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
        if (::setgid(uid) != 0 && ::setgid(65534) != 0) return 2;
        if (::setuid(uid) != 0) return 2;
        first = 3;
    }
    if (argc - first < 1) return 2;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
    testing_support::RegisterTestInterfaces();
    const std::string command = argv[first];
    int result = 2;
    if (command == "caller") result = Caller();
    if (command == "refused") result = Refused();
    if (command == "hold" && argc - first == 2) result = Hold(std::atoi(argv[first + 1]));
    if (command == "forge" && argc - first == 2) result = Forge(std::strtoull(argv[first + 1], nullptr, 10));
    if (command == "quota") result = Quota();
    if (command == "late") result = Late();
    CoUninitialize();
    return result;
}
