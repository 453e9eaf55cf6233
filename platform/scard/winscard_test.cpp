// The smart-card library against the resource manager in a fresh root's host, with the test
// reader driver and its card.
#include "platform/scard/winscard.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/multi_string.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/objects/synch.h"
#include "platform/registry/registry.h"
#include "testing/child_wait.h"
#include "testing/eventually.h"
#include "testing/scard_fixture.h"

namespace {

using testing_support::kTestAtr;
using testing_support::TestTransmit;

// No reader has this name. As szReader of a status entry it stands for the set of readers itself,
// so a waiter learns of one that arrives or leaves.
constexpr const char* kPnp = "\\\\?PnP?\\Notification";

// Holds one user-scope context for the length of a test and converts to the raw value, so it can
// be passed straight to the SCard functions. It can be copied, and each copy would release the
// same context, so keep one object per context.
class Context {
public:
    // A constructor cannot use ASSERT, so a failure here is recorded and the test goes on with
    // whatever value holds.
    Context() { EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &value), SCARD_S_SUCCESS); }
    // The result is ignored on purpose: several tests hand out a callback that releases the
    // context early, and then this second release is merely refused.
    ~Context() { SCardReleaseContext(value); }
    operator SCARDCONTEXT() const { return value; }
    SCARDCONTEXT value = 0;
};

// Lists the readers through the library's own allocation and returns them as strings. An empty
// list can also mean a failure, so a caller that must tell them apart passes result. groups is a
// multi-string: callers write "VRNX Readers\0" so that the literal's own zero makes the second one
// that ends the list.
std::vector<std::string> Readers(SCARDCONTEXT context, const char* groups = nullptr, LONG* result = nullptr) {
    char* names = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    // With SCARD_AUTOALLOCATE the function stores a pointer rather than characters, hence the
    // address of names passed as if it were the buffer.
    LONG rc = SCardListReadersA(context, groups, reinterpret_cast<char*>(&names), &length);
    if (result != nullptr) *result = rc;
    // After a failure there is no block to split or free.
    if (rc != SCARD_S_SUCCESS) return {};
    // The strings have to be taken out before the block they lie in is freed on the next line.
    auto list = platform::SplitMultiString(names);
    EXPECT_EQ(SCardFreeMemory(context, names), SCARD_S_SUCCESS);
    return list;
}

using testing_support::kTestSelect;

// Adds ways to connect to the fixture's reader: ConnectOk where the connection must succeed,
// TryConnect where the code returned is what is being tested, and ConnectInChild for forked
// processes.
class WinScardTest : public testing_support::ScardTest {
protected:
    // Offers both protocols and lets the card decide. An empty name means the fixture's own
    // reader; a test passes another to reach it under an introduced name. A failure is recorded
    // but does not stop the test, so the handle returned may then be unusable.
    SCARDHANDLE ConnectOk(SCARDCONTEXT context, DWORD share = SCARD_SHARE_SHARED, const std::string& name = "") {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        EXPECT_EQ(SCardConnectA(context, (name.empty() ? reader_.name : name).c_str(), share,
                                SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
                  SCARD_S_SUCCESS);
        return card;
    }
    // In a forked child, where no assertion may run: a context of the child's own and a shared T=1
    // handle to the reader, or 0.
    SCARDHANDLE ConnectInChild() {
        // The context is not handed back, because nothing in the child releases it: it lasts until
        // the process ends, and the card handle depends on it for that long.
        SCARDCONTEXT context = 0;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
            SCardConnectA(context, reader_.name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
                SCARD_S_SUCCESS)
            return 0;
        return card;
    }
    // Returns the connect's code without judging it. Without a card argument the new handle is
    // dropped, which suits attempts that are expected to be refused; a caller that expects success
    // passes card so it can disconnect.
    LONG TryConnect(SCARDCONTEXT context, DWORD share, SCARDHANDLE* card = nullptr) {
        SCARDHANDLE ignored = 0;
        DWORD protocol = 0;
        // Direct access asks for no protocol because there may be no card to speak one. Shared and
        // exclusive access must name at least one, as zero is refused there with
        // SCARD_E_INVALID_VALUE.
        return SCardConnectA(context, reader_.name.c_str(), share, share == SCARD_SHARE_DIRECT ? 0 : SCARD_PROTOCOL_T1,
                             card != nullptr ? card : &ignored, &protocol);
    }
};

TEST_F(WinScardTest, ContextsAreValidUntilReleasedAndScopesAreChecked) {
    SCARDCONTEXT context = 0;
    EXPECT_EQ(SCardEstablishContext(7, nullptr, nullptr, &context), SCARD_E_INVALID_VALUE);
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, nullptr), SCARD_E_INVALID_PARAMETER);
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(context), SCARD_S_SUCCESS);
    // The exclusive or flips some bits, so the value surely differs from the live context's and
    // must not be taken for it.
    EXPECT_EQ(SCardIsValidContext(context ^ 0x5A5A), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(context), SCARD_E_INVALID_HANDLE);
    // A released value stays dead: a second release is refused, just as the validity check is.
    EXPECT_EQ(SCardReleaseContext(context), SCARD_E_INVALID_HANDLE);
}

