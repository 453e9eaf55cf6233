/*
 * Looks for a card reader on the serial ports, first on the remembered port and then on COM 1 up
 * to a limit, and stops at the first one that opens. For each port a short-lived thread sends two
 * blocks and compares the answer with two known ones, while the caller waits for a limited time.
 * The outcome travels in the probe record's kind: 5 and 6 are the two known platforms, 8 means no
 * usable answer, and 7 means not decided. Only a 5 or 6 leads on to opening the reader.
 */
#include "rdrlink32/platforms/serial_search.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/serial/serial_port.h"
#include "rdrlink32/terminal/rdr_log.h"

namespace {

std::string Num(long value) { return std::to_string(value); }

constexpr BYTE kProbeFirst[5] = {0x6B, 0x01, 0x00, 0x00, 0x00};
constexpr BYTE kPinPadAnswer[8] = {0xFF, 0x83, 0x64, 0, 0, 0, 0, 0};
constexpr BYTE kCcidAnswer[8] = {0xFF, 0x83, 0x04, 0, 0, 0, 0, 0};

// Write 2: slot, sequence, three reserved bytes, the data byte, then the sum and the XOR of the
// eleven bytes before.
std::array<BYTE, 8> ProbeSecond() {
    std::array<BYTE, 8> second = {0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0, 0};
    BYTE sum = 0, x = 0;
    for (BYTE b : kProbeFirst) sum = static_cast<BYTE>(sum + b), x ^= b;
    for (int i = 0; i < 6; ++i) sum = static_cast<BYTE>(sum + second[i]), x ^= second[i];
    // The first block adds up to 0x6C with XOR 0x6A; the 0x05 here makes that 0x71 and 0x6F. The
    // loop stops at index 5 because these two places hold the results.
    second[6] = sum;
    second[7] = x;
    return second;
}

}  // namespace

void CSerialReaderSearch::Log(const std::string& text) const { LogLine(channel_, text); }

// Returns TRUE only with the reader open. A remembered port of 0 switches the whole search off,
// including the run over the other ports.
BOOL CSerialReaderSearch::SearchSerialReader() {
    using registry_values::Root;
    Log("Versuche als SER zu \xF6" "ffnen");
    Log("Ermittle LastSerPort");
    WORD last = CReaderPortMgr::GetLastSerPort(FALSE);
    if (last == 0) {
        Log("Suche nach Seriell angeschlossenen Leser in Registry ausgeschaltet!");
        return FALSE;
    }
    // 1000 is no port number but a pointer to the user's own settings; a 0 found there ends the
    // search as well.
    if (last == 1000) {
        Log("Es wird in den Benutzereinstellungen gesucht!");
        last = CReaderPortMgr::GetLastSerPort(TRUE);
        Log("Port: " + Num(last));
    }
    if (last == 0) return FALSE;
    if (TrySerialPort(last)) return TRUE;
    // Applies when the registry has no SearchSerPort, which relies on a failed read leaving the
    // variable alone. A stored 0 means that no further port is tried.
    DWORD highest = 2;
    if (registry_values::ReadDword(Root::Machine, CReaderPortMgr::GetLineKey(eReaderLineUsb), "SearchSerPort",
                                   highest))
        Log("Wert <SearchSerPort> in Registry gefunden");
    Log("Pr\xFC" "fe Port COM 1-" + Num(static_cast<long>(highest)));
    // Port numbers beyond what a COM name can carry are never tried.
    for (DWORD port = 1; port <= highest && port <= 255; ++port) {
        // With last = 1 and highest = 2, only COM 2 is still probed.
        if (port == last) {
            Log("\xDC" "berspringe Port " + Num(static_cast<long>(port)) + " (wurde ja schon getestet)");
            continue;
        }
        if (TrySerialPort(static_cast<WORD>(port))) return TRUE;
    }
    return FALSE;
}

BOOL CSerialReaderSearch::TrySerialPort(WORD port) {
    Log("Versuche nun Port <" + Num(port) + ">");
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", port);
    platform_.SetDeviceName(name);
    const DWORD kind = CheckSerialPort(port);
    // Undecided (7) and no usable answer (8) both count as not found.
    if (kind != 5 && kind != 6) {
        Log("Versuche Port " + Num(port) + "...NICHT gefunden");
        return FALSE;
    }
    Log("Versuche Port " + Num(port) + "...gefunden");
    const DWORD delay = kind == 5 ? kDelayKind5Ms : kDelayKind6Ms;
    Log("Delay: " + Num(static_cast<long>(delay)) + " ms");
    Sleep(delay);
    platform_.SetKind(kind);
    // A reader that answered but does not open counts as a miss, so the search goes on with the
    // next port.
    if (!platform_.OpenPlatformReader(name)) {
        Log("Leser konnte NICHT ge\xF6" "ffnet werden!");
        return FALSE;
    }
    Log("Leser erfolgreich ge\xF6" "ffnet!");
    // Remembered only after a successful open, so the next search begins with a port that worked.
    CReaderPortMgr::SetLastSerPort(port);
    return TRUE;
}

