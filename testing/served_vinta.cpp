// The served vinta's steps: reader and card through the simulator's control, the installed service,
// and the application's connection, each bounded and saying what failed.
#include "testing/served_vinta.h"

#include <thread>

namespace testing_support {

ServedVinta::ServedVinta(std::filesystem::path root, std::filesystem::path programs)
    : service_(std::move(root), std::move(programs)) {}

ServedVinta::~ServedVinta() { Stop(); }

// Stops at the first step that fails, so Error() tells of that one and no service is started
// without a reader.
bool ServedVinta::Start(const std::vector<std::pair<const char*, DWORD>>& settings) {
    return PlugReader() && StartService(settings);
}

bool ServedVinta::PlugReader(const std::string& card, const std::string& secret, const std::string& model) {
    if (!sim_.Start()) {
        error_ = "simulator: " + sim_.Error();
        return false;
    }
    const auto reader = sim_.Plug(model);
    if (!reader) {
        error_ = "plug: " + sim_.Error();
        return false;
    }
    // The simulator's number for the reader, by which its control is told which reader to act on.
    reader_ = *reader;
    if (!sim_.Control().InsertCard(reader_, card, secret)) {
        error_ = "insert: " + sim_.Control().LastError();
        return false;
    }
    return true;
}

bool ServedVinta::Install() {
    if (!service_.Install()) {
        error_ = "set-up: " + service_.Error();
        return false;
    }
    return true;
}

bool ServedVinta::StartService(const std::vector<std::pair<const char*, DWORD>>& settings) {
    if (!service_.Start(settings)) {
        error_ = "service: " + service_.Error();
        return false;
    }
    return true;
}

SCARDCONTEXT ServedVinta::Context() {
    // A failed attempt leaves 0, so the next call tries again.
    if (context_ == 0 && SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) != SCARD_S_SUCCESS)
        context_ = 0;
    return context_;
}

bool ServedVinta::Connect(const std::function<bool(SCARDCONTEXT)>& ready, std::chrono::milliseconds bound) {
    if (Context() == 0) {
        error_ = "no smart-card context";
        return false;
    }
    // card_ holds a single handle; connecting over an open one would lose it.
    Disconnect();
    // Stays 0 when `ready` never agreed, so "last 0" in the error means that no connection was
    // even tried.
    LONG last = SCARD_S_SUCCESS;
    bool connected = false;
    // A few tries a second: each is a round trip to the service, and it serves the reader within seconds.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The bound is checked between tries only: a slow `ready` or connect can overrun it, and a
    // bound of zero makes no try.
    while (!connected && std::chrono::steady_clock::now() < deadline) {
        if (!ready || ready(context_)) {
            last = SCardConnectA(context_, kDeviceName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card_, &protocol_);
            connected = last == SCARD_S_SUCCESS;
        }
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!connected) {
        // Keeps Disconnect from closing a handle that was never opened.
        card_ = 0;
        error_ = "no connection to the reader (last " + std::to_string(last) + ")\n" + ServiceLog();
    }
    return connected;
}

void ServedVinta::Disconnect() {
    if (card_ != 0) SCardDisconnect(card_, SCARD_LEAVE_CARD);
    // Zeroed so that a second call, as from Stop after a Disconnect, does nothing.
    card_ = 0;
}

// From the inside out: the card handle belongs to the context, and both are given back while the
// service still runs to answer. With context_ at 0, a later Context() establishes a new one.
void ServedVinta::Stop() {
    Disconnect();
    if (context_ != 0) SCardReleaseContext(context_);
    context_ = 0;
    service_.Stop();
}

}  // namespace testing_support