TEST_F(WinScardTest, ListsFillBuffersAsWindowsDoes) {
    Context context;
    // A multi-string with one entry: the name, the zero that ends it and the zero that ends the
    // list. A name of 10 characters makes 12, and the lengths below must count both zeros.
    const std::string expected = reader_.name + std::string(2, '\0');
    DWORD length = 0;
    ASSERT_EQ(SCardListReadersA(context, nullptr, nullptr, &length), SCARD_S_SUCCESS) << "null buffer: length only";
    EXPECT_EQ(length, expected.size());
    char small[4];
    length = sizeof small;
    EXPECT_EQ(SCardListReadersA(context, nullptr, small, &length), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, expected.size()) << "the needed length comes back";
    char exact[128];
    // A buffer of just the needed length must be enough, with no spare byte asked for.
    length = static_cast<DWORD>(expected.size());
    ASSERT_EQ(SCardListReadersA(0, nullptr, exact, &length), SCARD_S_SUCCESS) << "no context needed for lists";
    EXPECT_EQ(std::string(exact, length), expected);
    EXPECT_EQ(Readers(context), std::vector<std::string>{reader_.name});
    EXPECT_EQ(Readers(context, "SCard$DefaultReaders\0"), std::vector<std::string>{reader_.name});
    // The last argument catches the code, since the empty list alone would not show that an
    // unknown group is reported as having no readers.
    LONG rc = 0;
    EXPECT_TRUE(Readers(context, "No Such Group\0", &rc).empty());
    EXPECT_EQ(rc, SCARD_E_NO_READERS_AVAILABLE);
    int local = 0;
    EXPECT_EQ(SCardFreeMemory(context, &local), SCARD_E_INVALID_PARAMETER) << "only the library's own memory";
}

