// libwinscard: the smart-card API (ANSI names) as a client of the resource manager in the system
// host of the process's root. Each thread talks over a channel of its own (one message out, one
// answer back per call); the host knows the process behind it by its credentials and keeps its
// contexts and card handles for it. Buffers are filled as Windows fills them: the needed length
// with SCARD_E_INSUFFICIENT_BUFFER, the length alone for a null buffer, and memory of the
// library's own for SCARD_AUTOALLOCATE (given back with SCardFreeMemory).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/client/devices/thread_channel.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/objects/synch.h"
#include "platform/scard/scard_protocol.h"
#include "platform/scard/winscard.h"

#define WINSCARD_API extern "C" __attribute__((visibility("default")))

namespace {

using scard::ScardOp;
using syshost::MessageReader;
using syshost::MessageWriter;

constexpr int kSocketBuffer = 256 * 1024;
// How much longer than its time-out a status wait may take to be answered.
constexpr std::int64_t kAnswerGraceMs = 10000;

// Set when the thread's record goes. At exit that happens before the program's statics go, whose
// destructors may still call (a library releasing its context): such a late call brings a record of
// its own (a thread-local bool has no destructor, so the flag outlives the record).
thread_local bool t_recordGone = false;

// The thread's channel and its answer room, made once: the last answer is read until the thread's
// next call.
struct CallRecord {
    CallRecord() : channel(&t_recordGone) {}
    std::vector<std::uint8_t> answer = std::vector<std::uint8_t>(scard::kMaxScardMessage + 1);
    platform::client::ThreadChannel channel;  // last, so the flag is set once both have gone
};

// The calling thread's channel to the smart-card manager: a socket pair whose other end the host takes.
platform::UniqueFd OpenScardChannel() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {};
    platform::UniqueFd mine(pair[0]);
    platform::UniqueFd theirs(pair[1]);
    for (int fd : pair) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    MessageWriter request(syshost::Request::OpenScardChannel);
    platform::client::HostReply reply;
    if (!platform::client::CallHost(request, reply, {theirs.Get()}) || reply.error != ERROR_SUCCESS) return {};
    return mine;
}

// The thread's record, or once it went, `late` (made for the one call).
CallRecord& Record(std::unique_ptr<CallRecord>& late) {
    if (t_recordGone) {
        if (!late) late = std::make_unique<CallRecord>();
        return *late;
    }
    thread_local CallRecord kept;
    return kept;
}

int Channel(CallRecord& record) { return platform::client::UseThreadChannel(record.channel, OpenScardChannel); }

// One call: the answer's result, and its fields in `answer` (read with a reader over it).
class Call {
public:
    explicit Call(ScardOp op) : request_(static_cast<syshost::Request>(op)) {}
    MessageWriter& Request() { return request_; }

    // `boundMs` (when not negative): the answer is given up after that long, and the channel with it.
    LONG Run(std::int64_t boundMs = -1) {
        CallRecord& record = Record(late_);
        int fd = Channel(record);
        if (fd < 0) return SCARD_E_NO_SERVICE;
        const auto& bytes = request_.Bytes();
        if (bytes.size() > scard::kMaxScardMessage) return SCARD_E_INVALID_PARAMETER;
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return Broken(record);
        if (boundMs >= 0) {
            pollfd answer{fd, POLLIN, 0};
            int ready;
            do {
                ready = ::poll(&answer, 1, static_cast<int>(std::min<std::int64_t>(boundMs, INT32_MAX)));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) {
                record.channel.fd.Reset();
                return SCARD_E_TIMEOUT;
            }
        }
        std::vector<std::uint8_t>& answer = record.answer;
        ssize_t got;
        do {
            got = ::recv(fd, answer.data(), answer.size(), MSG_TRUNC);
        } while (got < 0 && errno == EINTR);
        if (got < 8 || static_cast<std::size_t>(got) > answer.size()) return Broken(record);
        reader_ = MessageReader(answer.data(), static_cast<std::size_t>(got));
        auto result = static_cast<LONG>(reader_.GetU32());
        reader_.GetU32();
        return result;
    }
    MessageReader& Fields() { return reader_; }

private:
    // The host went (or the channel broke): the next call makes a new channel.
    static LONG Broken(CallRecord& record) {
        record.channel.fd.Reset();
        return SCARD_E_SERVICE_STOPPED;
    }

    std::unique_ptr<CallRecord> late_;  // a late call's record; its answer is read through reader_
    MessageWriter request_;
    MessageReader reader_{nullptr, 0};
};

// Memory handed out for SCARD_AUTOALLOCATE, until SCardFreeMemory.
std::mutex g_memoryMutex;
std::set<const void*> g_memory;

