// The reader's driver device as the service uses it: the name it opens, the open retries that wait
// for a device still appearing (plugging a virtual one after the first failure), the close with its
// unplug, and the control requests with what their failures mean for the reader.
#include "cardsvc/reader/pcsc_service_device.h"

#include <cstdio>

#include "cardsvc/reader/pcsc_reader_context.h"
#include "cardsvc/reader/reader_line.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/exception_ext.h"
#include "common/system/registry_values.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/objects/access_rights.h"
#include "platform/client/objects/synch.h"

namespace {

std::string Address(const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

std::string HandleText(HANDLE handle) {
    char text[32];
    std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(handle)));
    return text;
}

}  // namespace

BOOL CPcScServiceDevice::IsVirtualPort(WORD port) { return port < kFirstUsbPort || port > kLastUsbPort; }

CPcScServiceDevice::~CPcScServiceDevice() {
    HANDLE handle = m_hDevice.exchange(nullptr);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (m_hPlugLibrary != nullptr) FreeLibrary(m_hPlugLibrary);
}

void CPcScServiceDevice::Log(const std::string& text) const {
    if (m_pContext != nullptr) m_pContext->Log(text);
}

BOOL CPcScServiceDevice::IsOpen() const {
    HANDLE handle = m_hDevice.load();
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void CPcScServiceDevice::ForgetHandle() { m_hDevice = nullptr; }

BOOL CPcScServiceDevice::Open(BOOL failHard, const std::function<BOOL()>& readerThere) {
    m_pPlug = m_pUnPlug = nullptr;
    if (m_hPlugLibrary == nullptr) m_hPlugLibrary = LoadLibraryA("devplug.dll");
    if (m_hPlugLibrary != nullptr) {
        Log("Lade <devplug.dll>...OK");
        m_pPlug = reinterpret_cast<PlugFn>(GetProcAddress(m_hPlugLibrary, "PlugDevice"));
        m_pUnPlug = reinterpret_cast<PlugFn>(GetProcAddress(m_hPlugLibrary, "UnPlugDevice"));
        Log(" - PlugDevice:   0x" + Address(reinterpret_cast<void*>(m_pPlug)));
        Log(" - UnPlugDevice: 0x" + Address(reinterpret_cast<void*>(m_pUnPlug)));
    } else {
        Log("Lade <devplug.dll>...FEHLER");
    }
    std::lock_guard lock(m_lock);
    CPcScReaderContext& context = *m_pContext;
    // The plugged flag stays set from an earlier open until its device is unplugged: a device
    // this service plugged is never forgotten on the bus.
    char name[512];
    if (context.m_bPnp) {
        std::string model;
        context.m_pThread->GetReaderName(model);
        context.m_sDeviceModelName = model;
        const int number = context.m_pThread->GetReaderNumber();
        if (!model.empty())
            std::snprintf(name, sizeof name, "\\\\.\\vrnx_dev_%02d\\cardsvc\\%s\\%d", context.m_nLogicalPort,
                          model.c_str(), context.m_nSlot);
        else
            std::snprintf(name, sizeof name, "\\\\.\\vrnx_dev_%02d\\cardsvc", context.m_nLogicalPort);
        context.m_sPcScDeviceName = context.m_sVendor + " " + model + " " + std::to_string(number);
    } else {
        std::snprintf(name, sizeof name, "\\\\.\\%s", context.m_sIfdName.c_str());
        context.m_sDeviceModelName = context.m_sPcScDeviceName = "NON PnP";
    }
    Log(std::string("Ger\xE4tename: <") + name + ">");
    DWORD tries = 1;
    if (context.m_bPnp) {
        tries = registry_values::GetDword(registry_values::Root::Machine, CReaderPortMgr::kProductKey,
                                          "PnpMaxOpenRetry", 1000);
        Log("PNP:        JA");
    } else {
        Log("PNP:        NEIN");
    }
    Log("MaxRetry:   " + std::to_string(tries));
    Log(std::string("\xD6") + "ffnen des Device <" + name + ">");
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (DWORD attempt = 0; handle == INVALID_HANDLE_VALUE && attempt < tries;) {
        handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            Log(std::string("\xD6") + "ffnen des Ger\xE4ts OK!");
            break;
        }
        m_nLastError = ::GetLastError();
        Log(std::string("\xD6") + "ffnen des Ger\xE4ts: " + name + "FEHLER! Try=<" + std::to_string(attempt) +
            "> h=<" + HandleText(handle) + "> <" + std::to_string(m_nLastError) + ">");
        if (context.m_bPnp && !context.m_bPlugged &&
            (attempt == 0 || (IsVirtualPort(context.m_nLogicalPort) && attempt % kReplugTries == 0))) {
            Sleep(100);
            // Only a device the bus took is this object's to unplug. A refused plug (the bus still
            // removing the port's former device, say) is logged and tried again every few tries
            // while the open goes on, as it does without the plug library.
            if (Plug(context.m_nLogicalPort) == 1)
                context.m_bPlugged = TRUE;
            else
                Log("DEV: PlugDevice abgelehnt (port=" + std::to_string(context.m_nLogicalPort) + ")");
        }
        Sleep(100);
        ++attempt;
        if (WaitForSingleObject(context.m_hStopWorkers, 1) == WAIT_OBJECT_0) break;
        if (readerThere && attempt % kPresenceTries == 0 && !readerThere()) {
            Log("DEV: Leser nicht mehr vorhanden - \xD6" "ffnen abgebrochen (Try=<" + std::to_string(attempt) + ">)");
            break;
        }
    }
    if (handle != INVALID_HANDLE_VALUE) {
        if (context.m_bPnp && !context.m_bPlugged && IsVirtualPort(context.m_nLogicalPort)) {
            // A virtual device was there before this open: one a former run of the service left
            // plugged when it was killed. It is this service's now, unplugged at the close.
            Log("DEV: Virtuelles Device schon vorhanden, wird \xFC"
                "bernommen (port=" + std::to_string(context.m_nLogicalPort) + ")");
            context.m_bPlugged = TRUE;
        }
        m_hDevice = handle;
        m_nLastError = 0;
        if (context.m_hDeviceOpened != nullptr) SetEvent(context.m_hDeviceOpened);
        return TRUE;
    }
    const DWORD error = m_nLastError;
    // Nothing plugged for an open that failed stays on the bus.
    if (context.m_bPlugged && UnPlug(context.m_nLogicalPort) == 1) context.m_bPlugged = FALSE;
    m_nLastError = error;
    Sleep(2000);
    m_hDevice = nullptr;
    if (failHard) ThrowExceptionExt(kErrOpen, context.m_sIfdName, static_cast<LONG>(m_nLastError));
    return FALSE;
}

