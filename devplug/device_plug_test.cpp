/*
 * Exercises plugging, unplugging and probing against an in-memory bus and a fake clock, checking
 * results, log fragments, request bytes and timing. DevplugTest installs its FakeBus as the
 * process-wide device access before a test and removes it afterwards. The bus keeps a set of probe
 * paths that plug and unplug requests change, so a later probe sees the effect of an earlier
 * request. The callbacks First and Second store what they receive in global records, which the
 * tests then search. Two parameter tables cover the failure codes and the probe timing, and single
 * tests cover the callback, level and thread rules.
 */
#include "devplug/device_plug.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devplug/bus_request.h"
#include "devplug/device_access.h"
#include "common/system/registry_values.h"
#include "platform/base/local_time.h"
#include "platform/base/error.h"
#include "testing/fake_clock.h"
#include "testing/temp_root.h"

namespace {

using devplug::CDeviceAccess;

// A bus enumerator in the library's place of the host: presence probes open for the ports plugged
// on it, the plug and unplug requests change that, and each step can be made to fail.
class FakeBus : public CDeviceAccess {
public:
    // A request as it arrived at Control. The bytes are a copy, because the buffer belongs to the
    // calling code and is freed when its call ends.
    struct Sent {
        DWORD code;
        std::vector<std::uint8_t> bytes;
    };

    DWORD listError = ERROR_SUCCESS;
    // Tests empty the list for a missing bus, or put an empty string in it for an unreadable path.
    // The text itself is not compared: Open treats any path without the probe prefix as the bus
    // interface.
    std::vector<std::string> interfaces{"\\\\?\\ROOT#KVBUSENUM#0000#{D45F7840-6A0C-11D2-B841-00C04FAD5171}"};
    DWORD openError = ERROR_SUCCESS;     // of the bus interface
    DWORD requestError = ERROR_SUCCESS;  // of the plug and unplug requests
    // Present from this probe attempt on (counted per call of the test); 0: by the plugged set.
    int presentFromAttempt = 0;
    // Called at the start of Control, on the thread that sends the request, so a test can hold
    // that request in progress.
    std::function<void()> duringRequest;

    DWORD ListInterfaces(const std::string& classGuid, std::vector<std::string>& paths) override {
        EXPECT_EQ(classGuid, devplug::kBusInterfaceClass);
        paths = interfaces;
        // The paths are filled in even when an error is returned, so the listError cases show that
        // the error counts and not the list.
        return listError;
    }
    HANDLE Open(const std::string& path) override {
        std::lock_guard lock(mutex_);
        if (path.rfind("\\\\.\\vrnx_dev_", 0) == 0) {
            // Recorded before presence is decided, so the count includes the current attempt: with
            // presentFromAttempt 5, four opens fail and the fifth succeeds.
            probes.push_back(path);
            bool present = presentFromAttempt > 0 ? static_cast<int>(probes.size()) >= presentFromAttempt
                                                  : plugged.count(path) != 0;
            if (!present) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return INVALID_HANDLE_VALUE;
            }
            // The values 100 and 200 are mere markers that let Close tell a probe from the bus
            // interface, so that busOpen counts the latter alone.
            return reinterpret_cast<HANDLE>(std::intptr_t{100});
        }
        if (openError != ERROR_SUCCESS) {
            SetLastError(openError);
            return INVALID_HANDLE_VALUE;
        }
        ++busOpen;
        return reinterpret_cast<HANDLE>(std::intptr_t{200});
    }
    BOOL Control(HANDLE, DWORD code, void* buffer, DWORD length, DWORD* returned) override {
        // Runs before the lock is taken. A hook that waits for a second request would otherwise
        // keep that request out of Control.
        if (duringRequest) duringRequest();
        std::lock_guard lock(mutex_);
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        // Stored before the refusal below, so a refused request still counts as sent.
        sent.push_back({code, std::vector<std::uint8_t>(bytes, bytes + length)});
        if (requestError != ERROR_SUCCESS) {
            SetLastError(requestError);
            return FALSE;
        }
        // Puts the port together from the low two bytes of the field at offset 4: 100 and 0 give
        // 100. ProbePath then yields the same key that a later probe looks up.
        std::uint32_t port = bytes[4] | bytes[5] << 8;
        if (code == devplug::IOCTL_BUS_PLUG)
            plugged.insert(devplug::ProbePath(port));
        else
            plugged.erase(devplug::ProbePath(port));
        *returned = length;
        return TRUE;
    }
    void Close(HANDLE device) override {
        std::lock_guard lock(mutex_);
        if (device == reinterpret_cast<HANDLE>(std::intptr_t{200})) --busOpen;
    }