// Fills a caller's buffer (or one of ours) with `data`, as the smart-card API fills it.
LONG PutOut(const std::string& data, void* buffer, DWORD* length) {
    if (length == nullptr) return SCARD_E_INVALID_PARAMETER;
    auto size = static_cast<DWORD>(data.size());
    if (*length == SCARD_AUTOALLOCATE) {
        if (buffer == nullptr) return SCARD_E_INVALID_PARAMETER;
        void* memory = std::malloc(data.empty() ? 1 : data.size());
        if (memory == nullptr) return SCARD_E_NO_MEMORY;
        std::memcpy(memory, data.data(), data.size());
        {
            std::lock_guard lock(g_memoryMutex);
            g_memory.insert(memory);
        }
        *static_cast<void**>(buffer) = memory;
        *length = size;
        return SCARD_S_SUCCESS;
    }
    if (buffer == nullptr) {
        *length = size;
        return SCARD_S_SUCCESS;
    }
    if (*length < size) {
        *length = size;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, data.data(), data.size());
    *length = size;
    return SCARD_S_SUCCESS;
}

std::string MultiString(const char* multi) {
    if (multi == nullptr) return {};
    const char* p = multi;
    while (*p != '\0') p += std::strlen(p) + 1;
    return std::string(multi, static_cast<std::size_t>(p - multi) + 1);
}

LONG ContextCall(ScardOp op, SCARDCONTEXT context) {
    Call call(op);
    call.Request().PutU64(context);
    return call.Run();
}

LONG NameCall(ScardOp op, SCARDCONTEXT context, const char* first, const char* second = nullptr, bool two = false) {
    if (first == nullptr || (two && second == nullptr)) return SCARD_E_INVALID_PARAMETER;
    Call call(op);
    call.Request().PutU64(context).PutString(first);
    if (two) call.Request().PutString(second);
    return call.Run();
}

LONG ListCall(ScardOp op, SCARDCONTEXT context, const char* groups, char* out, DWORD* length) {
    if (length == nullptr) return SCARD_E_INVALID_PARAMETER;
    Call call(op);
    call.Request().PutU64(context);
    if (op == ScardOp::ListReaders) call.Request().PutString(MultiString(groups));
    LONG rc = call.Run();
    if (rc != SCARD_S_SUCCESS) return rc;
    std::string names = call.Fields().GetString();
    return call.Fields().Ok() ? PutOut(names, out, length) : SCARD_F_INTERNAL_ERROR;
}

}  // namespace

// The protocol control records callers pass to SCardTransmit.
WINSCARD_API const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
WINSCARD_API const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
WINSCARD_API const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

WINSCARD_API LONG SCardEstablishContext(DWORD scope, const void*, const void*, SCARDCONTEXT* context) {
    if (context == nullptr) return SCARD_E_INVALID_PARAMETER;
    Call call(ScardOp::EstablishContext);
    call.Request().PutU32(scope);
    LONG rc = call.Run();
    if (rc == SCARD_S_SUCCESS) *context = static_cast<SCARDCONTEXT>(call.Fields().GetU64());
    return rc;
}

WINSCARD_API LONG SCardReleaseContext(SCARDCONTEXT context) { return ContextCall(ScardOp::ReleaseContext, context); }
WINSCARD_API LONG SCardIsValidContext(SCARDCONTEXT context) { return ContextCall(ScardOp::IsValidContext, context); }
WINSCARD_API LONG SCardCancel(SCARDCONTEXT context) { return ContextCall(ScardOp::Cancel, context); }

WINSCARD_API LONG SCardListReadersA(SCARDCONTEXT context, const char* groups, char* readers, DWORD* length) {
    return ListCall(ScardOp::ListReaders, context, groups, readers, length);
}

WINSCARD_API LONG SCardListReaderGroupsA(SCARDCONTEXT context, char* groups, DWORD* length) {
    return ListCall(ScardOp::ListReaderGroups, context, nullptr, groups, length);
}

WINSCARD_API LONG SCardIntroduceReaderA(SCARDCONTEXT context, const char* reader, const char* device) {
    return NameCall(ScardOp::IntroduceReader, context, reader, device, true);
}
WINSCARD_API LONG SCardForgetReaderA(SCARDCONTEXT context, const char* reader) {
    return NameCall(ScardOp::ForgetReader, context, reader);
}
WINSCARD_API LONG SCardIntroduceReaderGroupA(SCARDCONTEXT context, const char* group) {
    return NameCall(ScardOp::IntroduceGroup, context, group);
}
WINSCARD_API LONG SCardForgetReaderGroupA(SCARDCONTEXT context, const char* group) {
    return NameCall(ScardOp::ForgetGroup, context, group);
}
WINSCARD_API LONG SCardAddReaderToGroupA(SCARDCONTEXT context, const char* reader, const char* group) {
    return NameCall(ScardOp::AddToGroup, context, reader, group, true);
}
WINSCARD_API LONG SCardRemoveReaderFromGroupA(SCARDCONTEXT context, const char* reader, const char* group) {
    return NameCall(ScardOp::RemoveFromGroup, context, reader, group, true);
}

