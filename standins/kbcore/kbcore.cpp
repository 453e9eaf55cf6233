// The keyboard reader's own CT-API library (stand-in): CT_init opens the keyboard line for a
// terminal number (port 1, the keyboard) and starts the card-event monitor, CT_data sends one
// command and waits for its answer within the command's bound, CT_close ends both. A terminal's
// exchanges run one at a time; a line that went answers -10 until CT_close.
#include <map>
#include <memory>
#include <mutex>

#include "standins/kbcore/card_event_monitor.h"
#include "standins/kbcore/kb_line_client.h"

namespace {

constexpr signed char kOk = 0, kErrInvalid = -1, kErrCt = -8, kErrTrans = -10, kErrMemory = -11;
constexpr unsigned short kKeyboardPort = 1;

struct Terminal {
    std::mutex mutex;  // one exchange at a time
    standin::KbLineClient line;
    bool gone = false;
};

std::mutex g_mutex;
std::map<unsigned short, std::shared_ptr<Terminal>> g_terminals;

standin::CardEventMonitor& Monitor() {
    static standin::CardEventMonitor monitor;
    return monitor;
}

std::shared_ptr<Terminal> Find(unsigned short ctn) {
    std::lock_guard lock(g_mutex);
    auto it = g_terminals.find(ctn);
    return it == g_terminals.end() ? nullptr : it->second;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) signed char CT_init(unsigned short ctn, unsigned short pn) {
    if (pn != kKeyboardPort) return kErrInvalid;
    std::lock_guard lock(g_mutex);
    if (g_terminals.count(ctn) != 0) return kErrInvalid;
    auto terminal = std::make_shared<Terminal>();
    if (!terminal->line.Connect()) return kErrCt;
    // The reader works without card tracking when the monitor cannot run.
    (void)Monitor().Start();
    g_terminals[ctn] = std::move(terminal);
    return kOk;
}

extern "C" __attribute__((visibility("default"))) signed char CT_data(unsigned short ctn, unsigned char* dad,
                                                                      unsigned char* sad, unsigned short lenc,
                                                                      const unsigned char* command,
                                                                      unsigned short* lenr, unsigned char* response) {
    auto terminal = Find(ctn);
    if (!terminal || dad == nullptr || sad == nullptr || lenr == nullptr || command == nullptr || lenc < 4 ||
        (response == nullptr && *lenr > 0))
        return kErrInvalid;
    std::lock_guard lock(terminal->mutex);
    if (terminal->gone) return kErrTrans;
    // A line whose last exchange timed out was given up; a new connection starts afresh.
    if (!terminal->line.Connected() && !terminal->line.Connect()) {
        terminal->gone = true;
        return kErrTrans;
    }
    const std::span<const std::uint8_t> bytes(command, lenc);
    std::uint8_t unit = 0;
    standin::Bytes answer;
    switch (terminal->line.Exchange(*dad, bytes, unit, answer, standin::ExchangeBoundMs(bytes))) {
        case standin::KbLineClient::Result::kOk:
            break;
        case standin::KbLineClient::Result::kTimedOut:
            // The reader keeps the command running; hanging up ends it there.
            terminal->line.Disconnect();
            *lenr = 0;
            return kErrTrans;
        case standin::KbLineClient::Result::kBusy:
            *lenr = 0;
            return kErrCt;
        case standin::KbLineClient::Result::kMalformed:
            *lenr = 0;
            return kErrInvalid;
        case standin::KbLineClient::Result::kGone:
            terminal->gone = true;
            *lenr = 0;
            return kErrTrans;
    }
    if (answer.size() > *lenr) {
        *lenr = 0;
        return kErrMemory;
    }
    std::copy(answer.begin(), answer.end(), response);
    *lenr = static_cast<unsigned short>(answer.size());
    *sad = unit;
    *dad = 2;
    return kOk;
}

extern "C" __attribute__((visibility("default"))) signed char CT_close(unsigned short ctn) {
    std::shared_ptr<Terminal> terminal;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_terminals.find(ctn);
        if (it == g_terminals.end()) return kErrInvalid;
        terminal = std::move(it->second);
        g_terminals.erase(it);
    }
    Monitor().Stop();
    // A CT_data still running on another thread ends within its bound; the line goes with it.
    std::lock_guard lock(terminal->mutex);
    terminal->line.Disconnect();
    return kOk;
}