void CPcScServiceDevice::EndWaitingCall() {
    HANDLE handle = m_hDevice.load();
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CancelIoEx(handle, nullptr);
}

BOOL CPcScServiceDevice::WaitingIo(DWORD code, const CMemBlock& input, CMemBlock& output) {
    std::shared_lock gate(m_waitGate);
    HANDLE handle = m_hDevice.load();
    output.SetLength(0);
    if (m_bClosing || handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        m_nLastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    DWORD got = 0;
    if (DeviceIoControl(handle, code, const_cast<BYTE*>(input.GetData()), input.GetLength(), output.GetBytes(),
                        output.GetCapacity(), &got, nullptr)) {
        output.SetLength(got);
        m_nLastError = 0;
        return TRUE;
    }
    const DWORD error = ::GetLastError();
    m_nLastError = error;
    // An empty fetch (its bound passed) and one the close or the stop cancelled are no faults.
    if (error == ERROR_NO_MORE_ITEMS || error == ERROR_OPERATION_ABORTED) return FALSE;
    IoFailed(handle, error);
    return FALSE;
}

void CPcScServiceDevice::IoFailed(HANDLE handle, DWORD error) {
    Log("## DEV: IO Fehler: <" + std::to_string(error) + ">");
    if (error != ERROR_INVALID_HANDLE && error != ERROR_DEVICE_NOT_CONNECTED) return;
    Log(std::string(error == ERROR_INVALID_HANDLE ? "## DEV: Invalid Handle(1) <" : "## DEV: Not Connected <") +
        HandleText(handle) + ">");
    if (error == ERROR_DEVICE_NOT_CONNECTED) SetEvent(m_pContext->m_hReopen);
    // The handle is no longer the device's; it is still ours to close, unless it has been replaced.
    std::lock_guard lock(m_lock);
    if (m_hDevice.compare_exchange_strong(handle, nullptr)) CloseHandle(handle);
}

BOOL CPcScServiceDevice::Close() {
    m_bClosing = TRUE;
    // A request waiting in the driver is cancelled (again, until it has left: it may have been on its
    // way) before the handle it uses is closed.
    std::unique_lock gate(m_waitGate, std::defer_lock);
    while (!gate.try_lock_for(std::chrono::milliseconds(10))) EndWaitingCall();
    std::lock_guard lock(m_lock);
    CPcScReaderContext& context = *m_pContext;
    Log("CPcScServiceDevice::Close ()");
    Log(" - Port:   <" + std::to_string(context.m_nLogicalPort) + ">");
    Log(" - Handle: <0x" + HandleText(m_hDevice.load()) + ">");
    HANDLE handle = m_hDevice.exchange(nullptr);
    if (handle != nullptr) {
        if (handle != INVALID_HANDLE_VALUE && !CloseHandle(handle)) {
            m_bClosing = FALSE;
            ThrowExceptionExt(kErrClose, context.m_sIfdName, 2);
        }
        context.m_sDeviceModelName.clear();
        context.m_sPcScDeviceName.clear();
        Log(" - Close Handle....OK");
    }
    if (context.m_bPnp) {
        // Only a device this object plugged is unplugged, and that after the pause.
        if (context.m_bPlugged) {
            Log("!! Schlafe 1000 ms !! ");
            Sleep(1000);
            Log("OK, weiter gehts");
            Log("Unplugging now....");
        }
        const BOOL plugged = context.m_bPlugged;
        // Unplugged once: a later close has nothing left to unplug.
        if (UnPlug(context.m_nLogicalPort) == 1 && plugged) context.m_bPlugged = FALSE;
        if (plugged) Log("OK, unplugged.....");
    }
    m_bClosing = FALSE;
    return TRUE;
}

int CPcScServiceDevice::Plug(WORD port) {
    Log("DEV: Plugging Device");
    int result = 0;
    if (m_pPlug != nullptr)
        result = m_pPlug(port, nullptr);
    else
        Log("#FEHLER: PlugDevice aber kein Handle!");
    Log("DEV: Plugging Device (" + std::to_string(result) + ")");
    return result;
}

int CPcScServiceDevice::UnPlug(WORD port) {
    if (!m_pContext->m_bPlugged) {
        Log("DEV: UnPlugging Device (port=" + std::to_string(port) + ") nicht n\xF6tig");
        return 1;
    }
    Log("DEV: UnPlugging Device (port=" + std::to_string(port) + ")");
    int result = 0;
    if (m_pUnPlug != nullptr)
        result = m_pUnPlug(port, nullptr);
    else
        Log("#FEHLER: UnPlugDevice aber kein Handle!");
    Log("DEV: UnPlugging Device (" + std::to_string(result) + ")");
    return result;
}

BOOL CPcScServiceDevice::DoIo(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
                              DWORD* returned, BOOL failHard) {
    std::lock_guard lock(m_lock);
    HANDLE handle = m_hDevice.load();
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        Sleep(300);
        Log("## DEV: Invalid Handle(0) <" + HandleText(handle) + ">");
        return FALSE;
    }
    DWORD got = 0;
    if (DeviceIoControl(handle, code, const_cast<void*>(input), inputLength, output, outputLength, &got, nullptr)) {
        if (returned != nullptr) *returned = got;
        m_nLastError = 0;
        return TRUE;
    }
    m_nLastError = ::GetLastError();
    IoFailed(handle, m_nLastError);
    Sleep(300);
    if (failHard) ThrowExceptionExt(kErrIo, "DoIo", static_cast<LONG>(m_nLastError));
    return FALSE;
}

BOOL CPcScServiceDevice::DoIo(DWORD code, const CMemBlock& input, CMemBlock& output, BOOL failHard) {
    DWORD got = 0;
    const BOOL ok = DoIo(code, input.GetData(), input.GetLength(), output.GetBytes(), output.GetCapacity(), &got,
                         failHard);
    output.SetLength(ok ? got : 0);
    return ok;
}