WINSCARD_API LONG SCardConnectA(SCARDCONTEXT context, const char* reader, DWORD share, DWORD protocols,
                                SCARDHANDLE* card, DWORD* activeProtocol) {
    if (reader == nullptr || card == nullptr || activeProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
    Call call(ScardOp::Connect);
    call.Request().PutU64(context).PutString(reader).PutU32(share).PutU32(protocols);
    LONG rc = call.Run();
    if (rc != SCARD_S_SUCCESS) return rc;
    *card = static_cast<SCARDHANDLE>(call.Fields().GetU64());
    *activeProtocol = call.Fields().GetU32();
    return SCARD_S_SUCCESS;
}

WINSCARD_API LONG SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization,
                                 DWORD* activeProtocol) {
    if (activeProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
    Call call(ScardOp::Reconnect);
    call.Request().PutU64(card).PutU32(share).PutU32(protocols).PutU32(initialization);
    LONG rc = call.Run();
    if (rc == SCARD_S_SUCCESS) *activeProtocol = call.Fields().GetU32();
    return rc;
}

WINSCARD_API LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    Call call(ScardOp::Disconnect);
    call.Request().PutU64(card).PutU32(disposition);
    return call.Run();
}

WINSCARD_API LONG SCardBeginTransaction(SCARDHANDLE card) {
    Call call(ScardOp::BeginTransaction);
    call.Request().PutU64(card);
    return call.Run();
}

WINSCARD_API LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
    Call call(ScardOp::EndTransaction);
    call.Request().PutU64(card).PutU32(disposition);
    return call.Run();
}

WINSCARD_API LONG SCardStatusA(SCARDHANDLE card, char* readerNames, DWORD* readerLength, DWORD* state,
                               DWORD* protocol, BYTE* atr, DWORD* atrLength) {
    Call call(ScardOp::Status);
    call.Request().PutU64(card);
    LONG rc = call.Run();
    if (rc != SCARD_S_SUCCESS) return rc;
    std::string names = call.Fields().GetString();
    DWORD readerState = call.Fields().GetU32();
    DWORD readerProtocol = call.Fields().GetU32();
    std::string atrBytes = call.Fields().GetString();
    if (!call.Fields().Ok()) return SCARD_F_INTERNAL_ERROR;
    if (state != nullptr) *state = readerState;
    if (protocol != nullptr) *protocol = readerProtocol;
    if (readerLength != nullptr) rc = PutOut(names, readerNames, readerLength);
    if (atrLength != nullptr) {
        LONG atrResult = PutOut(atrBytes, atr, atrLength);
        if (rc == SCARD_S_SUCCESS) rc = atrResult;
    }
    return rc;
}

WINSCARD_API LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* send, DWORD sendLength,
                                SCARD_IO_REQUEST* receivePci, BYTE* receive, DWORD* receiveLength) {
    if (sendPci == nullptr || receiveLength == nullptr || (send == nullptr && sendLength != 0))
        return SCARD_E_INVALID_PARAMETER;
    if (sendLength > scard::kMaxScardData) return SCARD_E_INVALID_PARAMETER;
    Call call(ScardOp::Transmit);
    call.Request()
        .PutU64(card)
        .PutU32(sendPci->dwProtocol)
        .PutU32(*receiveLength)
        .PutString(std::string_view(reinterpret_cast<const char*>(send), sendLength));
    LONG rc = call.Run();
    if (rc != SCARD_S_SUCCESS) return rc;
    DWORD protocol = call.Fields().GetU32();
    std::string answer = call.Fields().GetString();
    if (!call.Fields().Ok()) return SCARD_F_INTERNAL_ERROR;
    if (receivePci != nullptr) {
        receivePci->dwProtocol = protocol;
        receivePci->cbPciLength = sizeof(SCARD_IO_REQUEST);
    }
    if (receive == nullptr && *receiveLength != SCARD_AUTOALLOCATE) {
        *receiveLength = static_cast<DWORD>(answer.size());
        return SCARD_S_SUCCESS;
    }
    return PutOut(answer, receive, receiveLength);
}