    std::mutex mutex_;
    std::set<std::string> plugged;
    std::vector<std::string> probes;
    std::vector<Sent> sent;
    // Bus handles open at the moment. A value other than 0 after a call means that a path through
    // the code did not close its handle.
    int busOpen = 0;
};

// What a callback received: level and fragment.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    // Joins the fragments in order. Line feeds arrive as fragments of their own, so the joined
    // text can be searched for a line together with its end.
    std::string Text() {
        std::lock_guard lock(mutex);
        std::string all;
        for (auto& [level, text] : lines) all += text;
        return all;
    }
    // The level of the first fragment that equals `text`; -1 when none.
    int LevelOf(const std::string& text) {
        // Compares whole fragments, so the text to look for must be the full line without its line
        // feed.
        std::lock_guard lock(mutex);
        for (auto& [level, line] : lines)
            if (line == text) return level;
        return -1;
    }
};
// These are globals because DevplugLogCallback is a plain function pointer and cannot carry a
// capture.
Received g_first;
Received g_second;
void First(int level, const char* text) {
    std::lock_guard lock(g_first.mutex);
    g_first.lines.emplace_back(level, text);
}
void Second(int level, const char* text) {
    std::lock_guard lock(g_second.mutex);
    g_second.lines.emplace_back(level, text);
}

class DevplugTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        devplug::SetDeviceAccess(&bus_);
        // The records outlive the fixture, so fragments from an earlier test would otherwise still
        // be in them.
        g_first.lines.clear();
        g_second.lines.clear();
    }
    // Runs before the fixture's members are destroyed, so the process-wide pointer does not
    // outlast bus_.
    void TearDown() override { devplug::SetDeviceAccess(nullptr); }
    // Marks the port as present without a request, which leaves bus_.sent empty for the tests that
    // check it.
    void Plug(std::uint32_t port) { bus_.plugged.insert(devplug::ProbePath(port)); }

    testing_support::FakeClock clock_;
    FakeBus bus_;
};

// ---------------------------------------------------------------------------- plug and unplug

struct PlugCase {
    const char* name;
    bool plug;
    bool present;  // the port's device before the call
    std::function<void(FakeBus&)> setup;
    int result;
    const char* errorId;  // the "# FEHLER ID  : " number, or nullptr when none is logged
    std::vector<const char*> lines;
    // True also when the bus refuses the request: it tells whether Control was reached, not
    // whether it succeeded.
    bool requestSent;
};

class PlugCases : public DevplugTest, public ::testing::WithParamInterface<PlugCase> {};

