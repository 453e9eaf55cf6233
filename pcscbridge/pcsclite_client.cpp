// pcsc-lite's client calls, bound by name from its library at run time (see the header for why).
// Only this file sees pcsc-lite's declarations.
#include "pcscbridge/pcsclite_client.h"

#include <dlfcn.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace pcscbridge {

// The library's entry points as a table of pointers. Each takes its type from pcsc-lite's own
// declaration through decltype, which never evaluates its operand, so the calls are type-checked
// without linking against the library.
struct PcscLiteClient::Api {
    void* library = nullptr;
    decltype(&::SCardEstablishContext) establish = nullptr;
    decltype(&::SCardReleaseContext) release = nullptr;
    decltype(&::SCardListReaders) list = nullptr;
    decltype(&::SCardConnect) connect = nullptr;
    decltype(&::SCardDisconnect) disconnect = nullptr;
    decltype(&::SCardControl) control = nullptr;
    decltype(&::SCardTransmit) transmit = nullptr;
    decltype(&::SCardGetStatusChange) statusChange = nullptr;
    decltype(&::pcsc_stringify_error) describe = nullptr;

    // Unloading makes every pointer here invalid, so the client finishes its calls before it
    // deletes the table.
    ~Api() {
        if (library) ::dlclose(library);
    }

    bool Load() {
        // RTLD_NOW resolves the library's own symbols here, so a missing dependency fails the load
        // and not a later call.
        library = ::dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!library) return false;
        // Stops at the first name not found. True therefore means that no pointer is null, which
        // is why the client's methods test only api_.
        return Bind(establish, "SCardEstablishContext") && Bind(release, "SCardReleaseContext") &&
               Bind(list, "SCardListReaders") && Bind(connect, "SCardConnect") &&
               Bind(disconnect, "SCardDisconnect") && Bind(control, "SCardControl") &&
               Bind(transmit, "SCardTransmit") && Bind(statusChange, "SCardGetStatusChange") &&
               Bind(describe, "pcsc_stringify_error");
    }

    template <typename F>
    bool Bind(F& function, const char* name) {
        function = reinterpret_cast<F>(::dlsym(library, name));
        return function != nullptr;
    }
};

// Order matters: cards are disconnected while their context is open, the context is released while
// the library is loaded, and the table goes last. SCARD_LEAVE_CARD ends a connection without
// resetting the card.
PcscLiteClient::~PcscLiteClient() {
    if (api_) {
        for (std::uintptr_t card : cards_) api_->disconnect(static_cast<SCARDHANDLE>(card), SCARD_LEAVE_CARD);
        if (context_) api_->release(context_);
    }
    delete api_;
}

bool PcscLiteClient::Load() {
    if (api_) return true;
    api_ = new Api;
    if (api_->Load()) return true;
    // Read before the delete below, whose dlclose could replace the message.
    const char* error = ::dlerror();
    why_ = std::string("libpcsclite: ") + (error ? error : "incomplete");
    delete api_;
    // Null again, so the other methods see no library and a later Load can try afresh.
    api_ = nullptr;
    return false;
}

// A context of 0 means none is open. It is stored only on success, so a caller may repeat the call
// until the daemon answers, as PrivatePcscd::Start does through Readers.
long PcscLiteClient::Establish() {
    if (!api_) return SCARD_E_NO_SERVICE;
    if (context_) return SCARD_S_SUCCESS;
    SCARDCONTEXT context = 0;
    const LONG rc = api_->establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rc == SCARD_S_SUCCESS) context_ = context;
    return rc;
}

std::vector<std::string> PcscLiteClient::Readers(long* rc) {
    std::vector<std::string> names;
    LONG code = Establish();
    if (code == SCARD_S_SUCCESS) {
        // A list longer than this buffer fails with the library's code and gives no names.
        std::vector<char> multi(8192);
        DWORD size = static_cast<DWORD>(multi.size());
        code = api_->list(context_, nullptr, multi.data(), &size);
        // The names lie end to end, each closed by a NUL, with an empty one last. For "A\0BC\0\0"
        // (size 6) p stands at 0, then 2, then 5, where the NUL ends the loop.
        if (code == SCARD_S_SUCCESS)
            for (const char* p = multi.data(); p < multi.data() + size && *p != '\0'; p += std::strlen(p) + 1)
                names.emplace_back(p);
    }
    if (rc) *rc = code;
    return names;
}

