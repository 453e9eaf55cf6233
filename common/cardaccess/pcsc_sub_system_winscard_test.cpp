// CPcScSubSystem and CPcScReader bound to the real smart-card library ("WinScard.dll" is
// libwinscard), against the resource manager of a fresh root with the test reader in it.
#include <gtest/gtest.h>

#include "common/cardaccess/pcsc_reader.h"
#include "common/cardaccess/pcsc_sub_system.h"
#include "common/data/mem_block.h"
#include "platform/base/error.h"
#include "testing/scard_fixture.h"

namespace {

class PcScWithWinScard : public testing_support::TempRootTest {};

TEST_F(PcScWithWinScard, NoReadersListsNothingAndTheContextIsMadeOnce) {
    CPcScSubSystem scard;
    std::vector<std::string> readers{"stale"};
    EXPECT_FALSE(scard.ListReaders(readers));
    EXPECT_EQ(scard.GetLastError(), SCARD_E_NO_READERS_AVAILABLE);
    EXPECT_TRUE(readers.empty());
    SCARDCONTEXT first = scard.GetContext();
    EXPECT_NE(first, 0u);
    EXPECT_FALSE(scard.ListReaders(readers));
    EXPECT_EQ(scard.GetContext(), first) << "the second list establishes no second context";
    std::vector<std::string> groups;
    ASSERT_TRUE(scard.ListReaderGroups(groups));
    EXPECT_EQ(groups, std::vector<std::string>{"SCard$DefaultReaders"});
    EXPECT_TRUE(scard.ReleaseContext());
    EXPECT_FALSE(scard.IsContextEstablished());
}

// The started event comes from the library and is waited on by the program: one handle table per
// process, shared by the program and the libraries it loads.
TEST_F(PcScWithWinScard, TheLibrarysStartedEventIsWaitedOnByTheProgram) {
    EXPECT_EQ(CPcScSubSystem::WaitForSmartCardService(0), 1);
}

class PcScReaderWithWinScard : public testing_support::ScardTest {};

TEST_F(PcScReaderWithWinScard, ConnectsReadsTheAtrControlsAndDisconnects) {
    CPcScSubSystem scard;
    std::vector<std::string> readers;
    ASSERT_TRUE(scard.ListReaders(readers));
    ASSERT_EQ(readers, std::vector<std::string>{reader_.name});
    auto before = testing_support::TestReaderCounts(reader_);
    {
        CPcScReader reader(&scard, readers[0]);
        EXPECT_TRUE(reader.IsCardPresent());
        ASSERT_TRUE(reader.Connect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
        EXPECT_EQ(reader.GetActiveProtocol(), SCARD_PROTOCOL_T1);
        CMemBlock atr;
        ASSERT_TRUE(reader.GetAtr(atr));
        EXPECT_EQ(std::vector<BYTE>(atr.GetBytes(), atr.GetBytes() + atr.GetLength()), testing_support::kTestAtr);
        const BYTE bytes[] = {1, 2, 3};
        CMemBlock input(bytes, sizeof bytes);
        CMemBlock output(16);
        output.SetLength(16);
        ASSERT_TRUE(reader.Control(IOCTL_KVSCARD_REVERSE, input, output));
        EXPECT_EQ(std::vector<BYTE>(output.GetBytes(), output.GetBytes() + output.GetLength()),
                  (std::vector<BYTE>{3, 2, 1}));
        // Connected when it goes: the destructor resets the card.
    }
    EXPECT_EQ(testing_support::TestReaderCounts(reader_).warmResets, before.warmResets + 1);

    CPcScReader reader(&scard, readers[0]);
    ASSERT_TRUE(reader.Connect(SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1));
    EXPECT_TRUE(reader.Disconnect(SCARD_LEAVE_CARD));
    EXPECT_FALSE(reader.Connect(SCARD_SHARE_SHARED, 0)) << "no protocol";
    ASSERT_TRUE(reader.Connect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1));
    SCARDHANDLE stale = reader.GetCardHandle();
    ASSERT_TRUE(reader.Disconnect(SCARD_LEAVE_CARD));
    // A handle the system no longer knows: the call fails, the handle is cleared all the same.
    EXPECT_EQ(SCardDisconnect(stale, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);

    ASSERT_EQ(testing_support::RemoveTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(reader.IsCardPresent());
    EXPECT_FALSE(reader.Connect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1));
    EXPECT_EQ(reader.GetLastError(), SCARD_W_REMOVED_CARD);
}

}  // namespace