// Runs one row on port 84 and checks the result, the required lines, the error number with its
// level, and whether a request went out. The same checks on closing the handle apply to success
// and failure rows.
TEST_P(PlugCases, ResultLinesAndRequest) {
    const PlugCase& c = GetParam();
    if (c.present) Plug(84);
    if (c.setup) c.setup(bus_);
    int result = c.plug ? devplug::PlugDevice(84, First) : devplug::UnPlugDevice(84, First);
    EXPECT_EQ(result, c.result);
    std::string text = g_first.Text();
    // The search is tied to the end of a line but not to its start, so a row may leave out a
    // prefix.
    for (const char* line : c.lines) EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line;
    if (c.errorId != nullptr) {
        EXPECT_NE(text.find(std::string("# FEHLER ID  : ") + c.errorId + "\n"), std::string::npos) << text;
        EXPECT_EQ(g_first.LevelOf(std::string("# FEHLER ID  : ") + c.errorId), 0);
    } else {
        EXPECT_EQ(text.find("# FEHLER ID"), std::string::npos) << text;
    }
    // The closing line of the opposite outcome must be missing. The success text is not contained
    // in the failure text, where NICHT stands between the two words, so a plain search tells them
    // apart.
    EXPECT_EQ(text.find(c.result == 1 ? "# Aktion NICHT erfolgreich!" : "Aktion erfolgreich!"), std::string::npos);
    // The normal lines before any error are level 1; the probe's own lines never reach the callback.
    EXPECT_EQ(g_first.LevelOf(c.plug ? "Verbinde Geraet am Port <84> mit dem Bus" : "Trenne Geraet am Port <84> vom Bus"),
              1);
    EXPECT_EQ(text.find("Das Geraet an Port"), std::string::npos);
    EXPECT_EQ(!bus_.sent.empty(), c.requestSent);
    EXPECT_EQ(bus_.busOpen, 0) << "the bus interface is closed on every path";
}

// Captures the error by value, because the returned setup step runs long after this function has
// ended.
auto RefuseWith(DWORD error) {
    return [error](FakeBus& bus) { bus.requestError = error; };
}

// The presence rows expect no error number, since PlugOrUnplug writes no detail lines for
// kErrorPresence. The expected codes are Win32 errors in hex: ERROR_SERVICE_NOT_ACTIVE is 1062, or
// 0x426, ERROR_NO_MORE_ITEMS is 259, or 0x103, and ERROR_ALREADY_EXISTS is 183, or 0xB7.
INSTANTIATE_TEST_SUITE_P(
    Devplug, PlugCases,
    ::testing::Values(
        PlugCase{"PlugSucceeds", true, false, nullptr, 1, nullptr,
                 {"-> Geraeteschnittstelle geoeffnet!", "-> Geraeteschnittstelle oeffnen...OK",
                  "Geraet auf <84> nun verbunden!", "Aktion erfolgreich!"},
                 true},
        PlugCase{"UnplugSucceeds", false, true, nullptr, 1, nullptr,
                 {"Geraet auf <84> nun getrennt!", "Aktion erfolgreich!"}, true},
        PlugCase{"PlugOfPresentDevice", true, true, nullptr, 0, nullptr,
                 {"# Fehler: Geraet ist schon verbunden!", "# Aktion NICHT erfolgreich!"}, false},
        PlugCase{"UnplugOfAbsentDevice", false, false, nullptr, 0, nullptr,
                 {"# Fehler: Geraet ist nicht verbunden!", "# Aktion NICHT erfolgreich!"}, false},
        PlugCase{"DeviceListUnreadable", true, false, [](FakeBus& b) { b.listError = ERROR_SERVICE_NOT_ACTIVE; }, 0,
                 "410", {"# FEHLER Kann Geraeteinformationen nicht ermitteln!", "# FEHLER CODE: 0x00000426"}, false},
        PlugCase{"NoBusEnumerator", true, false, [](FakeBus& b) { b.interfaces.clear(); }, 0, "411",
                 {"# FEHLER Die Geraeteschnittstelle ist nicht registriert!", "# FEHLER CODE: 0x00000103"}, false},
        PlugCase{"EnumerationFails", false, true, [](FakeBus& b) { b.listError = ERROR_INVALID_DATA; }, 0, "412",
                 {"# FEHLER Die Geraeteschnittstelle meldet unbekannten Fehler!"}, false},
        PlugCase{"InterfacePathUnreadable", true, false, [](FakeBus& b) { b.interfaces = {""}; }, 0, "415",
                 {"- INFO: <Pfad der Geraeteschnittstelle>", "# Aktion NICHT erfolgreich!"}, false},
        PlugCase{"InterfaceRefusesTheCaller", true, false, [](FakeBus& b) { b.openError = ERROR_ACCESS_DENIED; }, 0,
                 "416", {"# FEHLER CODE: 0x00000005"}, false},
        PlugCase{"PlugRefusedAsInvalid", true, false, RefuseWith(ERROR_INVALID_PARAMETER), 0, "417",
                 {"- INFO: <Verbinden>", "# Ist der Leser schon verbunden ???"}, true},
        PlugCase{"PlugRefusedOtherwise", true, false, RefuseWith(ERROR_ALREADY_EXISTS), 0, "417",
                 {"# FEHLER CODE: 0x000000B7"}, true},
        PlugCase{"UnplugRefusedAsInvalid", false, true, RefuseWith(ERROR_INVALID_PARAMETER), 0, "418",
                 {"# Ist der Leser schon getrennt ???"}, true}),
    [](const ::testing::TestParamInfo<PlugCase>& info) { return std::string(info.param.name); });

