/*
 * Runs CPcScSubSystem and CPcScReader against a scripted smart-card library that logs the calls it
 * receives and can be told to fail. The fixture redirects the library name before a sub system
 * loads it, so calls end in fake_. Tests then compare the results with the log, where counts show
 * calls that were made once, or not at all. Reader tests share one sub system whose context is
 * established in SetUp.
 */
#include "common/cardaccess/pcsc_sub_system.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/cardaccess/pcsc_reader.h"
#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "testing/fake_winscard.h"
#include "testing/temp_root.h"

namespace {

using testing_support::FakeWinScard;

// Binds the scripted library in place of "WinScard.dll" while a test runs.
class PcScTest : public testing_support::TempRootTest {
protected:
    // The library name is static state of CPcScSubSystem, shared by the whole process.
    // SetLibraryName returns the name it replaces, and TearDown puts that back for later tests.
    void SetUp() override { previous_ = CPcScSubSystem::SetLibraryName("fakewinscard.dll"); }
    void TearDown() override { CPcScSubSystem::SetLibraryName(previous_); }

    // Counts log lines that begin with the text, so a shorter text counts more: "SCardDisconnect"
    // matches any disposition, "SCardDisconnect 1" only those starting with 1.
    long Count(const std::string& call) const {
        // One local log, so that begin and end belong to the same container.
        auto log = fake_.Log();
        return std::count_if(log.begin(), log.end(),
                             [&](const std::string& l) { return l.rfind(call, 0) == 0; });
    }

    FakeWinScard fake_;
    std::string previous_;
};

TEST_F(PcScTest, ListsReadersAndGivesTheMemoryBack) {
    CPcScSubSystem scard;
    // The old entry shows that a failed listing empties the caller's vector.
    std::vector<std::string> readers{"stale"};
    EXPECT_FALSE(scard.ListReaders(readers));
    EXPECT_EQ(scard.GetLastError(), SCARD_E_NO_READERS_AVAILABLE);
    EXPECT_TRUE(readers.empty());

    fake_.AddReader("VARNOX Kavira pinpad/vinta USB 1", SCARD_STATE_EMPTY);
    fake_.AddReader("Other Reader 0", SCARD_STATE_PRESENT);
    EXPECT_TRUE(scard.ListReaders(readers, "SCard$DefaultReaders"));
    EXPECT_EQ(readers, (std::vector<std::string>{"VARNOX Kavira pinpad/vinta USB 1", "Other Reader 0"}));
    EXPECT_EQ(scard.GetLastError(), SCARD_S_SUCCESS);
    // The library allocates the reader list, so zero outstanding means the sub system has freed
    // it.
    EXPECT_EQ(fake_.OutstandingMemory(), 0u);
    EXPECT_EQ(Count("SCardListReadersA SCard$DefaultReaders"), 1);
    // One context for both lists.
    EXPECT_EQ(Count("SCardEstablishContext 0"), 1);
    EXPECT_TRUE(scard.IsContextEstablished());

    fake_.AddGroup("SCard$DefaultReaders");
    fake_.AddGroup("Kavira");
    std::vector<std::string> groups;
    EXPECT_TRUE(scard.ListReaderGroups(groups));
    EXPECT_EQ(groups, (std::vector<std::string>{"SCard$DefaultReaders", "Kavira"}));
}

TEST_F(PcScTest, ErrorResultsBecomeTheLastError) {
    struct Case {
        const char* function;
        LONG result;
    } cases[] = {
        {"SCardEstablishContext", SCARD_E_NO_SERVICE},
        {"SCardListReadersA", SCARD_E_SERVICE_STOPPED},
        {"SCardListReadersA", SCARD_E_TIMEOUT},
    };
    // ListReaders establishes the context itself, so the first case fails before listing and the
    // other two in the list call. A reset fake and a new sub system keep a forced result or an
    // open context from reaching the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        fake_.Reset();
        // With a reader present, the failure can only come from the forced result, not from an
        // empty list.
        fake_.AddReader("R", SCARD_STATE_EMPTY);
        fake_.Force(c.function, c.result);
        CPcScSubSystem scard;
        std::vector<std::string> readers;
        EXPECT_FALSE(scard.ListReaders(readers));
        EXPECT_EQ(scard.GetLastError(), c.result);
        EXPECT_EQ(scard.GetLastErrorText(), CPcScSubSystem::FormatErrorText(c.result));
    }
}

