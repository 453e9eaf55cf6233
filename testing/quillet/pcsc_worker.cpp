// The PC/SC transport tests' helper program: opens the pass-through reader as another process (or
// another user) would. "[--as-uid <n>] open <reader>": exit 0 when the transport opened, else 10 + the
// error byte of its failure. "pend <reader>": opens and leaves a PIN entry waiting on the reader until
// the test kills it. "open-block <name>": 0 when the named block opens, else the Win32 error.
// "init <reader>": opens the configured reader and its signature application through the API as a
// second process on a machine without a desktop: 0 on success, else 20 + the API's result.
// "plant <name> <size> <byte>": makes a block of that name open to every user, filled with the byte
// (hex), and holds it until the test kills it (a user who makes another's blocks first).
// "set-attr <reader> <attribute> <value>": sets the reader attribute (hex numbers, the value as hex
// bytes) on a direct connection: 0 when the reader took it, 30 when the attribute was refused.
// "transmit <reader> <apdu>": sends the command (hex) to the card on a shared T=1 connection: 0 when
// the card answered 90 00, 31 for any other answer, 32 when the exchange failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/objects/file_mapping.h"
#include "platform/client/objects/synch.h"
#include "platform/scard/winscard.h"
#include "quillet/api/zka_sig_api.h"
#include "quillet/api/zka_sig_library.h"
#include "quillet/pcsc/readerpick_binding.h"
#include "testing/as_uid.h"
#include "testing/one_entry_attributes.h"
#include "testing/quillet/pass_through_transport.h"

namespace {

// One exchange on a connection to the reader, made and let go around it: its result, or 2 and 3 when
// the context or the connection could not be had.
template <typename Use>
int OnConnection(const std::string& reader, DWORD share, DWORD protocols, Use use) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 2;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnectA(context, reader.c_str(), share, protocols, &card, &protocol) != SCARD_S_SUCCESS) {
        SCardReleaseContext(context);
        return 3;
    }
    const int result = use(card);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!testing_support::TakeUserFromArguments(args)) return 90;
    if (args.size() == 4 && args[0] == "plant") {
        testing_support::OneEntryAttributes everyone(SECURITY_WORLD_SID_AUTHORITY, FILE_MAP_ALL_ACCESS);
        const auto size = static_cast<DWORD>(std::stoul(args[2]));
        HANDLE block = CreateFileMappingA(INVALID_HANDLE_VALUE, everyone.Get(), PAGE_READWRITE, 0, size, args[1].c_str());
        if (block == nullptr) return static_cast<int>(GetLastError());
        void* view = MapViewOfFile(block, FILE_MAP_WRITE, 0, 0, size);
        if (view == nullptr) return static_cast<int>(GetLastError());
        std::memset(view, static_cast<int>(std::stoul(args[3], nullptr, 16)), size);
        for (;;) ::pause();
    }
    if (args.size() == 4 && args[0] == "set-attr") {
        return OnConnection(args[1], SCARD_SHARE_DIRECT, SCARD_PROTOCOL_UNDEFINED, [&](SCARDHANDLE card) {
            const ByteString value = quillet_testing::Hex(args[3]);
            const LONG rc = SCardSetAttrib(card, static_cast<DWORD>(std::stoul(args[2], nullptr, 16)),
                                           reinterpret_cast<const BYTE*>(value.data()), static_cast<DWORD>(value.size()));
            return rc == SCARD_S_SUCCESS ? 0 : 30;
        });
    }
    if (args.size() == 3 && args[0] == "transmit") {
        return OnConnection(args[1], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, [&](SCARDHANDLE card) {
            const ByteString apdu = quillet_testing::Hex(args[2]);
            BYTE answer[258];
            DWORD length = sizeof answer;
            const LONG rc = SCardTransmit(card, &g_rgSCardT1Pci, reinterpret_cast<const BYTE*>(apdu.data()),
                                          static_cast<DWORD>(apdu.size()), nullptr, answer, &length);
            if (rc != SCARD_S_SUCCESS) return 32;
            return length >= 2 && answer[length - 2] == 0x90 && answer[length - 1] == 0x00 ? 0 : 31;
        });
    }
    if (args.size() != 2) return 99;
    if (args[0] == "open-block") {
        HANDLE block = OpenFileMappingA(FILE_MAP_READ, FALSE, args[1].c_str());
        if (block == nullptr) return static_cast<int>(GetLastError());
        CloseHandle(block);
        return 0;
    }
    if (args[0] == "init") {
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("DISPLAY");
        readerpick_binding::SetLibraryNameForTest("fakereaderpick.dll");
        ZkaSigLibraryLoad();
        int ct = 0, card = 0, errLen = 6;
        char name[80] = {}, api[20], kt[20], vendor[80];
        unsigned char err[6], efId[24], efGdo[12], keyFlag = 0;
        int result = zka_sig_open(&ct, name, api, kt, vendor, &errLen, err);
        if (result == 0) {
            errLen = 6;
            result = zka_sig_init_signature_application(ct, &card, efId, efGdo, &keyFlag, &errLen, err);
        }
        errLen = 6;
        zka_sig_close(ct, &errLen, err);
        ZkaSigLibraryUnload();
        return result == 0 ? 0 : 20 + result;
    }
    quillet_testing::PassThroughTransport transport(args[1]);
    try {
        transport.Open();
    } catch (const C_ZkaSigException& e) {
        return 10 + static_cast<unsigned char>(e.Result().errorBytes.empty() ? 0 : e.Result().errorBytes[0]);
    }
    if (args[0] == "pend") {
        std::size_t length = 0;
        std::uint16_t status = 0;
        transport.SendCtCommand(1, quillet_testing::kPinEntry, length, status);
        return 1;  // only a kill should end the entry
    }
    transport.Close();
    return 0;
}
