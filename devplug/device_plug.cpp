/*
 * Plugs, unplugs and probes virtual reader devices and turns every outcome into a log text and a 1
 * or 0. PlugOrUnplug first asks IsDevicePlugged for the port's state, then passes the first listed
 * bus interface to SendBusRequest, which opens it, sends one control request and closes it.
 * Failures travel as CExceptionExt from Fail, with the Win32 cause kept in the thread's last
 * error, because the catch blocks read it there for the error lines.
 */
#include "devplug/device_plug.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "common/data/exception_ext.h"
#include "devplug/bus_request.h"
#include "devplug/call_log.h"
#include "devplug/device_access.h"
#include "devplug/log_header.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace devplug {
namespace {

constexpr std::uint32_t kProbeStepMs = 200;

std::string PortText(std::uint32_t port) { return "<" + std::to_string(port) + ">"; }

// The error lines of a failure, at level 0; `infoPrefix` tells the two steps apart.
void DetailLines(const CExceptionExt& e, DWORD error, const char* infoPrefix) {
    DevplugLog().SetLevel(0);
    Line("# FEHLER ID  : " + std::to_string(e.GetCode()));
    Line(std::string(infoPrefix) + e.GetText() + ">");
    Line("# FEHLER CODE: 0x" + Hex8(error));
}

// Logs the cause at level 0 and throws `code`; the thread's last error survives the logging.
[[noreturn]] void Fail(int code, const char* line, const char* text) {
    // Read before any logging and put back after it, since the catch blocks call GetLastError
    // again instead of taking the value from the exception.
    DWORD error = GetLastError();
    DevplugLog().SetLevel(0);
    if (line != nullptr) Line(line);
    SetLastError(error);
    ThrowExceptionExt(code, text, static_cast<LONG>(error));
}

// Opens the bus interface and sends the plug or unplug request; false (after logging why) when
// any of it failed. The handle is closed and the buffer freed on every path.
bool SendBusRequest(const std::string& path, std::uint32_t port, bool plug) {
    CDeviceAccess& access = DeviceAccess();
    HANDLE device = INVALID_HANDLE_VALUE;
    // Skips a handle that was not opened, as after an empty path or a failed Open, and resets it
    // so that a second call does nothing.
    auto closeDevice = [&] {
        if (device != INVALID_HANDLE_VALUE) access.Close(device);
        device = INVALID_HANDLE_VALUE;
    };
    try {
        if (path.empty()) {
            // No system call has failed at this point, so the code is set by hand. Otherwise the
            // error lines would show whatever an earlier call left behind.
            SetLastError(ERROR_INVALID_DATA);
            Fail(kErrorInterfacePath, nullptr, "Pfad der Geraeteschnittstelle");
        }
        device = access.Open(path);
        if (device == INVALID_HANDLE_VALUE) Fail(kErrorOpenInterface, nullptr, path.c_str());
        Line("-> Geraeteschnittstelle oeffnen...OK");
        std::vector<std::uint8_t> request;
        try {
            request = plug ? BuildPlugRequest(port, kVirtualReaderHardwareId) : BuildUnplugRequest(port);
        } catch (const std::bad_alloc&) {
            // Turns the allocation failure into a coded one, so that it takes the catch block
            // below, which closes the device that is already open.
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            Fail(kErrorNoMemory, nullptr, "Speicher fuer die Anforderung");
        }
        DWORD returned = 0;
        if (!access.Control(device, plug ? IOCTL_BUS_PLUG : IOCTL_BUS_UNPLUG, request.data(),
                            static_cast<DWORD>(request.size()), &returned))
            Fail(plug ? kErrorPlugRequest : kErrorUnplugRequest, nullptr, plug ? "Verbinden" : "Trennen");
        Line("Geraet auf " + PortText(port) + (plug ? " nun verbunden!" : " nun getrennt!"));
        closeDevice();
        return true;
    } catch (const CExceptionExt& e) {
        // Read before closeDevice, because closing may change the last error that the detail lines
        // and both hints below depend on.
        DWORD error = GetLastError();
        closeDevice();
        DetailLines(e, error, "- INFO: <");
        // The hint needs both conditions: opening the interface can fail with
        // ERROR_INVALID_PARAMETER too, and that says nothing about the reader's state.
        if (error == ERROR_INVALID_PARAMETER && e.GetCode() == kErrorPlugRequest)
            Line("# Ist der Leser schon verbunden ???");
        if (error == ERROR_INVALID_PARAMETER && e.GetCode() == kErrorUnplugRequest)
            Line("# Ist der Leser schon getrennt ???");
        return false;
    }
}

int PlugOrUnplug(std::int32_t portArgument, bool plug, DevplugLogCallback callback) {
    CCallLog call(callback);
    CDebugOutputUtil& log = call.Log();
    const std::uint32_t port = PortOf(portArgument);
    int result = 0;
    try {
        WriteLogHeader(log);
        if (plug)
            Line("Verbinde Geraet am Port " + PortText(port) + " mit dem Bus");
        else
            Line("Trenne Geraet am Port " + PortText(port) + " vom Bus");
        // The probe's own lines reach the monitor only; the caller's callback is set again after it.
        DevplugLogCallback mine = log.GetCallback();
        // A wait of 0 means one attempt, but an absent device still costs one 200 ms pause before
        // the answer.
        bool present = IsDevicePlugged(static_cast<std::int32_t>(port), 0, nullptr) != 0;
        // The probe's CCallLog cleared the thread's callback when it ended. The saved value comes
        // from the log and not from the argument, because the argument may be kKeepCallback, which
        // would leave the callback cleared here.
        log.SetCallback(mine);
        if (plug && present) Fail(kErrorPresence, "# Fehler: Geraet ist schon verbunden!", "schon verbunden");
        if (!plug && !present) Fail(kErrorPresence, "# Fehler: Geraet ist nicht verbunden!", "nicht verbunden");

        std::vector<std::string> paths;
        DWORD error = DeviceAccess().ListInterfaces(kBusInterfaceClass, paths);
        if (error == ERROR_INVALID_DATA) {
            // ListInterfaces hands its error back as a return value, so it is copied to the last
            // error, where Fail and the catch block look for it.
            SetLastError(error);
            Fail(kErrorEnumeration, "# FEHLER Die Geraeteschnittstelle meldet unbekannten Fehler!",
                 "Geraeteschnittstellen aufzaehlen");
        }
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            Fail(kErrorDeviceList, "# FEHLER Kann Geraeteinformationen nicht ermitteln!", "Geraeteliste lesen");
        }
        if (paths.empty()) {
            SetLastError(ERROR_NO_MORE_ITEMS);
            Fail(kErrorNoInterface, "# FEHLER Die Geraeteschnittstelle ist nicht registriert!", kBusInterfaceClass);
        }
        Line("-> Geraeteschnittstelle geoeffnet!");
        if (!SendBusRequest(paths.front(), port, plug)) Fail(kErrorRequestStep, nullptr, "Anforderung");
        Line("Aktion erfolgreich!");
        Line("");
        result = 1;
    } catch (const CExceptionExt& e) {
        DWORD error = GetLastError();
        // Both codes have been explained by now: SendBusRequest logged its own details before
        // returning false, and Fail wrote the presence line. For them the closing lines are
        // enough.
        if (e.GetCode() != kErrorRequestStep && e.GetCode() != kErrorPresence) DetailLines(e, error, " - INFO: <");
        log.SetLevel(0);
        Line("# Aktion NICHT erfolgreich!");
        Line("");
    } catch (...) {
        log.SetLevel(0);
        Line("# FEHLER: Unbekannte Ausnahme (...)");
        Line("# Aktion NICHT erfolgreich!");
        Line("");
    }
    return result;
}

}  // namespace