// A direct connection asks for no protocol, so it needs no card in the reader; a shared one needs
// a card that speaks T=1. `*card` is written only on success.
long PcscLiteClient::Connect(const std::string& reader, bool direct, std::uintptr_t* card) {
    const LONG established = Establish();
    if (established != SCARD_S_SUCCESS) return established;
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    const LONG rc = api_->connect(context_, reader.c_str(), direct ? SCARD_SHARE_DIRECT : SCARD_SHARE_SHARED,
                                  direct ? 0 : SCARD_PROTOCOL_T1, &handle, &protocol);
    if (rc == SCARD_S_SUCCESS) {
        *card = static_cast<std::uintptr_t>(handle);
        // Remembered so that the destructor can end connections the caller left open.
        cards_.push_back(*card);
    }
    return rc;
}

long PcscLiteClient::Disconnect(std::uintptr_t card) {
    if (!api_) return SCARD_E_INVALID_HANDLE;
    // Forgotten whatever the daemon answers, so the destructor does not disconnect the same handle
    // again.
    cards_.erase(std::remove(cards_.begin(), cards_.end(), card), cards_.end());
    return api_->disconnect(static_cast<SCARDHANDLE>(card), SCARD_LEAVE_CARD);
}

long PcscLiteClient::Transmit(std::uintptr_t card, const std::uint8_t* in, std::size_t inLength, std::uint8_t* out,
                              std::size_t* outLength) {
    if (!api_) return SCARD_E_INVALID_HANDLE;
    // Names the protocol that Connect demands for shared connections.
    const SCARD_IO_REQUEST send = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    // `*outLength` carries the buffer's capacity in and the answer's length out: 258 in and a
    // two-byte answer give 2, a failure gives 0.
    DWORD length = static_cast<DWORD>(*outLength);
    const LONG rc = api_->transmit(static_cast<SCARDHANDLE>(card), &send, in, static_cast<DWORD>(inLength), nullptr,
                                   out, &length);
    *outLength = rc == SCARD_S_SUCCESS ? length : 0;
    return rc;
}

// Goes to the reader's driver and not to the card, so a direct connection is enough. `*got` is 0
// on failure.
long PcscLiteClient::Control(std::uintptr_t card, std::uint32_t code, const std::uint8_t* in, std::size_t inLength,
                             std::uint8_t* out, std::size_t outSize, std::size_t* got) {
    if (!api_) return SCARD_E_INVALID_HANDLE;
    DWORD returned = 0;
    const LONG rc = api_->control(static_cast<SCARDHANDLE>(card), code, in, static_cast<DWORD>(inLength), out,
                                  static_cast<DWORD>(outSize), &returned);
    *got = rc == SCARD_S_SUCCESS ? returned : 0;
    return rc;
}

bool PcscLiteClient::WaitForCard(const std::string& reader, bool present, std::uint32_t timeoutMs) {
    if (Establish() != SCARD_S_SUCCESS) return false;
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    // From the state before the change: a reader already in the wanted state answers at once, one in
    // the other state takes a single call that the change ends.
    state.dwCurrentState = present ? SCARD_STATE_EMPTY : SCARD_STATE_PRESENT;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast cuts towards zero, so a deadline passed by less than 1 ms still counts as 0 and
        // gets a last call.
        if (left.count() < 0) return false;
        const LONG rc = api_->statusChange(context_, static_cast<DWORD>(left.count()), &state, 1);
        // A time-out is no error here: the state is still checked below, and the deadline test
        // ends the loop.
        if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) return false;
        if (((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present) return true;
        // What was just reported becomes the known state, so the next call waits for a further
        // change. Without this, a change of some other flag would be reported again at once and
        // the loop would spin.
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
}

std::string PcscLiteClient::Describe(long rc) const {
    return api_ ? api_->describe(static_cast<LONG>(rc)) : "libpcsclite not loaded";
}

}  // namespace pcscbridge