WINSCARD_API LONG SCardControl(SCARDHANDLE card, DWORD controlCode, const void* in, DWORD inLength, void* out,
                               DWORD outLength, DWORD* returned) {
    if (returned == nullptr || (in == nullptr && inLength != 0) || (out == nullptr && outLength != 0))
        return SCARD_E_INVALID_PARAMETER;
    if (inLength > scard::kMaxScardData) return SCARD_E_INVALID_PARAMETER;
    Call call(ScardOp::Control);
    call.Request().PutU64(card).PutU32(controlCode).PutU32(outLength).PutString(
        std::string_view(static_cast<const char*>(in), inLength));
    *returned = 0;
    LONG rc = call.Run();
    if (rc != SCARD_S_SUCCESS) return rc;
    std::string output = call.Fields().GetString();
    if (!call.Fields().Ok()) return SCARD_F_INTERNAL_ERROR;
    if (output.size() > outLength) {
        *returned = static_cast<DWORD>(output.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (!output.empty()) std::memcpy(out, output.data(), output.size());
    *returned = static_cast<DWORD>(output.size());
    return SCARD_S_SUCCESS;
}

WINSCARD_API LONG SCardGetAttrib(SCARDHANDLE card, DWORD attribute, BYTE* value, DWORD* length) {
    if (length == nullptr) return SCARD_E_INVALID_PARAMETER;
    Call call(ScardOp::GetAttrib);
    call.Request().PutU64(card).PutU32(attribute);
    LONG rc = call.Run();
    if (rc != SCARD_S_SUCCESS) return rc;
    std::string bytes = call.Fields().GetString();
    return call.Fields().Ok() ? PutOut(bytes, value, length) : SCARD_F_INTERNAL_ERROR;
}

WINSCARD_API LONG SCardSetAttrib(SCARDHANDLE card, DWORD attribute, const BYTE* value, DWORD length) {
    if (value == nullptr && length != 0) return SCARD_E_INVALID_PARAMETER;
    if (length > scard::kMaxScardData) return SCARD_E_INVALID_PARAMETER;
    Call call(ScardOp::SetAttrib);
    call.Request().PutU64(card).PutU32(attribute).PutString(
        std::string_view(reinterpret_cast<const char*>(value), length));
    return call.Run();
}

WINSCARD_API LONG SCardGetStatusChangeA(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEA* states, DWORD count) {
    if (count > scard::kMaxWatchedReaders) return SCARD_E_INVALID_VALUE;
    if (states == nullptr && count != 0) return SCARD_E_INVALID_PARAMETER;
    Call call(ScardOp::GetStatusChange);
    call.Request().PutU64(context).PutU32(timeout).PutU32(count);
    for (DWORD i = 0; i < count; ++i) {
        if (states[i].szReader == nullptr) return SCARD_E_INVALID_VALUE;
        call.Request().PutString(states[i].szReader).PutU32(states[i].dwCurrentState);
    }
    // The manager answers by the time-out; should it not, the call still ends not much later.
    constexpr DWORD kInfinite = 0xFFFFFFFFu;
    LONG rc = call.Run(timeout == kInfinite ? -1 : static_cast<std::int64_t>(timeout) + kAnswerGraceMs);
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) return rc;
    for (DWORD i = 0; i < count; ++i) {
        DWORD event = call.Fields().GetU32();
        std::string atr = call.Fields().GetString();
        if (!call.Fields().Ok()) return rc == SCARD_S_SUCCESS ? SCARD_F_INTERNAL_ERROR : rc;
        states[i].dwEventState = event;
        states[i].cbAtr = static_cast<DWORD>(std::min(atr.size(), sizeof states[i].rgbAtr));
        std::memcpy(states[i].rgbAtr, atr.data(), states[i].cbAtr);
    }
    return rc;
}

WINSCARD_API LONG SCardFreeMemory(SCARDCONTEXT, const void* memory) {
    if (memory == nullptr) return SCARD_S_SUCCESS;
    {
        std::lock_guard lock(g_memoryMutex);
        if (g_memory.erase(memory) == 0) return SCARD_E_INVALID_PARAMETER;
    }
    std::free(const_cast<void*>(memory));
    return SCARD_S_SUCCESS;
}

namespace {
std::mutex g_startedMutex;
HANDLE g_started = nullptr;
std::uint32_t g_startedUses = 0;
}  // namespace

// The resource manager runs with the root's host: the event is set once the host has answered.
WINSCARD_API HANDLE SCardAccessStartedEvent() {
    std::lock_guard lock(g_startedMutex);
    if (g_started == nullptr) {
        g_started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (g_started == nullptr) return nullptr;
    }
    ++g_startedUses;
    std::unique_ptr<CallRecord> late;
    if (Channel(Record(late)) >= 0) SetEvent(g_started);
    return g_started;
}

WINSCARD_API void SCardReleaseStartedEvent() {
    std::lock_guard lock(g_startedMutex);
    if (g_startedUses == 0 || --g_startedUses != 0) return;
    CloseHandle(g_started);
    g_started = nullptr;
}