int IsDevicePlugged(std::int32_t portArgument, std::int32_t waitSeconds, DevplugLogCallback callback) {
    CCallLog call(callback);
    CDebugOutputUtil& log = call.Log();
    const std::uint32_t port = PortOf(portArgument);
    int result = 0;
    try {
        WriteLogHeader(log);
        platform::Clock& clock = platform::GetClock();
        // Time is compared in whole seconds, so the elapsed value counts second boundaries: a
        // start at 5900 ms and a check at 6100 ms give 6 - 5 = 1.
        const std::uint64_t start = clock.SteadyMs() / 1000;
        const std::string path = ProbePath(port);
        CDeviceAccess& access = DeviceAccess();
        for (;;) {
            HANDLE probe = access.Open(path);
            if (probe != INVALID_HANDLE_VALUE) {
                // Being able to open the path is the whole answer. The handle was requested
                // without sharing, so it is given back at once.
                access.Close(probe);
                result = 1;
                break;
            }
            // Tested before the pause, so -1 returns without sleeping, while 0 pauses once before
            // the test below ends the loop.
            if (waitSeconds == -1) break;
            clock.SleepMs(kProbeStepMs);
            const std::uint64_t elapsed = clock.SteadyMs() / 1000 - start;
            // Negative waits are sorted out before the cast, which would turn them into huge
            // unsigned limits. A value such as -2 therefore ends after one attempt and one pause.
            if (waitSeconds < 0 || elapsed >= static_cast<std::uint64_t>(waitSeconds)) break;
        }
        if (result == 1)
            Line("Das Geraet an Port " + PortText(port) + " ist verbunden und betriebsbereit");
        else
            Line("Das Geraet an Port " + PortText(port) + " ist NICHT verbunden");
    } catch (const CExceptionExt& e) {
        DWORD error = GetLastError();
        DetailLines(e, error, "- INFO: <");
        result = 0;
    } catch (...) {
        log.SetLevel(0);
        Line("# FEHLER: Unbekannte Ausnahme (...)");
        result = 0;
    }
    return result;
}

int PlugDevice(std::int32_t port, DevplugLogCallback callback) { return PlugOrUnplug(port, true, callback); }

int UnPlugDevice(std::int32_t port, DevplugLogCallback callback) { return PlugOrUnplug(port, false, callback); }

}  // namespace devplug