TEST_F(WinScardTest, IntroducedNamesStandForTheirDeviceWithTheirGroups) {
    Context context;
    const std::string friendly = "VARNOX Friendly Reader 1";
    // From here two names lead to one device: the one its driver publishes and this one, kept in
    // the database until it is forgotten.
    ASSERT_EQ(SCardIntroduceReaderA(context, friendly.c_str(), reader_.name.c_str()), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIntroduceReaderA(context, friendly.c_str(), reader_.name.c_str()), SCARD_E_DUPLICATE_READER);
    EXPECT_EQ(SCardIntroduceReaderA(context, reader_.name.c_str(), reader_.name.c_str()), SCARD_E_DUPLICATE_READER)
        << "a published name cannot be introduced again";
    // The name becomes a registry key under Readers, as the lookup further down shows, and a
    // backslash there would separate two keys.
    EXPECT_EQ(SCardIntroduceReaderA(context, "a\\b", reader_.name.c_str()), SCARD_E_INVALID_VALUE);
    EXPECT_EQ(Readers(context), (std::vector<std::string>{reader_.name, friendly}));

    ASSERT_EQ(SCardIntroduceReaderGroupA(context, "VRNX Readers"), SCARD_S_SUCCESS);
    // Adding does not move the reader: it belongs to both groups until the next line takes it out
    // of the default one. That removal succeeds because an introduced reader starts in
    // SCard$DefaultReaders.
    ASSERT_EQ(SCardAddReaderToGroupA(context, friendly.c_str(), "VRNX Readers"), SCARD_S_SUCCESS);
    ASSERT_EQ(SCardRemoveReaderFromGroupA(context, friendly.c_str(), "SCard$DefaultReaders"), SCARD_S_SUCCESS);
    EXPECT_EQ(Readers(context, "VRNX Readers\0"), std::vector<std::string>{friendly});
    // The published reader still counts as a member of the default group, though nobody put it
    // there, while the introduced one is gone from it.
    EXPECT_EQ(Readers(context, "SCard$DefaultReaders\0"), std::vector<std::string>{reader_.name});
    EXPECT_EQ(SCardAddReaderToGroupA(context, "Nobody", "VRNX Readers"), SCARD_E_UNKNOWN_READER);

    char groups[256];
    DWORD length = sizeof groups;
    ASSERT_EQ(SCardListReaderGroupsA(context, groups, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(platform::SplitMultiString(groups), (std::vector<std::string>{"SCard$DefaultReaders", "VRNX Readers"}));

    // The database is the registry's, under the keys Windows uses.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\Microsoft\\Cryptography\\Calais\\Readers\\" + friendly).c_str(),
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
    // Zeroed beforehand, so that the comparison as a C string below ends properly even if the
    // stored value came without its zero.
    char device[128] = {};
    DWORD size = sizeof device;
    EXPECT_EQ(RegQueryValueExA(key, "Device", nullptr, nullptr, reinterpret_cast<BYTE*>(device), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(device), reader_.name);
    RegCloseKey(key);

    // The introduced name connects to the same card.
    SCARDHANDLE card = ConnectOk(context, SCARD_SHARE_SHARED, friendly);
    char name[128];
    DWORD nameLength = sizeof name;
    DWORD state = 0, protocol = 0;
    ASSERT_EQ(SCardStatusA(card, name, &nameLength, &state, &protocol, nullptr, nullptr), SCARD_S_SUCCESS);
    // Status reports the name the handle was opened with, not the device's published name behind
    // it.
    EXPECT_EQ(std::string(name), friendly);
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

    ASSERT_EQ(SCardForgetReaderA(context, friendly.c_str()), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardForgetReaderA(context, friendly.c_str()), SCARD_E_UNKNOWN_READER);
    // Forgetting removes just the introduced name; the device keeps its published one.
    EXPECT_EQ(Readers(context), std::vector<std::string>{reader_.name});
}

TEST_F(WinScardTest, TransmitStatusAndAttributesOfASharedCard) {
    Context context;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    EXPECT_EQ(SCardConnectA(context, "No Such Reader", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
              SCARD_E_UNKNOWN_READER);
    EXPECT_EQ(SCardConnectA(context, reader_.name.c_str(), SCARD_SHARE_SHARED, 0, &card, &protocol),
              SCARD_E_INVALID_VALUE);
    ASSERT_EQ(SCardConnectA(context, reader_.name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                            &card, &protocol),
              SCARD_S_SUCCESS);
    // Both protocols were offered and the test card speaks T=1, so the choice comes back as that
    // single value. The transmits below have to use the matching header.
    EXPECT_EQ(protocol, SCARD_PROTOCOL_T1);

    std::vector<BYTE> answer;
    ASSERT_EQ(TestTransmit(card, kTestSelect, &answer), SCARD_S_SUCCESS);
    // The test card answers with the command itself followed by the status bytes 90 00, so the
    // answer is two bytes longer than what was sent.
    std::vector<BYTE> expected = kTestSelect;
    expected.insert(expected.end(), {0x90, 0x00});
    EXPECT_EQ(answer, expected);
    BYTE small[4];
    DWORD smallLength = sizeof small;
    // Four bytes cannot hold the echoed command and its status. The call fails but must still
    // report the full length, so that a caller knows what buffer to bring.
    EXPECT_EQ(SCardTransmit(card, &g_rgSCardT1Pci, kTestSelect.data(), static_cast<DWORD>(kTestSelect.size()), nullptr, small,
                            &smallLength),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(smallLength, expected.size());
    EXPECT_EQ(SCardTransmit(card, &g_rgSCardT0Pci, kTestSelect.data(), static_cast<DWORD>(kTestSelect.size()), nullptr, small,
                            &smallLength),
              SCARD_E_PROTO_MISMATCH);

    char name[64];
    DWORD nameLength = sizeof name;
    DWORD state = 0;
    BYTE atr[36];
    DWORD atrLength = sizeof atr;
    ASSERT_EQ(SCardStatusA(card, name, &nameLength, &state, &protocol, atr, &atrLength), SCARD_S_SUCCESS);
    // The length covers both ending zeros, because the reader's names come as a multi-string here
    // too.
    EXPECT_EQ(std::string(name, nameLength), reader_.name + std::string(2, '\0'));
    EXPECT_EQ(state, 6u) << "SCARD_SPECIFIC";
    EXPECT_EQ(std::vector<BYTE>(atr, atr + atrLength), kTestAtr);

    // The answer to reset as the runtime asks for it, and attributes the driver and the manager answer.
    BYTE value[64];
    DWORD valueLength = sizeof value;
    ASSERT_EQ(SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, value, &valueLength), SCARD_S_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(value, value + valueLength), kTestAtr);
    // With SCARD_AUTOALLOCATE the attribute's buffer argument is the address of this pointer. The
    // block belongs to the library and is freed through the context the card was connected in.
    BYTE* allocated = nullptr;
    valueLength = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardGetAttrib(card, scard::SCARD_ATTR_VENDOR_NAME, reinterpret_cast<BYTE*>(&allocated), &valueLength),
              SCARD_S_SUCCESS);
    // This value is compared by its length, since nothing here relies on an ending zero; the
    // system name below is read as a C string and so must have one.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(allocated), valueLength), kKvScardVendor);
    EXPECT_EQ(SCardFreeMemory(context, allocated), SCARD_S_SUCCESS);
    valueLength = sizeof value;
    ASSERT_EQ(SCardGetAttrib(card, scard::SCARD_ATTR_DEVICE_SYSTEM_NAME_A, value, &valueLength), SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value)), reader_.name);
    // The unit is a four-byte number. Two bytes are too few, and the needed length of 4 replaces
    // the 2 passed in.
    valueLength = 2;
    EXPECT_EQ(SCardGetAttrib(card, scard::SCARD_ATTR_DEVICE_UNIT, value, &valueLength), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(valueLength, 4u);
    valueLength = sizeof value;
    EXPECT_EQ(SCardGetAttrib(card, 0x12345, value, &valueLength), ScardCode(0x80100022)) << "unsupported";
    const BYTE mine[] = {1, 2, 3};
    // A value the driver keeps: what is set must come back byte for byte, which shows that data
    // travels both ways through the attribute calls.
    ASSERT_EQ(SCardSetAttrib(card, kKvScardUserAttribute, mine, sizeof mine), SCARD_S_SUCCESS);
    valueLength = sizeof value;
    ASSERT_EQ(SCardGetAttrib(card, kKvScardUserAttribute, value, &valueLength), SCARD_S_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(value, value + valueLength), std::vector<BYTE>(mine, mine + 3));

    // The refused disposition must not use up the handle, or the valid disconnect on the next line
    // would fail.
    EXPECT_EQ(SCardDisconnect(card, 9), SCARD_E_INVALID_VALUE);
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(TestTransmit(card, kTestSelect), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
}

TEST_F(WinScardTest, SharingExclusiveAndDirectAccess) {
    Context first, second;
    // While one handle is exclusive, the reader is closed to every other kind of connection,
    // direct included, and it opens again once that handle is disconnected.
    SCARDHANDLE exclusive = ConnectOk(first, SCARD_SHARE_EXCLUSIVE);
    EXPECT_EQ(TryConnect(second, SCARD_SHARE_SHARED), SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(TryConnect(second, SCARD_SHARE_DIRECT), SCARD_E_SHARING_VIOLATION);
    ASSERT_EQ(SCardDisconnect(exclusive, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

    SCARDHANDLE shared = ConnectOk(first);
    SCARDHANDLE alsoShared = ConnectOk(second);
    EXPECT_EQ(TryConnect(second, SCARD_SHARE_EXCLUSIVE), SCARD_E_SHARING_VIOLATION);
    DWORD protocol = 0;
    // A refused reconnect leaves the handle as it was, still shared and usable. The same call
    // succeeds below once the other handle is gone, and then shuts newcomers out as an exclusive
    // connect would.
    EXPECT_EQ(SCardReconnect(shared, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_E_SHARING_VIOLATION);
    SCardDisconnect(alsoShared, SCARD_LEAVE_CARD);
    EXPECT_EQ(SCardReconnect(shared, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS)
        << "alone on the reader now";
    EXPECT_EQ(TryConnect(second, SCARD_SHARE_SHARED), SCARD_E_SHARING_VIOLATION);
    SCardDisconnect(shared, SCARD_LEAVE_CARD);

    // Direct use needs no card and reaches the driver's own requests.
    ASSERT_EQ(testing_support::RemoveTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    // The same empty reader refuses shared use and accepts direct use on the next attempt, so the
    // two results together show that only the share mode decides.
    EXPECT_EQ(TryConnect(first, SCARD_SHARE_SHARED), SCARD_W_REMOVED_CARD);
    SCARDHANDLE direct = 0;
    ASSERT_EQ(TryConnect(first, SCARD_SHARE_DIRECT, &direct), SCARD_S_SUCCESS);
    const BYTE in[] = {1, 2, 3, 4, 5};
    BYTE out[8] = {};
    DWORD returned = 0;
    // The driver returns the input backwards, so a right answer proves that both buffers and the
    // returned count passed through: 1 2 3 4 5 comes back as 5 4 3 2 1, with returned at 5.
    ASSERT_EQ(SCardControl(direct, IOCTL_KVSCARD_REVERSE, in, sizeof in, out, sizeof out, &returned), SCARD_S_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(out, out + returned), (std::vector<BYTE>{5, 4, 3, 2, 1}));
    // Five bytes are to come back and two are offered, so the request must fail instead of cutting
    // the answer short.
    EXPECT_EQ(SCardControl(direct, IOCTL_KVSCARD_REVERSE, in, sizeof in, out, 2, &returned), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(SCardControl(direct, scard::IOCTL_SMARTCARD_IS_PRESENT, nullptr, 0, nullptr, 0, &returned),
              static_cast<LONG>(ERROR_INVALID_FUNCTION))
        << "card tracking is the manager's own";
    EXPECT_EQ(TryConnect(second, SCARD_SHARE_DIRECT), SCARD_E_SHARING_VIOLATION) << "direct use is private";
    SCardDisconnect(direct, SCARD_LEAVE_CARD);
}

TEST_F(WinScardTest, DispositionsResetUnpowerAndEjectTheCard) {
    Context context;
    SCARDHANDLE resetter = ConnectOk(context);
    SCARDHANDLE other = ConnectOk(context);
    // The driver's counters are compared as differences from this point, so whatever the two
    // connects above did to the card does not matter.
    auto before = testing_support::TestReaderCounts(reader_);
    ASSERT_EQ(SCardDisconnect(resetter, SCARD_RESET_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::TestReaderCounts(reader_).warmResets, before.warmResets + 1);
    EXPECT_EQ(TestTransmit(other, kTestSelect), SCARD_W_RESET_CARD) << "the other handle is told of the reset";
    DWORD protocol = 0;
    // The reset has to be acknowledged by a reconnect before the handle works again.
    // SCARD_LEAVE_CARD makes it do just that, without touching the card a second time.
    ASSERT_EQ(SCardReconnect(other, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol), SCARD_S_SUCCESS);
    EXPECT_EQ(TestTransmit(other, kTestSelect), SCARD_S_SUCCESS);

    // Here the reconnect itself cuts the power and brings the card up again, counted as one cold
    // reset. No second reconnect is needed, since the handle that caused the reset is not told of
    // it as another's would be.
    ASSERT_EQ(SCardReconnect(other, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_UNPOWER_CARD, &protocol), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::TestReaderCounts(reader_).coldResets, before.coldResets + 1);
    EXPECT_EQ(TestTransmit(other, kTestSelect), SCARD_S_SUCCESS) << "the reconnecting handle goes on";

    // At a disconnect the same disposition leaves the card without power, so the driver counts a
    // power-down.
    ASSERT_EQ(SCardDisconnect(other, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::TestReaderCounts(reader_).powerDowns, before.powerDowns + 1);
    SCARDHANDLE again = ConnectOk(context);
    EXPECT_EQ(TestTransmit(again, kTestSelect), SCARD_S_SUCCESS) << "an unpowered card is powered up by the next connect";
    ASSERT_EQ(SCardDisconnect(again, SCARD_EJECT_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::TestReaderCounts(reader_).ejects, before.ejects + 1);
    // The manager learns of the ejected card on its own time, so the test waits for the state
    // instead of reading it once.
    EXPECT_TRUE(testing_support::WaitForCardState(reader_.name, false));
}

TEST_F(WinScardTest, ARemovedCardInvalidatesItsHandlesUntilReconnected) {
    Context context;
    SCARDHANDLE card = ConnectOk(context);
    ASSERT_EQ(testing_support::RemoveTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(TestTransmit(card, kTestSelect), SCARD_W_REMOVED_CARD);
    DWORD state = 0, protocol = 0;
    // Null buffers are allowed for what the caller does not want; the call still reports that the
    // card is gone.
    EXPECT_EQ(SCardStatusA(card, nullptr, nullptr, &state, &protocol, nullptr, nullptr), SCARD_W_REMOVED_CARD);
    // With no card in the reader there is nothing to reconnect to. The handle survives the attempt
    // and can try again once a card is in.
    EXPECT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_W_REMOVED_CARD);
    ASSERT_EQ(testing_support::InsertTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(TestTransmit(card, kTestSelect), SCARD_W_REMOVED_CARD) << "another card is not the one connected";
    // Only an explicit reconnect ties the old handle to the card now in the reader; the insertion
    // by itself did not.
    ASSERT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol), SCARD_S_SUCCESS);
    EXPECT_EQ(TestTransmit(card, kTestSelect), SCARD_S_SUCCESS);
    SCardDisconnect(card, SCARD_LEAVE_CARD);

    // A card that does not answer to reset is there, but mute.
    ASSERT_EQ(testing_support::RemoveTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    // The empty list is the answer to reset, so this card is inserted but says nothing when
    // powered.
    ASSERT_EQ(testing_support::InsertTestCard(reader_, {}), static_cast<DWORD>(ERROR_SUCCESS));
    SCARD_READERSTATEA watch{};
    watch.szReader = reader_.name.c_str();
    // The zeroed entry means the caller knows nothing yet, so the call answers at once, even with
    // a time-out of 0.
    ASSERT_EQ(SCardGetStatusChangeA(context, 0, &watch, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(watch.dwEventState & SCARD_STATE_MUTE);
    EXPECT_EQ(TryConnect(context, SCARD_SHARE_SHARED), SCARD_W_UNRESPONSIVE_CARD);
}

TEST_F(WinScardTest, StatusChangesCountEventsAndAlwaysReturnByTheirTimeOut) {
    Context context;
    SCARD_READERSTATEA states[3] = {};
    states[0].szReader = reader_.name.c_str();
    states[1].szReader = kPnp;
    states[2].szReader = "No Such Reader";
    // Ignored entries take no part in the wait. Without this, the unknown name and the
    // notification could end calls that are meant to test the reader alone.
    states[1].dwCurrentState = SCARD_STATE_IGNORE;
    states[2].dwCurrentState = SCARD_STATE_IGNORE;
    ASSERT_EQ(SCardGetStatusChangeA(context, 0, states, 3), SCARD_S_SUCCESS) << "unaware: answered at once";
    DWORD first = states[0].dwEventState;
    EXPECT_TRUE(first & SCARD_STATE_CHANGED);
    EXPECT_TRUE(first & SCARD_STATE_PRESENT);
    EXPECT_EQ(std::vector<BYTE>(states[0].rgbAtr, states[0].rgbAtr + states[0].cbAtr), kTestAtr);

    // Nothing changes: the call ends with its time-out, whatever the time-out.
    states[0].dwCurrentState = first & ~SCARD_STATE_CHANGED;
    for (DWORD timeout : {0u, 30u}) EXPECT_EQ(SCardGetStatusChangeA(context, timeout, states, 1), SCARD_E_TIMEOUT);

    // A removal and an insertion seen by one waiter: the count in the high word tells it.
    ASSERT_EQ(testing_support::RemoveTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(testing_support::InsertTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    // dwCurrentState still holds the state from before the removal. The card is present then and
    // now, so only the event count differs, and that must be enough to end the call.
    ASSERT_EQ(SCardGetStatusChangeA(context, 0, states, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(states[0].dwEventState & SCARD_STATE_PRESENT);
    // The shift drops the flags and leaves the count. If it stood at 1 at first, the removal makes
    // it 2 and the insertion 3, a difference of 2.
    EXPECT_EQ((states[0].dwEventState >> 16) - (first >> 16), 2u);

    // Unknown names come back as such; the reader notification counts readers coming and going.
    states[1].dwCurrentState = 0;
    // Zero takes both entries out of the ignored state. For the notification it also means a known
    // count of no readers, so the one that is there shows as an arrival.
    states[2].dwCurrentState = 0;
    ASSERT_EQ(SCardGetStatusChangeA(context, 0, states + 1, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(states[1].dwEventState >> 16, 1u) << "one reader arrived";
    EXPECT_TRUE(states[2].dwEventState & SCARD_STATE_UNKNOWN);

    // A waiter with no time-out ends when its context is cancelled from another thread. A cancel ends
    // the calls the manager holds, not one still on its way to it: the test cancels until the waiter
    // is reached.
    states[0].dwCurrentState = states[0].dwEventState & ~SCARD_STATE_CHANGED;
    auto waiter = std::async(std::launch::async, [&] { return SCardGetStatusChangeA(context, INFINITE, states, 1); });
    // A future from std::async waits for its thread when destroyed, so a call that never ended
    // would hang the test. Releasing the context gives ResultWithin a means to end it.
    const auto release = [&] { SCardReleaseContext(context); };
    EXPECT_TRUE(testing_support::Eventually([&] {
        // Cancelling succeeds even when no call is waiting, which is what lets the loop repeat it
        // freely.
        EXPECT_EQ(SCardCancel(context), SCARD_S_SUCCESS);
        return waiter.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    }));
    EXPECT_EQ(testing_support::ResultWithin(waiter, release), SCARD_E_CANCELLED);
    EXPECT_EQ(SCardGetStatusChangeA(context, 0, states, 1), SCARD_E_TIMEOUT) << "a call after the cancel is not cancelled";

    // And one that waits for a card sees it come.
    ASSERT_EQ(testing_support::RemoveTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(SCardGetStatusChangeA(context, 0, states, 1), SCARD_S_SUCCESS);
    // The empty reader is now the known state. The insertion may therefore come before or after
    // the waiter reaches the manager: either way the states differ and the call ends.
    states[0].dwCurrentState = states[0].dwEventState & ~SCARD_STATE_CHANGED;
    auto arrival = std::async(std::launch::async, [&] { return SCardGetStatusChangeA(context, 20000, states, 1); });
    ASSERT_EQ(testing_support::InsertTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(testing_support::ResultWithin(arrival, release), SCARD_S_SUCCESS);
    // The other thread writes into states, so the entry is read only after its result is in.
    EXPECT_TRUE(states[0].dwEventState & SCARD_STATE_PRESENT);
}

TEST_F(WinScardTest, TransactionsHoldOtherHandlesBackUntilTheyEnd) {
    Context first, second;
    SCARDHANDLE holder = ConnectOk(first);
    SCARDHANDLE other = ConnectOk(second);
    EXPECT_EQ(SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);
    ASSERT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS);
    // The holder is now two levels deep and needs two ends before the reader is free.
    ASSERT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS) << "transactions nest";
    // The waiter ends its transaction as soon as it has it, so the second handle does not keep the
    // reader and the later part of the test starts with nobody holding it.
    auto blocked = std::async(std::launch::async, [&] {
        LONG rc = SCardBeginTransaction(other);
        return rc == SCARD_S_SUCCESS ? SCardEndTransaction(other, SCARD_LEAVE_CARD) : rc;
    });
    auto transmit = std::async(std::launch::async, [&] { return TestTransmit(other, kTestSelect); });
    EXPECT_EQ(TestTransmit(holder, kTestSelect), SCARD_S_SUCCESS);
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // No further wait is needed: this call has already had the 50 milliseconds given to the other
    // one.
    EXPECT_EQ(transmit.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Waiting for a transaction is not having one, so the second handle has nothing to end, and
    // its attempt must not end the holder's.
    EXPECT_EQ(SCardEndTransaction(other, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);
    ASSERT_EQ(SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    // The first end brought the depth from 2 to 1, so both calls of the other handle still have to
    // wait.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "one level still held";
    ASSERT_EQ(SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    const auto release = [&] { SCardReleaseContext(second); };
    EXPECT_EQ(testing_support::ResultWithin(blocked, release), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::ResultWithin(transmit, release), SCARD_S_SUCCESS);

    // A card taken out in a transaction ends it: the waiter is let go, the holder's handle is stale.
    ASSERT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS);
    // Whether this call is already waiting when the card goes or arrives just after, the expected
    // answer is the same, so no wait is needed between the two steps.
    auto waiting = std::async(std::launch::async, [&] { return SCardBeginTransaction(other); });
    ASSERT_EQ(testing_support::RemoveTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(testing_support::ResultWithin(waiting, release), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(TestTransmit(holder, kTestSelect), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_W_REMOVED_CARD);
}

// A transmit waiting behind another handle's transaction holds no thread of the host: it ends with its
// process or its card all the same. One of a killed process holds no later request back, and one
// whose card is taken out fails as its handle would.
TEST_F(WinScardTest, AWaitingTransmitEndsWithItsProcessOrItsCard) {
    Context holderContext, otherContext;
    SCARDHANDLE holder = ConnectOk(holderContext);
    SCARDHANDLE other = ConnectOk(otherContext);
    // Counts how often the host has logged that a process's request began to wait. The log is read
    // afresh each time and a missing file counts as 0. The count adds up over the whole test, so
    // the second wait of this process is awaited as 2. The words on both sides of the number keep
    // process 12 from matching 112 or 123.
    const auto waits = [&](pid_t pid) {
        std::ifstream in(root() / "log" / "syshost.log");
        const std::string text(std::istreambuf_iterator<char>(in), {});
        const std::string line = "a request of process " + std::to_string(pid) + " waits for the transaction";
        std::size_t count = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    };
    const auto release = [&] { SCardReleaseContext(otherContext); };

    ASSERT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child needs a context and handle of its own, so that the host sees the request as
        // another process's. The result is dropped: the child is to be killed while it waits, and
        // must leave by _exit so that it never runs the parent's destructors.
        if (SCARDHANDLE card = ConnectInChild(); card != 0) TestTransmit(card, kTestSelect);
        ::_exit(0);
    }
    // The outcome is kept and asserted only after the child has been stopped, because an assertion
    // that fails here would leave the test with the child still running.
    const bool parked = testing_support::Eventually([&] { return waits(child) > 0; });
    testing_support::StopChild(child, "a transmit waiting for the transaction", SIGKILL);
    ASSERT_TRUE(parked) << "the child's transmit never waited for the transaction";
    auto later = std::async(std::launch::async, [&] { return TestTransmit(other, kTestSelect); });
    // This transmit now stands behind the dead process's one. Only when the log shows it waiting
    // does the holder let go; otherwise it might arrive at a free reader and prove nothing.
    ASSERT_TRUE(testing_support::Eventually([&] { return waits(::getpid()) == 1; }));
    ASSERT_EQ(SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::ResultWithin(later, release), SCARD_S_SUCCESS);

    ASSERT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS);
    auto removed = std::async(std::launch::async, [&] { return TestTransmit(other, kTestSelect); });
    // The log already has one line for this process from the transmit above, so the second wait
    // shows as 2.
    ASSERT_TRUE(testing_support::Eventually([&] { return waits(::getpid()) == 2; }));
    ASSERT_EQ(testing_support::RemoveTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(testing_support::ResultWithin(removed, release), SCARD_W_REMOVED_CARD);
}

// Handles of several processes that wait for one reader's transaction get it in the order they
// asked, and one that asks again at the end of its own waits behind them: a waiter's wait is bounded
// by the holders before it (whoever took the lock first used to win, and a waiter was passed again
// and again by later ones).
TEST_F(WinScardTest, WaitersGetTheTransactionInTheOrderTheyAsked) {
    constexpr int kWaiters = 4;
    Context holderContext;
    SCARDHANDLE holder = ConnectOk(holderContext);
    ASSERT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS);
    // Each waiter writes its number into this pipe when it gets the transaction. Bytes come out in
    // the order they went in, so the pipe records the order of service across the processes.
    int served[2];
    ASSERT_EQ(::pipe2(served, O_CLOEXEC), 0);
    const auto hostLogged = [&](const std::string& text) {
        std::ifstream in(root() / "log" / "syshost.log");
        return std::string(std::istreambuf_iterator<char>(in), {}).find(text) != std::string::npos;
    };
    std::vector<pid_t> waiters;
    // A char, because the number is sent as a single byte.
    for (char i = 0; i < kWaiters; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A process of its own: the host's log names it when it begins to wait.
            const SCARDHANDLE card = ConnectInChild();
            // The exit status tells the parent how far the child came: 2 if it never got the
            // transaction, 3 if a later step failed, 0 if all went well.
            if (card == 0 || SCardBeginTransaction(card) != SCARD_S_SUCCESS) ::_exit(2);
            // Written while the transaction is held. After its end the next waiter could write
            // first, and the pipe would no longer show the true order.
            const bool told = ::write(served[1], &i, 1) == 1;
            const bool ok = TestTransmit(card, kTestSelect) == SCARD_S_SUCCESS &&
                            SCardEndTransaction(card, SCARD_LEAVE_CARD) == SCARD_S_SUCCESS;
            ::_exit(told && ok ? 0 : 3);
        }
        waiters.push_back(child);
        // In the host's line before the next one starts.
        EXPECT_TRUE(testing_support::Eventually([&] {
            return hostLogged("a request of process " + std::to_string(child) + " waits for the transaction");
        })) << "waiter " << int(i);
    }
    ::close(served[1]);
    // All four are known to be in line by now, so the holder's new request on the next line has to
    // queue as the fifth.
    ASSERT_EQ(SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    auto again = std::async(std::launch::async, [&] { return SCardBeginTransaction(holder); });
    EXPECT_EQ(testing_support::ResultWithin(again, [&] { SCardReleaseContext(holderContext); }), SCARD_S_SUCCESS);
    // The holder's new transaction came after every waiter's.
    char order[kWaiters + 1] = {};
    ::fcntl(served[0], F_SETFL, O_NONBLOCK);
    // Read without blocking, so that a missing byte gives a short result or an error and not a
    // hang. The buffer has room for one more than expected, so that an extra byte would show as
    // well.
    const ssize_t got = ::read(served[0], order, sizeof order);
    ::close(served[0]);
    // An error gives -1, which becomes an empty string and fails the comparison. The expected
    // string needs its length spelled out because its first byte is zero and would otherwise end
    // it at once.
    EXPECT_EQ(std::string(order, static_cast<std::size_t>(std::max<ssize_t>(got, 0))),
              std::string("\x00\x01\x02\x03", kWaiters));
    EXPECT_EQ(SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    for (pid_t child : waiters) {
        // Every child is collected, and its status shows failures that it could not report with an
        // assertion of its own.
        const int status = testing_support::WaitForChild(child, "a waiter for the transaction");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "waiter status " << status;
    }
}

// Other handles transmit as fast as they can while one handle, in transaction after transaction,
// counts the card's exchanges around two of its own: none of theirs may fall in between.
TEST_F(WinScardTest, NoOtherHandlesRequestReachesTheCardInsideATransaction) {
    constexpr int kOthers = 3;
    constexpr int kTransactions = 600;
    Context holderContext;
    SCARDHANDLE holder = ConnectOk(holderContext);
    // Held by pointer because a growing vector would copy the contexts and destroy the old ones,
    // and each destructor would release a context still in use.
    std::vector<std::unique_ptr<Context>> contexts;
    std::vector<SCARDHANDLE> others;
    for (int i = 0; i < kOthers; ++i) {
        contexts.push_back(std::make_unique<Context>());
        others.push_back(ConnectOk(*contexts.back()));
    }
    std::atomic<bool> stop{false};
    // The threads only count their failures, and the test checks the sum once they have ended.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (SCARDHANDLE other : others)
        threads.emplace_back([&, other] {
            while (!stop.load())
                if (TestTransmit(other, kTestSelect) != SCARD_S_SUCCESS) ++failures;
        });
    // Asks the driver how many transmits it has seen, through the holder's handle, so that it can
    // be called inside the holder's transaction. The request is a control and not a transmit, so
    // it does not add to the count.
    auto transmits = [&] {
        KvScardCounts counts{};
        DWORD length = 0;
        EXPECT_EQ(SCardControl(holder, IOCTL_KVSCARD_COUNTS, nullptr, 0, &counts, sizeof counts, &length),
                  SCARD_S_SUCCESS);
        return counts.transmits;
    };
    int crossed = 0;
    for (int i = 0; i < kTransactions; ++i) {
        ASSERT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS);
        const std::uint32_t before = transmits();
        EXPECT_EQ(TestTransmit(holder, kTestSelect), SCARD_S_SUCCESS);
        EXPECT_EQ(TestTransmit(holder, kTestSelect), SCARD_S_SUCCESS);
        // With 10 transmits before, the holder's two make 12 and the difference is 2. One from
        // another handle in between would make it 3, and the transaction is counted as crossed.
        if (transmits() - before != 2) ++crossed;
        ASSERT_EQ(SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    }
    // The threads have to be joined before the contexts go out of scope, or they would transmit on
    // handles whose context has been released.
    stop = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(crossed, 0) << "transactions another handle's transmit reached";
    // A transmit held back by a transaction is delayed, not refused, so the other handles must not
    // see a single failure.
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(WinScardTest, ReleasingAContextEndsItsTransactionsAndConnections) {
    Context other;
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    // A raw context is used because the release is the thing tested. Exclusive access and an open
    // transaction are the two holds that could outlive it.
    SCARDHANDLE card = ConnectOk(context, SCARD_SHARE_EXCLUSIVE);
    ASSERT_EQ(SCardBeginTransaction(card), SCARD_S_SUCCESS);
    ASSERT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
    EXPECT_EQ(TestTransmit(card, kTestSelect), SCARD_E_INVALID_HANDLE);
    // Exclusive access succeeds only if the old connection is really gone, and the transaction
    // after it would wait if the old one were still held.
    SCARDHANDLE mine = ConnectOk(other, SCARD_SHARE_EXCLUSIVE);
    EXPECT_EQ(SCardBeginTransaction(mine), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardEndTransaction(mine, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(WinScardTest, AReaderThatGoesIsUnknownAndComesBackWithItsDevice) {
    Context context;
    SCARDHANDLE card = ConnectOk(context);
    SCARD_READERSTATEA states[2] = {};
    states[0].szReader = reader_.name.c_str();
    states[1].szReader = kPnp;
    ASSERT_EQ(SCardGetStatusChangeA(context, 0, states, 2), SCARD_S_SUCCESS);
    // Both entries now hold a known state, so the next wait ends only when the reader or the set
    // of readers changes.
    for (auto& s : states) s.dwCurrentState = s.dwEventState & ~SCARD_STATE_CHANGED;
    // The device is stopped: its driver takes the reader's interface away.
    std::string instance = "USB\\VID_4E2B&PID_0300\\1";
    std::int32_t status = 0;
    // The device is asked whether it can stop before it is told to, and each step must succeed for
    // the next to make sense.
    ASSERT_EQ(platform::client::SendPnpAction(instance, platform::client::PnpAction::QueryStop, &status), ERROR_SUCCESS);
    ASSERT_EQ(platform::client::SendPnpAction(instance, platform::client::PnpAction::Stop, &status), ERROR_SUCCESS);
    ASSERT_EQ(SCardGetStatusChangeA(context, 20000, states, 2), SCARD_S_SUCCESS);
    // The wait may have ended at the first change it saw. The known states are still those from
    // before the stop, so this second call answers at once and reads both entries afresh.
    ASSERT_EQ(SCardGetStatusChangeA(context, 0, states, 2), SCARD_S_SUCCESS);
    EXPECT_TRUE(states[0].dwEventState & SCARD_STATE_UNKNOWN);
    LONG rc = 0;
    EXPECT_TRUE(Readers(context, nullptr, &rc).empty());
    EXPECT_EQ(rc, SCARD_E_NO_READERS_AVAILABLE);
    EXPECT_EQ(TestTransmit(card, kTestSelect), SCARD_E_READER_UNAVAILABLE);
    // The handle can be given up though its reader is gone, and the reset asked for is no reason
    // to fail.
    EXPECT_EQ(SCardDisconnect(card, SCARD_RESET_CARD), SCARD_S_SUCCESS);

    ASSERT_EQ(platform::client::SendPnpAction(instance, platform::client::PnpAction::Start, &status), ERROR_SUCCESS);
    // The set without the reader becomes the known state. Only this entry is waited on, so the
    // call ends when the reader is announced again.
    states[1].dwCurrentState = states[1].dwEventState & ~SCARD_STATE_CHANGED;
    ASSERT_EQ(SCardGetStatusChangeA(context, 20000, states + 1, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(Readers(context), std::vector<std::string>{reader_.name});
}

// At exit a thread's own objects go before what the program's statics and exit handlers still do: a
// library releasing its context from there works on a record of its own (under the sanitizer build
// the old thread record showed as a use after free).
SCARDCONTEXT g_lateContext = 0;
// Built before the handler is registered. What was set up last goes first at exit, so the string
// still exists when the handler reads it.
std::string g_lateReader;

// An exit handler: runs after the thread's own objects are gone, and ends the process before anything else.
void ListLateAndEnd() {
    SCARDCONTEXT context = g_lateContext;
    // The order matters: the list needs the context alive, and the validity check must come after
    // the release it confirms.
    const bool ok = Readers(context) == std::vector<std::string>{g_lateReader} &&
                    SCardReleaseContext(context) == SCARD_S_SUCCESS &&
                    SCardIsValidContext(context) == SCARD_E_INVALID_HANDLE;
    ::_exit(ok ? 0 : 1);
}

TEST_F(WinScardTest, ACallAfterTheThreadsOwnObjectsWentAtExitStillWorks) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        g_lateReader = reader_.name;
        // These calls come first so that the thread has already used the library, and whatever it
        // keeps for the thread exists to be destroyed at exit.
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &g_lateContext) != SCARD_S_SUCCESS ||
            Readers(g_lateContext) != std::vector<std::string>{g_lateReader})
            ::_exit(2);
        // std::exit destroys the calling thread's own objects before it runs the handlers, which
        // gives the order the test needs. The handler ends the process with 0 or 1, so a status of
        // 3 would mean that it never did, and 2 that the setup failed.
        std::atexit(ListLateAndEnd);
        std::exit(3);
    }
    const int status = testing_support::WaitForChild(child, "a late call at exit");
    // A crash in the late call would end the child by a signal, so this is checked before the exit
    // status is read.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