TEST_F(PcScTest, ContextIsReleasedOnceByReleaseOrDestructor) {
    {
        CPcScSubSystem scard;
        ASSERT_TRUE(scard.EstablishContext());
        EXPECT_TRUE(scard.ReleaseContext());
        EXPECT_FALSE(scard.IsContextEstablished());
        EXPECT_EQ(scard.GetContext(), 0u);
        // Releasing without a context succeeds and makes no library call, and neither does the
        // destructor: the count below stays 1.
        EXPECT_TRUE(scard.ReleaseContext());
    }
    EXPECT_EQ(Count("SCardReleaseContext"), 1);
    {
        CPcScSubSystem scard;
        ASSERT_TRUE(scard.EstablishContext());
    }
    // The log runs on through the test, so the destructor's release brings the total to 2.
    EXPECT_EQ(Count("SCardReleaseContext"), 2);
}

TEST_F(PcScTest, MissingLibrary) {
    CPcScSubSystem::SetLibraryName("nosuchscard.dll");
    CPcScSubSystem scard;
    std::vector<std::string> readers;
    EXPECT_FALSE(scard.LoadWinScard());
    EXPECT_FALSE(scard.EstablishContext());
    EXPECT_FALSE(scard.ListReaders(readers));
    EXPECT_FALSE(scard.ListReaderGroups(readers));
    EXPECT_EQ(scard.GetLastError(), 0);  // left as it was
    // 3 means that the library could not be loaded. The other results appear in
    // WaitsForTheStartedEvent: 1 signalled, 0 not signalled or no event, 2 no started-event
    // functions.
    EXPECT_EQ(CPcScSubSystem::WaitForSmartCardService(0), 3);
}

TEST(PcScErrorText, SystemTextOrGermanFallback) {
    EXPECT_EQ(CPcScSubSystem::FormatErrorText(SCARD_W_REMOVED_CARD),
              "The smart card has been removed, so that further communication is not possible.");
    EXPECT_EQ(CPcScSubSystem::FormatErrorText(static_cast<LONG>(ERROR_ACCESS_DENIED)), "Access is denied.");
    // The text is single-byte, with FC for the umlaut. The escape ends there only because "g" is
    // no hex digit; a letter from a to f would be taken into it.
    EXPECT_EQ(CPcScSubSystem::FormatErrorText(0x12345678), "- Keine Fehlerbeschreibung verf\xFCgbar -");
}

TEST_F(PcScTest, WaitsForTheStartedEvent) {
    // The library hands out an event of this process.
    HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(started, nullptr);
    fake_.SetStartedEvent(reinterpret_cast<std::uintptr_t>(started));
    EXPECT_EQ(CPcScSubSystem::WaitForSmartCardService(20), 0);
    // The exact log shows that waiting establishes no context and that the event is released even
    // when the wait runs out.
    EXPECT_EQ(fake_.Log(), (std::vector<std::string>{"SCardAccessStartedEvent", "SCardReleaseStartedEvent"}));
    ASSERT_TRUE(SetEvent(started));
    EXPECT_EQ(CPcScSubSystem::WaitForSmartCardService(0), 1);
    CloseHandle(started);

    fake_.SetStartedEvent(0);  // no event at all
    EXPECT_EQ(CPcScSubSystem::WaitForSmartCardService(50), 0);

    // A library without the started-event functions: they stay null, the rest is bound.
    FakeWinScard old("fakewinscardold.dll");
    // TearDown still restores the right name, because previous_ was saved before this second
    // change.
    CPcScSubSystem::SetLibraryName("fakewinscardold.dll");
    CPcScSubSystem scard;
    ASSERT_TRUE(scard.LoadWinScard());
    EXPECT_EQ(scard.m_pfnAccessStartedEvent, nullptr);
    EXPECT_EQ(scard.m_pfnReleaseStartedEvent, nullptr);
    EXPECT_NE(scard.m_pfnEndTransaction, nullptr);
    EXPECT_EQ(scard.WaitForStartedEvent(0), 2);
    EXPECT_EQ(CPcScSubSystem::WaitForSmartCardService(0), 2);
}

// Adds a reader with a card, one without, and an established context.
class PcScReaderTest : public PcScTest {
protected:
    void SetUp() override {
        // Must come first: it redirects the library name, which EstablishContext needs when it
        // loads the library.
        PcScTest::SetUp();
        fake_.AddReader("Card Reader", SCARD_STATE_PRESENT, "3B 8F 80 01 80 4F");
        fake_.AddReader("Empty Reader", SCARD_STATE_EMPTY);
        ASSERT_TRUE(scard_.EstablishContext());
    }
    // Readers are built with its address, so it has to outlive them; as a fixture member it does.
    CPcScSubSystem scard_;
};

