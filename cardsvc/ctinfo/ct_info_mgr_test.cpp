/*
 * Sends named control requests with XML texts to the executor `info_` and checks the result code,
 * the text it hands back, the registry values it stores and the calls that reach the readers. Most
 * tests go through Run, which builds the caller from a uid. The readers, the clock and the root
 * folder come from the ReaderTableTest fixture, and steps within one test build on each other's
 * registry values, reader state and journal. The rights tests compare three sources for the same
 * request names: docs/security.md, the control_rights table and the executor's own decision.
 */
#include "cardsvc/ctinfo/ct_info_mgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "common/cardaccess/control_rights.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/xml_file.h"
#include "common/system/registry_values.h"
#include "platform/base/console_user.h"
#include "platform/base/library.h"
#include "platform/base/root.h"
#include "testing/cardsvc/fake_ctapi_binding.h"
#include "testing/cardsvc/reader_table_fixture.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/fake_ctapi.h"

namespace {

using registry_values::Root;

constexpr const char* kKey = CReaderPortMgr::kProductKey;
// SetUp writes this uid to the console uid file, which makes it the user at the seat. kOtherUser
// stands in no file until one test lists it as privileged, and 0 is root's uid.
constexpr std::uint32_t kConsoleUser = 4711;
constexpr std::uint32_t kOtherUser = 4712;
constexpr std::uint32_t kAdmin = 0;

std::string Parameter(const std::string& children) { return "<PARAMETER>" + children + "</PARAMETER>"; }

// Process 1 lives as long as the system does, so a suspension asked for through this caller does
// not end with its program in the middle of a test. A test that needs a program that ends fills in
// the process id itself.
CtInfoCaller Caller(std::uint32_t uid) {
    CtInfoCaller caller;
    caller.m_nProcessId = 1;
    caller.m_nUserId = uid;
    return caller;
}

// The tag names of the children of the current element, in order.
std::vector<std::string> ChildNames(CXmlFile& doc) {
    std::vector<std::string> names;
    // Starts again before the first child, so the list is complete even when an earlier lookup on
    // the same document has moved the child position.
    doc.ResetChildPos();
    while (doc.FindChildElem()) names.push_back(doc.GetChildTagName());
    return names;
}

// A running thread manager with three readers: USB 1 (ReaderId 2) open and connected, USB 2 (3)
// closed and not connected, USB 3 (4) without a reader line behind it.
class CtInfoMgrTest : public ReaderTableTest {
protected:
    void SetUp() override {
        StartReaders({2, 3, 4});
        open_.record.m_nConnectionState = 2;
        // Plain files in the root, as a privileged user's tools would leave them.
        std::ofstream(root() / platform::kConsoleUidFile) << kConsoleUser << "\n";
        ::chmod((root() / platform::kConsoleUidFile).c_str(), 0644);
    }
    // Dispatch rewrites its text argument in place, so the request is taken by value and copied
    // out afterwards. That also lets a test pass the same string as request and as answer. The
    // caller defaults to root, which keeps rights out of the tests that are not about them.
    DWORD Run(const std::string& name, std::string text, std::string* answer = nullptr,
              std::uint32_t uid = kAdmin) {
        const DWORD result = info_.Dispatch(name, text, Caller(uid));
        if (answer != nullptr) *answer = text;
        return result;
    }
};

// One row per request that must end before any reader is addressed. In these rows 87 answers a
// missing or malformed element and 1814 a request that finds no reader to serve it. The 5 of the
// setter without PARAMETER does not come from the caller's rights, because Run asks as root here.
TEST_F(CtInfoMgrTest, RequestsWithoutReaderTrafficAnswerAsTheTableSays) {
    struct Case {
        const char* what;
        const char* name;
        std::string text;
        DWORD result;
        // The answer text; "=" keeps the request's text.
        std::string answer;
    };
    // Well-formed, but X is an element no row needs. A row that uses this body therefore tests a
    // request whose own element is absent.
    const std::string body = Parameter("<X>1</X>");
    const Case cases[] = {
        {"lower-case name matches nothing", "pt", body, 0, "="},
        {"unknown name", "NO_SUCH_REQUEST", body, 0, "="},
        {"presence test answers OK whatever the text", "PT", body, 0, "OK"},
        {"reset of the hubs does nothing", "RESET_USB_HUBS", body, 0, "="},
        {"setter without PARAMETER", "SET_PARAM_KEY_EVENT", "<OTHER/>", 5, "="},
        {"suspend without READER_TYPE", "CT_SUSPEND", body, 87, "="},
        {"suspend of a reader without thread", "CT_SUSPEND", "<READER_TYPE>40</READER_TYPE>", 1814, "="},
        {"resume of a reader without thread", "CT_RESUME", "<READER_TYPE>40</READER_TYPE>", 1814, "="},
        {"contrast setter without PARAMETER", "CT_SET_DISPLAY_CONTRAST", "", 87, "="},
        {"contrast reader without PARAMETER", "CT_GET_DISPLAY_CONTRAST", "", 87, "="},
        {"time-out for ReaderId -1 selects none", "SET_PARAM_DISPLAY_TIMEOUT",
         Parameter("<READER_TYPE>-1</READER_TYPE><DISPLAY_TIMEOUT>30</DISPLAY_TIMEOUT>"), 1814, "="},
        {"buzzer without PARAMETER", "SET_PARAM_READER_BUZZER", "", 87, "="},
        {"show-auth without PARAMETER", "CT_SHOW_AUTH", "", 87, "="},
        {"show-auth of a reader without a line", "CT_SHOW_AUTH", Parameter("<READER_TYPE>4</READER_TYPE>"), 1814, "="},
        {"show-auth of a closed reader", "CT_SHOW_AUTH", Parameter("<READER_TYPE>3</READER_TYPE>"), 1814, "="},
        {"calling-home interval without PARAMETER", "SET_PARAM_CH_RESTART", "", 87, "="},
        {"firmware update without PARAMETER", "FIRMWARE_UPDATE", "", 87, "="},
        {"language that is no code", "SET_PARAM_LANG_ID", Parameter("<LANG_ID>..\\..\\x</LANG_ID>"), 87, "="},
        {"language too long", "SET_PARAM_LANG_ID", Parameter("<LANG_ID>ABCDEFGHI</LANG_ID>"), 87, "="},
    };
    for (const Case& c : cases) {
        std::string answer;
        EXPECT_EQ(Run(c.name, c.text, &answer), c.result) << c.what;
        // PT is the one row with an answer of its own; in the others the text must come back
        // exactly as it was sent, on success and on failure alike.
        EXPECT_EQ(answer, c.answer == "=" ? c.text : c.answer) << c.what;
    }
    // Getting the default back proves that the two malformed language codes were turned down
    // before anything was written, not written and then corrected.
    EXPECT_EQ(registry_values::GetText(Root::Machine, kKey, "LangID", "none"), "none");
    // An empty journal covers all rows at once: none of them may have touched the open reader.
    EXPECT_EQ(open_.Journal(), std::vector<std::string>{});
}

// Each row names the registry value its request must set and the number expected there. An empty
// PARAMETER and the non-numeric text "abc" both end up as 0, so a missing or unreadable number
// switches the option off and is no error.
TEST_F(CtInfoMgrTest, SettersWriteWhatTheRequestCarries) {
    struct Case {
        const char* name;
        std::string text;
        const char* value;
        DWORD expected;
    };
    const Case cases[] = {
        {"SET_PARAM_KEY_EVENT", Parameter(""), "BeepOnSecurePin", 0},
        {"SET_PARAM_DIM_DESKTOP", Parameter("<DIM_DESKTOP>abc</DIM_DESKTOP>"), "DimDesktop", 0},
        {"SET_PARAM_OPT_BLIND", Parameter("<OPT_BLIND>1</OPT_BLIND>"), "SupportBlind", 1},
        {"SET_PARAM_OPT_MAP_ATR", Parameter("<OPT_MAP_ATR>0</OPT_MAP_ATR>"), "MapAtr", 0},
        {"SET_PARAM_OPT_TCOS", Parameter("<OPT_TCOS>1</OPT_TCOS>"), "Tcos", 1},
        {"SET_PARAM_OPT_FRIENDLY_READER_NAMES", Parameter("<OPT_FRIENDLY_READER_NAMES>0</OPT_FRIENDLY_READER_NAMES>"),
         "FriendlyReaderNames", 0},
        {"SET_PARAM_OPT_CTX_READER_NAMES", Parameter("<OPT_CTX_READER_NAMES>1</OPT_CTX_READER_NAMES>"),
         "CtxReaderNames", 1},
    };
    for (const Case& c : cases) {
        // The 77 is a value no row expects, so a setter that writes nothing is noticed even where
        // 0 is expected. The default 99 in the read below likewise tells a deleted value from a
        // stored 0.
        registry_values::WriteDword(Root::Machine, kKey, c.value, 77);
        EXPECT_EQ(Run(c.name, c.text), 0u) << c.name;
        EXPECT_EQ(registry_values::GetDword(Root::Machine, kKey, c.value, 99), c.expected) << c.name;
    }
    // The reader names changed: the open reader is reopened, the others are skipped.
    EXPECT_EQ(open_.Journal(), std::vector<std::string>{"Reopen"});
    // The closed reader must not be opened by a change of names.
    EXPECT_EQ(closed_.Journal(), std::vector<std::string>{});

    EXPECT_EQ(Run("SET_PARAM_LANG_ID", Parameter("<LANG_ID>EN</LANG_ID>")), 0u);
    EXPECT_EQ(registry_values::GetText(Root::Machine, kKey, "LangID", ""), "EN");
}

// SUPPORT_PCSC drives two values: 0 stores SupportPcSc 0 together with LockMode 3, and 1 brings
// LockMode back to 1. The default 9 in the reads stands for a value that was never written.
TEST_F(CtInfoMgrTest, SupportPcScZeroLocksAndReopensTheReaders) {
    EXPECT_EQ(Run("SET_PARAM_OPT_SUPPORT_PCSC", Parameter("<SUPPORT_PCSC>0</SUPPORT_PCSC>")), 0u);
    EXPECT_EQ(registry_values::GetDword(Root::Machine, kKey, "SupportPcSc", 9), 0u);
    EXPECT_EQ(registry_values::GetDword(Root::Machine, kKey, "LockMode", 9), 3u);
    EXPECT_TRUE(open_.Has("Reopen"));
    // Set while LockMode is set: nothing is refused.
    EXPECT_EQ(Run("SET_PARAM_OPT_SUPPORT_PCSC", Parameter("<SUPPORT_PCSC>1</SUPPORT_PCSC>")), 0u);
    EXPECT_EQ(registry_values::GetDword(Root::Machine, kKey, "LockMode", 9), 1u);
}

// The rule of each request as docs/security.md writes it down: its table's rows "| `NAME` | who |".
std::map<std::string, control_rights::Reach> DocumentedReaches() {
    using control_rights::Reach;
    // The wording in the document is part of the contract: a cell must match one of these phrases
    // exactly, apart from blanks around it.
    const std::map<std::string, Reach> whos = {{"every local user", Reach::Reading},
                                               {"the console user and privileged users", Reach::Seat},
                                               {"privileged users only", Reach::Machine}};
    std::map<std::string, Reach> reaches;
    // If the document cannot be opened, the loop reads nothing and the map stays empty. The size
    // check in the calling test then fails, so a missing document does not pass unnoticed.
    std::ifstream in(KAVIRA_SECURITY_DOC);
    for (std::string line; std::getline(in, line);) {
        // Keeps only lines that begin with the three characters of a table row with a quoted name;
        // the name therefore starts at index 3.
        if (line.rfind("| `", 0) != 0) continue;
        const auto close = line.find('`', 3);
        const auto bar = line.find('|', close);
        const auto end = line.find('|', bar + 1);
        // For "| `PT` | every local user |" close is 5, bar is 7 and end is 26, so the cell is the
        // 18 characters after the bar and the name is the 2 characters from index 3. A row that
        // lacks one of the three marks is skipped.
        if (close == std::string::npos || bar == std::string::npos || end == std::string::npos) continue;
        std::string who = line.substr(bar + 1, end - bar - 1);
        who = who.substr(who.find_first_not_of(' '));
        who = who.substr(0, who.find_last_not_of(' ') + 1);
        const std::string name = line.substr(3, close - 3);
        // An unknown phrase fails the test but does not stop the reading, so one run reports every
        // bad row. Its name stays out of the map.
        EXPECT_TRUE(whos.count(who)) << line;
        EXPECT_FALSE(reaches.count(name)) << "written twice: " << name;
        if (whos.count(who)) reaches[name] = whos.at(who);
    }
    return reaches;
}

// One rule for every request: reading is every local user's; the reader at the user's own seat the
// console user and administrators may change; the machine for every user administrators alone.
// Every request the service dispatches has its rule written down, in the rights table and in
// docs/security.md alike; a name the table does not list is served to administrators alone.
TEST_F(CtInfoMgrTest, EachRequestIsServedToTheUsersItsReachAllows) {
    using control_rights::Reach;
    const std::map<std::string, Reach> reaches = DocumentedReaches();
    // The equal count catches a documented name that the service does not dispatch; the lookup
    // inside the loop catches the opposite case. This has to be an ASSERT, since the comparisons
    // below mean nothing with an incomplete map.
    ASSERT_EQ(reaches.size(), static_cast<std::size_t>(CCtInfoMgr::kRequestCount))
        << "docs/security.md names exactly the requests the service dispatches";
    for (int i = 0; i < CCtInfoMgr::kRequestCount; ++i) {
        const std::string name = CCtInfoMgr::RequestName(i);
        ASSERT_TRUE(reaches.count(name)) << "docs/security.md does not name " << name;
        const Reach reach = reaches.at(name);
        // WrittenReachOfRequest tells whether the table has an entry at all, while ReachOfRequest
        // gives a reach directly. Both are checked, so that a listed request cannot get its rule
        // merely from the fallback for unlisted names.
        EXPECT_EQ(control_rights::WrittenReachOfRequest(name), std::optional<Reach>(reach)) << name;
        EXPECT_EQ(control_rights::ReachOfRequest(name), reach) << name;
        // IsChangingRequest must agree with the reach: a request counts as changing exactly when
        // its reach is not Reading. The test of refused requests relies on this to pick its names.
        EXPECT_EQ(IsChangingRequest(name) != FALSE, reach != Reach::Reading) << name;
        // The whole matrix for one request: root and in-process callers get everything, the
        // console user everything but Machine, and another user Reading alone.
        EXPECT_TRUE(MayMakeRequest(name, Caller(kAdmin))) << name;
        EXPECT_EQ(MayMakeRequest(name, Caller(kConsoleUser)) != FALSE, reach != Reach::Machine) << name;
        EXPECT_EQ(MayMakeRequest(name, Caller(kOtherUser)) != FALSE, reach == Reach::Reading) << name;
        EXPECT_TRUE(MayMakeRequest(name, CtInfoCaller::InProcess())) << name;
    }
    // A name the table does not list, reading or changing by its look, is an administrator's alone.
    for (const char* name : {"GET_SOMETHING_NEW", "SET_PARAM_NEW", "RESET_ALL", "pt"}) {
        // No entry must show as nullopt and not as some default reach, so that a request added
        // without a rule can be told apart from one deliberately kept for administrators.
        EXPECT_EQ(control_rights::WrittenReachOfRequest(name), std::nullopt) << name;
        EXPECT_FALSE(MayMakeRequest(name, Caller(kConsoleUser))) << name;
        EXPECT_FALSE(MayMakeRequest(name, Caller(kOtherUser))) << name;
        EXPECT_TRUE(MayMakeRequest(name, Caller(kAdmin))) << name;
    }
    // The hubs' reset, which does nothing, is still the machine's: a user who may not hears so.
    std::string answer = "<x/>";
    EXPECT_EQ(Run("RESET_USB_HUBS", answer, &answer, kOtherUser), 5u);
    EXPECT_EQ(Run("RESET_USB_HUBS", answer, &answer, kConsoleUser), 5u);
    EXPECT_EQ(Run("RESET_USB_HUBS", answer, &answer, kAdmin), 0u);
    // A uid that privileged_uids lists counts as root does.
    std::ofstream(root() / "privileged_uids") << kOtherUser << "\n";
    ::chmod((root() / "privileged_uids").c_str(), 0644);
    // The same uid was refused in the loop above, so the list takes effect as soon as the file is
    // there, without a new executor. The console user gains nothing from it.
    EXPECT_TRUE(MayMakeRequest("SET_PARAM_LANG_ID", Caller(kOtherUser)));
    EXPECT_FALSE(MayMakeRequest("SET_PARAM_LANG_ID", Caller(kConsoleUser)));
}

TEST_F(CtInfoMgrTest, ARefusedRequestChangesNothingAndItsCallerHearsAccessDenied) {
    const std::string dim = Parameter("<DIM_DESKTOP>0</DIM_DESKTOP>");
    const std::string english = Parameter("<LANG_ID>EN</LANG_ID>");
    // The stored values are the opposite of what the requests carry (1 against 0, DE against EN),
    // so a write that slips through a refusal shows up.
    registry_values::WriteDword(Root::Machine, kKey, "DimDesktop", 1);
    registry_values::WriteText(Root::Machine, kKey, "LangID", "DE");
    // Another local user: every changing request is refused and changes nothing.
    for (int i = 0; i < CCtInfoMgr::kRequestCount; ++i) {
        const std::string name = CCtInfoMgr::RequestName(i);
        if (!IsChangingRequest(name)) continue;
        std::string answer;
        // Every changing request gets the same dimming text, whether or not it fits. The answer
        // must still be 5 with the text untouched, so the rights decide before the content does.
        EXPECT_EQ(Run(name, dim, &answer, kOtherUser), 5u) << name;
        EXPECT_EQ(answer, dim) << name;
    }
    EXPECT_EQ(registry_values::GetDword(Root::Machine, kKey, "DimDesktop", 9), 1u);
    EXPECT_FALSE(open_.Has("Reopen"));
    // Reads stay open to every local caller.
    std::string answer;
    EXPECT_EQ(Run("GET_SYS_CONFIG", "", &answer, kOtherUser), 0u);
    EXPECT_NE(answer.find("<DIM_DESKTOP>1</DIM_DESKTOP>"), std::string::npos);
    EXPECT_EQ(Run("PT", "", nullptr, kOtherUser), 0u);
    // The console user changes the seat's dimming, but not the machine's language, reader names,
    // Plug-and-Play policy or a reader's suspension.
    EXPECT_EQ(Run("SET_PARAM_DIM_DESKTOP", dim, nullptr, kConsoleUser), 0u);
    EXPECT_EQ(registry_values::GetDword(Root::Machine, kKey, "DimDesktop", 9), 0u);
    // The text carries a language only, which suits just the first of these names; the refusal
    // must come first for the other two as well.
    for (const char* name : {"SET_PARAM_LANG_ID", "SET_PARAM_OPT_CTX_READER_NAMES", "ENABLE_SC_PNP"})
        EXPECT_EQ(Run(name, english, nullptr, kConsoleUser), 5u) << name;
    EXPECT_EQ(Run("CT_SUSPEND", "<READER_TYPE>2</READER_TYPE>", nullptr, kConsoleUser), 5u);
    EXPECT_FALSE(Context(2).m_bSuspended);
    EXPECT_EQ(registry_values::GetText(Root::Machine, kKey, "LangID", ""), "DE");
    // The default 9 comes back, so the refused ENABLE_SC_PNP has not created the policy value.
    EXPECT_EQ(registry_values::GetDword(Root::Machine, "SOFTWARE\\Policies\\Microsoft\\Windows\\ScPnP", "EnableScPnP", 9),
              9u);
    // An administrator (root) changes both.
    EXPECT_EQ(Run("SET_PARAM_DIM_DESKTOP", Parameter("<DIM_DESKTOP>1</DIM_DESKTOP>"), nullptr, kAdmin), 0u);
    EXPECT_EQ(registry_values::GetDword(Root::Machine, kKey, "DimDesktop", 9), 1u);
    EXPECT_EQ(Run("SET_PARAM_LANG_ID", english, nullptr, kAdmin), 0u);
    EXPECT_EQ(registry_values::GetText(Root::Machine, kKey, "LangID", ""), "EN");
}

TEST_F(CtInfoMgrTest, SuspendWaitsForTheReaderToCloseAndResumeClearsTheMark) {
    EXPECT_EQ(Run("CT_SUSPEND", "<READER_TYPE>2</READER_TYPE>"), 0u);
    EXPECT_TRUE(Context(2).m_bSuspended);
    // The suspension asks the reader to reopen, and in its default setting the scripted reader
    // closes on that, which ends the wait with 0.
    EXPECT_TRUE(open_.Has("Reopen"));
    EXPECT_EQ(Run("CT_RESUME", "<READER_TYPE>2</READER_TYPE>"), 0u);
    EXPECT_FALSE(Context(2).m_bSuspended);

    // A reader that never closes: 258 after 500 tests 10 ms apart, and it stays marked.
    open_.open = true;
    // The first suspension has closed the reader, so it is opened again above; with this switch
    // off the next reopen leaves it open and the wait has to run to its bound.
    open_.closesOnReopen = false;
    const auto before = clock_.SteadyMs();
    EXPECT_EQ(Run("CT_SUSPEND", "<READER_TYPE>2</READER_TYPE>"), 258u);
    EXPECT_EQ(clock_.SteadyMs() - before, 5000u);
    EXPECT_TRUE(Context(2).m_bSuspended);
    // A reader with no line behind it has no CT-API open.
    EXPECT_EQ(Run("CT_SUSPEND", "<READER_TYPE>4</READER_TYPE>"), 0u);
}

// Through the reader line's own access, on a binding opened with the scripted CT-API library: the
// suspension is answered when the binding closes (the CT-API manager's give-up, here another
// thread), with the test clock held so that nothing but the close can end the wait; a binding that
// never closes is answered 258 once the bound has passed on the clock.
TEST_F(CtInfoMgrTest, SuspendIsAnsweredWhenTheReadersBindingCloses) {
    testing_support::FakeCtapi library;
    ASSERT_TRUE(library.IsLoaded());
    // Reader 4 is the one for which the fixture has no scripted line, so the request reaches the
    // binding by the route it takes in the running service.
    CPcScReaderContext& context = Context(4);
    CPcScCtApiDll binding;
    BindFakeCtApi(context, binding);
    ASSERT_TRUE(binding.Open());

    clock_.HoldTime(true);
    const auto before = clock_.SteadyMs();
    // The thread closes the binding only once the mark is set. Closing earlier would leave the
    // suspension nothing to wait for, and the test would pass without having tested the wait. The
    // main thread is inside Dispatch meanwhile.
    std::thread manager([&] {
        testing_support::Eventually([&] { return context.m_bSuspended.load() != FALSE; });
        binding.Close();
    });
    EXPECT_EQ(Run("CT_SUSPEND", "<READER_TYPE>4</READER_TYPE>"), 0u);
    manager.join();
    // The held clock has not moved, so the answer came from the close and not from the bound.
    EXPECT_EQ(clock_.SteadyMs(), before);
    EXPECT_FALSE(binding.IsOpen());
    EXPECT_EQ(Run("CT_RESUME", "<READER_TYPE>4</READER_TYPE>"), 0u);

    // The clock must run again for the second half, because there nothing closes the binding and
    // only passing time can end the wait.
    clock_.HoldTime(false);
    ASSERT_TRUE(binding.Open());
    const auto start = clock_.SteadyMs();
    EXPECT_EQ(Run("CT_SUSPEND", "<READER_TYPE>4</READER_TYPE>"), 258u);
    EXPECT_EQ(clock_.SteadyMs() - start, CCtInfoMgr::kSuspendWaitMs);
    EXPECT_TRUE(context.m_bSuspended);
    binding.Close();
    // The context belongs to the fixture and outlives the local binding, so the pointer is dropped
    // before the binding goes out of scope.
    context.m_pCtApi = nullptr;
}

// A reader suspended by a program that ends without CT_RESUME (an updater killed in the middle) is
// taken back; while the program lives it stays suspended, and a suspension made inside the service's
// own process has no program to end with.
TEST_F(CtInfoMgrTest, ASuspensionEndsWithTheProgramThatAskedForIt) {
    // The child sleeps far longer than the test needs, so it ends through Kill and not by itself.
    testing_support::ChildProcess updater("/bin/sleep", {"60"});
    ASSERT_TRUE(updater.Started());
    CtInfoCaller caller = Caller(kAdmin);
    caller.m_nProcessId = updater.Pid();
    std::string text = "<READER_TYPE>2</READER_TYPE>";
    // Calls Dispatch directly because Run would put process 1 in the caller, and the suspension
    // would then be tied to the wrong program.
    ASSERT_EQ(info_.Dispatch("CT_SUSPEND", text, caller), 0u);
    EXPECT_FALSE(Context(2).LiftOrphanedSuspension());
    EXPECT_TRUE(Context(2).m_bSuspended);
    updater.Kill();
    // The end of a killed process may take a moment to show, so the call is repeated until it
    // reports that it lifted the suspension.
    EXPECT_TRUE(testing_support::Eventually([&] { return Context(2).LiftOrphanedSuspension() != FALSE; }));
    EXPECT_FALSE(Context(2).m_bSuspended);

    // The process id is still that of the killed updater. Only this flag keeps the new suspension
    // from being taken back at once as an orphan.
    caller.m_bInProcess = true;
    text = "<READER_TYPE>2</READER_TYPE>";
    ASSERT_EQ(info_.Dispatch("CT_SUSPEND", text, caller), 0u);
    EXPECT_FALSE(Context(2).LiftOrphanedSuspension());
    EXPECT_TRUE(Context(2).m_bSuspended);
}

TEST_F(CtInfoMgrTest, DisplayTimeoutBuzzerAndShowAuthReachTheOpenReader) {
    EXPECT_EQ(Run("SET_PARAM_DISPLAY_TIMEOUT", Parameter("<READER_TYPE>51</READER_TYPE><DISPLAY_TIMEOUT>30</DISPLAY_TIMEOUT>")),
              0u);
    EXPECT_EQ(Run("SET_PARAM_READER_BUZZER", Parameter("<READER_TYPE>2</READER_TYPE><BUZZER>261</BUZZER>")), 0u);
    // From here on the scripted reader reports failure for an escape command. The next request
    // still sends its command, as the journal below shows, but answers 1814.
    open_.escapeResult = 1;
    EXPECT_EQ(Run("SET_PARAM_READER_BUZZER", Parameter("<READER_TYPE>51</READER_TYPE><BUZZER>0</BUZZER>")), 1814u);
    EXPECT_EQ(Run("CT_SHOW_AUTH", Parameter("<READER_TYPE>2</READER_TYPE>")), 0u);
    // The show-auth data is sent from a thread of its own after the request has been answered.
    // Without this join the journal could be read before the last entry is in it.
    info_.JoinShowAuthThreads();
    // The buzzer number is sent as its low byte: 261 is 256 + 5 and goes out as 05. The first and
    // third requests name reader type 51 and the second names 2, yet all of them arrive at the
    // open reader.
    EXPECT_EQ(open_.Journal(), (std::vector<std::string>{"Timeout 30", "Escape 31307C 01 00 00 01 31 00 05",
                                                         "Escape 31307C 01 00 00 01 31 00 00",
                                                         "Data 01 02 FF 80 03 00 00"}));
    EXPECT_EQ(closed_.Journal(), std::vector<std::string>{});
}

TEST_F(CtInfoMgrTest, DisplayLevelsAreStoredAndSentToTheReadersOfTheirTag) {
    // An empty HW_STR reaches the open reader, which the one journal entry shows. The tag KB below
    // matches no open reader, so that request answers 1814 and the journal does not grow.
    EXPECT_EQ(Run("CT_SET_DISPLAY_CONTRAST", Parameter("<HW_STR></HW_STR><DISPLAY_CONTRAST>5</DISPLAY_CONTRAST>")), 0u);
    EXPECT_EQ(open_.Journal().size(), 1u);
    EXPECT_EQ(Run("CT_SET_DISPLAY_BACKLIGHT", Parameter("<HW_STR>KB</HW_STR><DISPLAY_BACKLIGHT>2</DISPLAY_BACKLIGHT>")),
              1814u);
    EXPECT_EQ(open_.Journal().size(), 1u);
    std::string answer;
    EXPECT_EQ(Run("CT_GET_DISPLAY_BACKLIGHT", Parameter("<HW_STR>KB</HW_STR>"), &answer), 0u);
    CXmlFile doc(answer);
    ASSERT_TRUE(doc.FindElem("SYS_CONFIG"));
    EXPECT_EQ(doc.GetAttrib("HW_STR"), "KB");
    EXPECT_EQ(ChildNames(doc), std::vector<std::string>{"DISPLAY_BACKLIGHT"});
    // Compared with what CReaderPortMgr returns for the same tag, so the answer and the stored
    // level cannot drift apart.
    EXPECT_EQ(doc.GetChildInt("DISPLAY_BACKLIGHT"), CReaderPortMgr::GetDisplayBacklight("KB"));
    // No open reader: the level is still stored.
    open_.open = false;
    EXPECT_EQ(Run("CT_SET_DISPLAY_CONTRAST", Parameter("<HW_STR>TRX</HW_STR><DISPLAY_CONTRAST>4</DISPLAY_CONTRAST>")),
              1814u);
    // The 1814 tells only that no reader received the level. The value is kept regardless, so a
    // caller must not read that code as "nothing changed".
    EXPECT_EQ(CReaderPortMgr::GetDisplayContrast("TRX"), 4);
}

// The request itself succeeds with 0 although the program is turned down; the caller learns of
// that only from PROCESS_EXIT_CODE in the answer.
TEST_F(CtInfoMgrTest, FirmwareUpdateOfAProgramNotSignedLikeTheServiceAnswersItsExitCode) {
    std::string answer;
    EXPECT_EQ(Run("FIRMWARE_UPDATE", Parameter("<EXE>C:\\nowhere\\x.exe</EXE><PARAM>/FIRMUPDATE \"a\"</PARAM>"), &answer),
              0u);
    CXmlFile doc(answer);
    ASSERT_TRUE(doc.FindElem("FIRMWARE_UPDATE"));
    EXPECT_EQ(doc.GetChildInt("PROCESS_EXIT_CODE"), 10955);
}

TEST_F(CtInfoMgrTest, HooksReceiveTheIntervalAndTheSerialChannelRestart) {
    std::vector<std::string> calls;
    CCtInfoMgr::Hooks hooks;
    hooks.setCallingHomeInterval = [&](DWORD s) { calls.push_back("interval " + std::to_string(s)); };
    hooks.startVirtualSerialPort = [&](DWORD ms) { calls.push_back("start " + std::to_string(ms)); };
    hooks.stopVirtualSerialPort = [&] { calls.push_back("stop"); };
    info_.SetHooks(hooks);
    EXPECT_EQ(Run("SET_PARAM_CH_RESTART", Parameter("<CH_RESTART>3600</CH_RESTART>")), 0u);
    EXPECT_EQ(Run("VIRT_SER_PORT_RESTART", ""), 0u);
    EXPECT_EQ(Run("VIRT_SER_PORT_CLOSE", ""), 0u);
    // A restart is a stop followed by a start that is given 5000 ms, in that order; a close is the
    // stop alone.
    EXPECT_EQ(calls, (std::vector<std::string>{"interval 3600", "stop", "start 5000", "stop"}));

    // The PIN test: shown, the answer is the request's text; not shown, the answer says why.
    CCtInfoMgr::PromptNotShown why;
    // The hook captures `why` by reference, so the assignment further down changes what it reports
    // without setting the hooks again. A default PromptNotShown means the dialog was shown.
    hooks.showPinTestDialog = [&](CDebugOutput*) { return why; };
    info_.SetHooks(hooks);
    std::string answer;
    EXPECT_EQ(Run("SHOW_PV_TEST_DLG", "", &answer), 0u);
    EXPECT_EQ(answer, "");
    why = {"NO_CONSOLE_USER", "nobody is logged in at the screen"};
    // A dialog that could not be shown is still no failed request: the result stays 0 and only the
    // answer text tells the difference.
    EXPECT_EQ(Run("SHOW_PV_TEST_DLG", "", &answer), 0u);
    CXmlFile doc(answer);
    ASSERT_TRUE(doc.FindElem("SHOW_PV_TEST_DLG")) << answer;
    EXPECT_EQ(doc.GetChildText("NOT_SHOWN"), why.reason);
    EXPECT_EQ(doc.GetChildText("NOT_SHOWN_KIND"), why.kind);
}

TEST_F(CtInfoMgrTest, SmartCardPnpPolicyRunsThePolicyToolWithOneArgumentPerWord) {
    // An emulated Windows XP has no such policy: nothing is run or written.
    registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion1", 5);
    registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion2", 1);
    const std::string request = Parameter("<WIN_ENABLE_PNP>0</WIN_ENABLE_PNP>");
    EXPECT_EQ(Run("ENABLE_SC_PNP", request), 0u);
    EXPECT_EQ(registry_values::GetDword(Root::Machine, "SOFTWARE\\Policies\\Microsoft\\Windows\\ScPnP", "EnableScPnP", 9),
              9u);

    // Windows 10, with the suite in a folder whose name holds a blank and a quote.
    registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion1", 10);
    registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion2", 0);
    const std::string installDir = "C:\\Program Files\\Kavira \"x\"";
    registry_values::WriteText(Root::Machine, kKey, "InstallDir", installDir);
    // Without a tool in the install folder the request answers 0; once the tool exists, the same
    // request answers 1.
    EXPECT_EQ(Run("ENABLE_SC_PNP", request), 0u) << "no policy tool installed";
    const auto folder = *platform::MapWindowsPath(installDir);
    const auto system = *platform::MapWindowsPath("C:\\Windows\\System32");
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(system);
    const auto args = root() / "gps.args";
    const auto updated = root() / "gpupdate.ran";
    auto script = [](const std::filesystem::path& file, const std::string& body) {
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    };
    // The script writes one argument per line to a temporary file and then renames it. The polling
    // loop below waits for the final name, so it cannot find a half-written list.
    script(folder / "gps.dat", "for a in \"$@\"; do echo \"$a\"; done > '" + args.string() + ".tmp' && mv '" +
                                   args.string() + ".tmp' '" + args.string() + "'");
    script(system / "gpupdate", "touch '" + updated.string() + "'");
    EXPECT_EQ(Run("ENABLE_SC_PNP", Parameter("<WIN_ENABLE_PNP>0</WIN_ENABLE_PNP>")), 1u);
    EXPECT_EQ(registry_values::GetDword(Root::Machine, "SOFTWARE\\Policies\\Microsoft\\Windows\\ScPnP", "EnableScPnP", 9),
              0u);
    // The request can return before the two scripts are done, so the test polls for their files.
    // The bound is real time, since the scripts do not follow the test clock.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!std::filesystem::exists(args) || !std::filesystem::exists(updated)) && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ifstream in(args);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // An argument split at a blank would appear here as an extra line. WIN_ENABLE_PNP 0 arrives as
    // eight hexadecimal digits in the /DATA argument.
    EXPECT_EQ(lines, (std::vector<std::string>{"C:\\Windows\\System32\\GroupPolicy\\Machine\\Registry.pol",
                                               "/KEY:SOFTWARE\\Policies\\Microsoft\\Windows\\ScPnP",
                                               "/VALUE:EnableScPnP", "/TYPE:REG_DWORD", "/DATA:D0x00000000", "/SET"}));
    EXPECT_TRUE(std::filesystem::exists(updated));
}

}  // namespace