// A refused request is logged as 417 inside SendBusRequest. The 413 thrown afterwards serves to
// reach the outer catch block and must not appear as a second error.
TEST_F(DevplugTest, RequestFailureIsNotLoggedTwiceAsStep413) {
    bus_.requestError = ERROR_INVALID_PARAMETER;
    EXPECT_EQ(devplug::PlugDevice(84, First), 0);
    std::string text = g_first.Text();
    EXPECT_EQ(text.find("# FEHLER ID  : 413"), std::string::npos);
    EXPECT_EQ(text.find("# Ist der Leser schon getrennt"), std::string::npos);
    // The level stays 0 from the first error line to the end.
    EXPECT_EQ(g_first.lines.back().first, 0);
    EXPECT_EQ(g_first.LevelOf("# Aktion NICHT erfolgreich!"), 0);
}

// 0x10064 & 0xFFFF is 0x64, so both calls must act on port 100. The unplug succeeds because the
// plug before it added that port's path to the bus.
TEST_F(DevplugTest, RequestsCarryTheLayoutsAndTheLowSixteenBitsOfThePort) {
    EXPECT_EQ(devplug::PlugDevice(0x10064, First), 1);
    // The probe asked for port 100 with three digits.
    ASSERT_FALSE(bus_.probes.empty());
    EXPECT_EQ(bus_.probes.front(), "\\\\.\\vrnx_dev_100\\devplug");
    EXPECT_NE(g_first.Text().find("Verbinde Geraet am Port <100> mit dem Bus\n"), std::string::npos);
    EXPECT_EQ(devplug::UnPlugDevice(0x10064, First), 1);
    ASSERT_EQ(bus_.sent.size(), 2u);

    const std::u16string id = u"VARNOX PC/SC\\PC/SC Device";
    // The fixed part, low byte first: size 8, then port 100. The identifier follows with a zero
    // high byte per character, as it is plain ASCII.
    std::vector<std::uint8_t> plug = {8, 0, 0, 0, 100, 0, 0, 0};
    for (char16_t c : id) plug.insert(plug.end(), {static_cast<std::uint8_t>(c), 0});
    // Two UTF-16 zeros: the identifier's terminator and the empty string that ends the list. For
    // 25 characters the total is 8 + 2 * 27 = 62 bytes.
    plug.insert(plug.end(), {0, 0, 0, 0});
    EXPECT_EQ(bus_.sent[0].code, 0x2A0000u);
    EXPECT_EQ(bus_.sent[0].bytes.size(), 8 + 2 * (id.size() + 2));
    EXPECT_EQ(bus_.sent[0].bytes, plug);
    EXPECT_EQ(bus_.sent[1].code, 0x2A0004u);
    EXPECT_EQ(bus_.sent[1].bytes, (std::vector<std::uint8_t>{16, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------- presence

struct ProbeCase {
    const char* name;
    int wait;
    int presentFrom;  // probe attempt from which the device is present; 0: never
    int result;
    std::size_t attempts;
    std::uint64_t elapsedMs;
};

class ProbeCases : public DevplugTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeCases, AttemptsEvery200MsWithinTheWait) {
    const ProbeCase& c = GetParam();
    // In the bus, 0 means that the plugged set decides, so a device that is never present is given
    // an attempt number far above what any row reaches.
    bus_.presentFromAttempt = c.presentFrom > 0 ? c.presentFrom : 1000000;
    std::uint64_t start = clock_.SteadyMs();
    EXPECT_EQ(devplug::IsDevicePlugged(84, c.wait, First), c.result);
    EXPECT_EQ(bus_.probes.size(), c.attempts);
    EXPECT_EQ(clock_.SteadyMs() - start, c.elapsedMs);
    EXPECT_NE(g_first.Text().find(c.result == 1 ? "Das Geraet an Port <84> ist verbunden und betriebsbereit\n"
                                                : "Das Geraet an Port <84> ist NICHT verbunden\n"),
              std::string::npos);
}

// With a wait of 3, fifteen failed opens with a 200 ms pause after each add up to 3000 ms, where
// the whole-second count reaches 3. A device that appears at the fifth attempt has cost four
// pauses, 800 ms. The -1 row has no pause, while the 0 row has one.
INSTANTIATE_TEST_SUITE_P(Devplug, ProbeCases,
                         ::testing::Values(ProbeCase{"OneAttemptWithoutPause", -1, 0, 0, 1, 0},
                                           ProbeCase{"ZeroIsOneAttemptAndAPause", 0, 0, 0, 1, 200},
                                           ProbeCase{"ThreeSecondsOfAttempts", 3, 0, 0, 15, 3000},
                                           ProbeCase{"PresentAtOnce", 3, 1, 1, 1, 0},
                                           ProbeCase{"AppearsWhileWaiting", 3, 5, 1, 5, 800}),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------- callback and level

TEST_F(DevplugTest, CallbackGetsEveryFragmentWithTheLineFeedsApart) {
    EXPECT_EQ(devplug::IsDevicePlugged(84, -1, First), 0);
    // Six header lines and the result line make seven, each with a separate line feed: 14
    // fragments. Stopping here on a shorter list protects the indexing below, where even positions
    // hold text and odd ones line feeds.
    ASSERT_GE(g_first.lines.size(), 14u);
    // The header: six lines, each text then "\n" alone.
    EXPECT_EQ(g_first.lines[0].second, "-------------------------------------------------------------");
    EXPECT_EQ(g_first.lines[1].second, "\n");
    EXPECT_EQ(g_first.lines[2].second.rfind("OS:          ", 0), 0u);
    EXPECT_EQ(g_first.lines[4].second.rfind("Version:     ", 0), 0u);
    EXPECT_EQ(g_first.lines[6].second.rfind("PnP DLL:     ", 0), 0u);
    EXPECT_EQ(g_first.lines[8].second.rfind("Date:        ", 0), 0u);
    EXPECT_EQ(g_first.lines[10].second, g_first.lines[0].second);
    for (auto& [level, text] : g_first.lines) {
        EXPECT_EQ(level, 1);
        EXPECT_TRUE(text == "\n" || text.find('\n') == std::string::npos) << text;
        EXPECT_FALSE(text.empty());
    }
}

TEST_F(DevplugTest, KeepArgumentFindsNoCallbackAfterACall) {
    // The first call of a thread with -1: none was set.
    EXPECT_EQ(devplug::IsDevicePlugged(84, -1, kKeepCallback), 0);
    EXPECT_TRUE(g_first.lines.empty());
    // Every call clears its callback at the end, so -1 keeps nothing afterwards either.
    devplug::IsDevicePlugged(84, -1, First);
    std::size_t seen = g_first.lines.size();
    // The call fails because the port is absent, and it writes several lines on the way. The
    // unchanged count shows that none of them reached First.
    devplug::UnPlugDevice(84, kKeepCallback);
    EXPECT_EQ(g_first.lines.size(), seen);
    EXPECT_EQ(DevplugLog().GetCallback(), nullptr);
}

// The failed unplug leaves this thread's level at 0. The next call must start at 1 again through
// its own CCallLog, or its normal lines would arrive as errors.
TEST_F(DevplugTest, CallAfterAFailureStartsAtLevelOneAgain) {
    EXPECT_EQ(devplug::UnPlugDevice(84, First), 0);
    EXPECT_EQ(g_first.lines.back().first, 0);
    g_first.lines.clear();
    EXPECT_EQ(devplug::PlugDevice(84, First), 1);
    for (auto& [level, text] : g_first.lines) EXPECT_EQ(level, 1) << text;
}

TEST_F(DevplugTest, HeaderShowsTheWindowsVersionAndTheLibrarysOwn) {
    using registry_values::Root;
    // The two values are expected to come out joined by a dot in the header's version line, 6 and
    // 1 as 6.1.
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion1", 6));
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion2", 1));
    SYSTEMTIME now = platform::ToLocalTime(clock_.Now());
    char date[64];
    // The leading line feed ties the match to the start of a line. The pattern ends with the blank
    // after the year, so what follows the date is left unchecked.
    std::snprintf(date, sizeof date, "\nDate:        %02u.%02u.%04u ", now.wDay, now.wMonth, now.wYear);
    devplug::IsDevicePlugged(84, -1, First);
    std::string text = g_first.Text();
    EXPECT_NE(text.find("\nVersion:     6.1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nPnP DLL:     1.0.0.0\n"), std::string::npos) << text;
    EXPECT_NE(text.find(date), std::string::npos) << text;
}

// Two of the service's reader threads plug at the same time: each call keeps its own callback and
// level, and no line of one reaches the other's callback.
TEST_F(DevplugTest, ThreadsPluggingAtOnceKeepTheirOwnCallbacks) {
    std::mutex mutex;
    std::condition_variable cv;
    int inRequest = 0;
    // Holds each request inside Control until the other one arrives, so that both calls have their
    // callbacks set at the same time. The time limit lets the test go on if the second request
    // does not come.
    bus_.duringRequest = [&] {
        std::unique_lock lock(mutex);
        ++inRequest;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return inRequest == 2; });
    };
    // Port 91 has to be present beforehand, or the unplug would stop at the presence check and
    // send no request.
    Plug(91);
    int first = 0;
    int second = 0;
    std::thread a([&] { first = devplug::PlugDevice(90, First); });
    std::thread b([&] { second = devplug::UnPlugDevice(91, Second); });
    // Both joins come before the results and records are read, so first, second and the unlocked
    // loop over the lines below need no further synchronisation.
    a.join();
    b.join();
    EXPECT_EQ(inRequest, 2) << "both requests were under way at the same time";
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    std::string one = g_first.Text();
    std::string two = g_second.Text();
    EXPECT_NE(one.find("Geraet auf <90> nun verbunden!"), std::string::npos);
    // The port number in angle brackets marks whose line it is, so finding the other port here
    // would mean that a line had crossed between threads.
    EXPECT_EQ(one.find("<91>"), std::string::npos) << one;
    EXPECT_NE(two.find("Geraet auf <91> nun getrennt!"), std::string::npos);
    EXPECT_EQ(two.find("<90>"), std::string::npos) << two;
    for (auto* received : {&g_first, &g_second})
        for (auto& [level, text] : received->lines) EXPECT_EQ(level, 1) << text;
}

}  // namespace