TEST_F(PcScReaderTest, ConnectsAndDisconnects) {
    CPcScReader reader(&scard_, "Card Reader");
    ASSERT_TRUE(reader.Connect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    EXPECT_NE(reader.GetCardHandle(), 0u);
    EXPECT_EQ(reader.GetActiveProtocol(), SCARD_PROTOCOL_T1);
    EXPECT_TRUE(reader.Disconnect(SCARD_LEAVE_CARD));
    EXPECT_EQ(reader.GetCardHandle(), 0u);

    // A handle the library no longer knows: FALSE, and the handle is cleared all the same.
    ASSERT_TRUE(reader.Connect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1));
    fake_.Force("SCardDisconnect", SCARD_E_INVALID_HANDLE);
    EXPECT_FALSE(reader.Disconnect(SCARD_LEAVE_CARD));
    EXPECT_EQ(reader.GetLastError(), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(reader.GetCardHandle(), 0u);

    CPcScReader unknown(&scard_, "No Such Reader");
    EXPECT_FALSE(unknown.Connect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1));
    EXPECT_EQ(unknown.GetLastError(), SCARD_E_UNKNOWN_READER);
    EXPECT_EQ(unknown.GetLastErrorText(), "The specified reader name is not recognized.");
}

TEST_F(PcScReaderTest, DestructorResetsTheCard) {
    {
        CPcScReader reader(&scard_);
        reader.SetName("Card Reader");
        ASSERT_TRUE(reader.Connect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1));
    }
    // 1 is SCARD_RESET_CARD, the disposition the destructor passes.
    EXPECT_EQ(Count("SCardDisconnect 1"), 1);
    { CPcScReader idle(&scard_, "Card Reader"); }
    // The idle reader never connected, so its destructor makes no call and the count stays at 1.
    EXPECT_EQ(Count("SCardDisconnect"), 1);
}

TEST_F(PcScReaderTest, ControlCutsTheOutputToWhatCameBack) {
    const DWORD code = SCARD_CTL_CODE(3400);
    // Device type 0x31 shifted left by 16, plus 3400 * 4 = 0x3520, gives 0x313520.
    EXPECT_EQ(code, 0x313520u);
    fake_.Control(code, "01 02", 0, "90 00 AA");
    CPcScReader reader(&scard_, "Empty Reader");
    // Direct mode needs no card, so connecting to the empty reader works.
    ASSERT_TRUE(reader.Connect(SCARD_SHARE_DIRECT, SCARD_PROTOCOL_UNDEFINED));
    CMemBlock input("01 02");
    CMemBlock output;
    // The length on entry is the room offered to the library, logged as "/100"; on return it is
    // the 3 bytes that came back.
    output.SetLength(100);
    EXPECT_TRUE(reader.Control(code, input, output));
    EXPECT_TRUE(output.EqualsHex("90 00 AA"));
    EXPECT_EQ(Count("SCardControl 0x313520 2 /100"), 1);

    output.SetLength(2);  // too small for the answer
    EXPECT_FALSE(reader.Control(code, input, output));
    EXPECT_EQ(reader.GetLastError(), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(output.GetLength(), 0u);

    // The failed call left the output empty, so it needs a length again.
    output.SetLength(10);
    EXPECT_FALSE(reader.Control(SCARD_CTL_CODE(1), input, output));
    EXPECT_EQ(reader.GetLastError(), SCARD_E_INVALID_VALUE);
}

TEST_F(PcScReaderTest, AtrAndCardPresence) {
    CPcScReader reader(&scard_, "Card Reader");
    ASSERT_TRUE(reader.Connect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1));
    CMemBlock atr;
    EXPECT_TRUE(reader.GetAtr(atr));
    EXPECT_TRUE(atr.EqualsHex("3B 8F 80 01 80 4F"));
    // 590595 is 0x90303, SCARD_ATTR_ATR_STRING, asked for with room for 64 bytes.
    EXPECT_EQ(Count("SCardGetAttrib 590595 /64"), 1);
    EXPECT_TRUE(reader.IsCardPresent());
    EXPECT_EQ(Count("SCardGetStatusChangeA 100 1 Card Reader:0"), 1);

    CPcScReader empty(&scard_, "Empty Reader");
    EXPECT_FALSE(empty.IsCardPresent());
    // An empty reader is a plain FALSE without an error. A failed status call also gives FALSE,
    // and only the last error tells the two apart, as the forced timeout below shows.
    EXPECT_EQ(empty.GetLastError(), 0);
    SCARD_READERSTATEA state;
    EXPECT_TRUE(empty.GetStatusChange(state));
    EXPECT_EQ(state.dwEventState & SCARD_STATE_EMPTY, SCARD_STATE_EMPTY);

    fake_.Force("SCardGetStatusChangeA", SCARD_E_TIMEOUT);
    EXPECT_FALSE(reader.IsCardPresent());
    EXPECT_EQ(reader.GetLastError(), SCARD_E_TIMEOUT);

    // Without a sub system there is no library to call, and GetAtr reports FALSE.
    CPcScReader orphan(nullptr, "Card Reader");
    EXPECT_FALSE(orphan.GetAtr(atr));
}

}  // namespace
