// Stand-in for the box reader's CT-API library: reader_init opens the one connection to the box
// reader on the serial port named by the text setting "ComPort" under the box line's key
// (default "COM5"), reader_data sends a command to the terminal (1), slot 1's card (0) or slot 2's
// card (2, unit address 3 on the line), and reader_close ends the connection. One terminal number
// at a time; the two slots share it.
#include <cstring>
#include <mutex>
#include <string>

#include "common/system/registry_values.h"
#include "platform/base/win_types.h"
#include "standins/platformlink/reader_link.h"

namespace {

constexpr signed char kOk = 0;
constexpr signed char kErrInvalid = -1;
constexpr signed char kErrCt = -8;
constexpr signed char kErrTrans = -10;
constexpr signed char kErrMemory = -11;

constexpr const char* kLineKey = "Software\\VARNOX\\Kavira Base Components\\Reader\\Kavira Palvio";
constexpr const char* kDefaultPort = "COM5";

// CT-API addresses and the reader's unit addresses on the line.
constexpr BYTE kCard1 = 0;
constexpr BYTE kTerminal = 1;
constexpr BYTE kHost = 2;
constexpr BYTE kCard2 = 2;
constexpr std::uint8_t kLineCard2 = 3;

std::mutex g_lock;
standin::ReaderLink g_link;
bool g_open = false;
WORD g_ctn = 0;

// The line's unit for a CT-API destination; false for one the box does not have.
bool LineUnit(BYTE dad, std::uint8_t& unit) {
    switch (dad) {
        case kCard1: unit = 0; return true;
        case kTerminal: unit = 1; return true;
        case kCard2: unit = kLineCard2; return true;
        default: return false;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) signed char reader_init(WORD ctn, WORD pn) {
    (void)pn;  // the box has one connection: the port comes from the setting
    std::lock_guard lock(g_lock);
    if (g_open) return kErrInvalid;
    const std::string port = registry_values::GetText(registry_values::Root::Machine, kLineKey, "ComPort", kDefaultPort);
    switch (g_link.Open("\\\\.\\" + port)) {
        case standin::ReaderLink::OpenResult::kOk: break;
        case standin::ReaderLink::OpenResult::kNoAnswer: return kErrTrans;
        default: return kErrCt;
    }
    g_open = true;
    g_ctn = ctn;
    return kOk;
}

extern "C" __attribute__((visibility("default"))) signed char reader_data(WORD ctn, BYTE* dad, BYTE* sad, WORD lenc,
                                                                          BYTE* command, WORD* lenr, BYTE* response) {
    if (dad == nullptr || sad == nullptr || lenr == nullptr || response == nullptr || command == nullptr || lenc == 0)
        return kErrInvalid;
    std::uint8_t unit = 0;
    if (!LineUnit(*dad, unit)) return kErrInvalid;
    std::lock_guard lock(g_lock);
    if (!g_open || ctn != g_ctn) return kErrInvalid;
    std::uint8_t from = 0;
    standin::Bytes answer;
    const int result = g_link.Exchange(unit, from, standin::Bytes(command, command + lenc), answer);
    if (result == -1) return kErrInvalid;
    if (result != 0) return kErrTrans;  // no answer in time, or the reader left the port
    if (answer.size() > *lenr) return kErrMemory;
    std::memcpy(response, answer.data(), answer.size());
    *lenr = static_cast<WORD>(answer.size());
    *sad = from == kLineCard2 ? kCard2 : from;
    *dad = kHost;
    return kOk;
}

extern "C" __attribute__((visibility("default"))) signed char reader_close(WORD ctn) {
    std::lock_guard lock(g_lock);
    if (!g_open || ctn != g_ctn) return kErrInvalid;
    g_link.Close();
    g_open = false;
    return kOk;
}
