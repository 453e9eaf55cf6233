// The test class of the COM tests, benchmark and fuzz target: ITestObj has the parameter kinds of
// the PC/SC service's CT-API object (16-bit values in, bytes in and out, BSTRs in, out and in and
// out) and those of its signature object (32-bit values in and out), plus what the tests ask of a
// server (who calls, a slow method, how many objects live). ITestCounter is a second interface of
// the same object.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/com_api.h"
#include "platform/com/com_module.h"
#include "platform/com/type_library.h"

namespace testing_support {

inline constexpr CLSID CLSID_TestObj = {0x5D0C6A41, 0x7B3E, 0x4F12, {0x9A, 0x51, 0x2C, 0x88, 0x0E, 0x71, 0x4B, 0x36}};
inline constexpr IID IID_ITestObj = {0x1F4E8B22, 0x3C6D, 0x4A90, {0xB1, 0x07, 0x5E, 0x2D, 0x9C, 0x44, 0x61, 0xA8}};
inline constexpr IID IID_ITestCounter = {0x8A2B7C10, 0x44E1, 0x4D5F, {0x86, 0x3A, 0x71, 0x0B, 0xC9, 0x2E, 0x55, 0x1D}};
inline constexpr GUID LIBID_KvTestLib = {0x3E9A7D51, 0x60B2, 0x4C8E, {0x9F, 0x14, 0x2A, 0x6B, 0x0C, 0x55, 0xD3, 0x71}};
// An interface the tests ask for and nobody implements.
inline constexpr IID IID_ITestNobody = {0x0C9D3E77, 0x1A2B, 0x4C3D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};

struct ITestObj : IDispatch {
    // dad and sad swapped; out = in; S_FALSE for ctn 0.
    virtual HRESULT Data(USHORT ctn, BYTE* dad, BYTE* sad, BSTR in, BSTR* out) = 0;
    // data = tag + "=" + data.
    virtual HRESULT Info(BSTR tag, BSTR* data) = 0;
    // sum = a + b + c + d, negated = -d (both as 32 bits).
    virtual HRESULT Numbers(BYTE a, USHORT b, ULONG c, LONG d, ULONG* sum, LONG* negated) = 0;
    // Who calls as the server knows it; `claimedPid` is what the client says, and changes nothing.
    virtual HRESULT Caller(ULONG claimedPid, ULONG* pid, ULONG* uid) = 0;
    // Returns after `ms`, or sooner when this process's WakeSleepers is called.
    virtual HRESULT Sleep(ULONG ms) = 0;
    // How many test objects live in the server, and the server's process.
    virtual HRESULT Objects(LONG* live) = 0;
    virtual HRESULT Process(ULONG* pid) = 0;

protected:
    ~ITestObj() = default;
};

struct ITestCounter : IDispatch {
    // How many ITestObj calls the object has had.
    virtual HRESULT Count(LONG* value) = 0;

protected:
    ~ITestCounter() = default;
};

// A BSTR the test owns, freed at the end of its scope.
struct TestBstr {
    explicit TestBstr(std::u16string_view text)
        : value(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    TestBstr() = default;
    ~TestBstr() { SysFreeString(value); }
    TestBstr(const TestBstr&) = delete;
    TestBstr& operator=(const TestBstr&) = delete;
    std::u16string Text() const { return value == nullptr ? u"" : std::u16string(value, SysStringLen(value)); }
    BSTR value = nullptr;
};

// Makes both interfaces and the test type library (ITestObj's members by name) known in this
// process (client or server).
void RegisterTestInterfaces();
const platform::com::TypeLibrary& TestTypeLibrary();
const platform::com::InterfaceDesc& TestObjDesc();

// The server side: a class object whose objects lock `module` while they live (none: no lock).
IClassFactory* NewTestClassFactory(CComModule* module);
// Test objects alive in this process.
LONG LiveTestObjects();
void WakeSleepers();

}  // namespace testing_support