DWORD CSerialReaderSearch::CheckSerialPort(WORD port) {
    Log("CheckSerialPort - Start");
    // Lives on this stack and is used by the thread through a reference, so the thread must be
    // joined before the function returns.
    CComProbeRecord record;
    record.channel = channel_;
    record.port = port;
    DWORD kind = 7;
    try {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::thread probe([&] {
            ThreadCheckComPort(record);
            std::lock_guard guard(mutex);
            done = true;
            ended.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            // The predicate covers a probe that ends before the wait begins, as well as spurious
            // wakeups.
            if (!ended.wait_for(lock, std::chrono::milliseconds(kProbeMs), [&] { return done; })) {
                // No thread is ended from outside: the probe is told to stop, and every step of it
                // is bounded, so the join below is short.
                record.abandoned = true;
            }
            // The kind as the probe had it when the wait ended; what it finds later does not count.
            kind = record.kind;
        }
        // Outside the block above, so the lock is released: the probe needs the mutex to set done,
        // and joining while holding it would never end.
        probe.join();
    } catch (...) {
        Log("Internal errror in <CheckSerialPort>");
        kind = record.kind;
    }
    Log(" - Port:  " + Num(port) + " - Leser: " + Num(static_cast<long>(kind)));
    return kind;
}

void CSerialReaderSearch::ThreadCheckComPort(CComProbeRecord& record) {
    const auto second = ProbeSecond();
    LogLine(record.channel, "Starte Port Check Thread...");
    // Stays 7 until the probe decides, so a timeout or an exception before that is not taken for
    // an answer.
    record.kind = 7;
    try {
        CSerial serial;
        char name[16];
        std::snprintf(name, sizeof name, "COM%d", record.port);
        if (serial.Open(name, 272, 272, true) != ERROR_SUCCESS) {
            record.kind = 8;
            return;
        }
        serial.Setup(CSerial::EBaud115200, CSerial::EData8, CSerial::EParNone, CSerial::EStop1);
        serial.SetupHandshaking_None();
        serial.SetupReadTimeouts_NonBlocking();
        serial.SetMask(CSerial::EEventCTS | CSerial::EEventSend);
        serial.Break();
        // Clears old bytes before the first write, since anything left over would count towards
        // the 8 bytes of the answer.
        serial.Purge();
        serial.Write(kProbeFirst, sizeof kProbeFirst, nullptr, 500);
        Sleep(20);
        serial.Write(second.data(), second.size(), nullptr, 500);
        Sleep(20);
        // What has arrived, and what arrives within the answer window, up to the 8 bytes of an answer.
        BYTE answer[8] = {};
        DWORD got = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWindowMs);
        while (got < sizeof answer && !record.abandoned) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            DWORD count = 0;
            // Waits at most 50 ms per read, so the abandoned flag is checked often: with 120 ms
            // left it waits up to 50, with 30 left up to 30.
            if (serial.Read(answer + got, sizeof answer - got, &count, static_cast<DWORD>(std::min<long>(left.count(), 50))) !=
                ERROR_SUCCESS)
                break;
            got += count;
        }
        LogLine(record.channel, "Empfangene Bytes: <" + HexBytes(answer, got) + "> ");
        // The length is tested along with the bytes because the buffer starts as zeros: a cut-off
        // answer of FF 83 64 alone would otherwise equal the full pattern. Any other answer, short
        // or different, counts as unknown.
        if (got == 0) {
            LogLine(record.channel, " -> Keine Daten empfangen");
            record.kind = 8;
        } else if (got == 8 && std::equal(answer, answer + 8, kPinPadAnswer)) {
            LogLine(record.channel, " -> PIN-Pad Plattform (padcore32) gefunden");
            record.kind = 5;
        } else if (got == 8 && std::equal(answer, answer + 8, kCcidAnswer)) {
            LogLine(record.channel, " -> CCID Plattform (rdrcore32) gefunden");
            record.kind = 6;
        } else {
            LogLine(record.channel, " -> Leser ist unbekannt!");
            record.kind = 8;
        }
        serial.Close();
    } catch (...) {
        LogLine(record.channel, "Internal errror in <ThreadCheckComPort>");
    }
}
