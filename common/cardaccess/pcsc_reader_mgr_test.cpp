// The control-request client against the scripted CT-API library: requests as the library
// receives them, answers read into the reader table, failures, status files and registry writes.
#include "common/cardaccess/pcsc_reader_mgr.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/cardaccess/mod_store_version_info.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/exception_ext.h"
#include "common/data/file_access.h"
#include "common/data/xml_file.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "testing/fake_clock.h"
#include "testing/fake_ctapi.h"
#include "testing/temp_root.h"

namespace {

using testing_support::FakeCtapi;

// The answers and expected bodies below start with this declaration, because the tests compare
// whole texts.
const std::string kDecl = CXmlFile::kDeclaration;

// A request body as the client writes it: PARAMETER with one child per argument.
std::string Param(const std::string& children) {
    return kDecl + "<PARAMETER>\r\n" + children + "</PARAMETER>\r\n";
}
// The value goes in unescaped, so a caller must pass markup characters already escaped, as the
// LANG_ID case does. The line end is part of the text the client is expected to send.
std::string Child(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">\r\n";
}

// Lists readers by ID attribute alone, without children. Setup needs no more than that to send its
// request for each id.
std::string ListAnswer(const std::string& pnp, std::initializer_list<int> ids) {
    std::string text = kDecl + "<CONNECTED_READERS PNP=\"" + pnp + "\" TC=\"4\" SID=\"\">";
    for (int id : ids) text += "<READER ID=\"" + std::to_string(id) + "\"/>";
    return text + "</CONNECTED_READERS>";
}

// Takes finished READER elements as one string, so a single answer can hold several readers, or
// none.
std::string ReaderAnswer(const std::string& pnp, const std::string& readers) {
    return kDecl + "<CONNECTED_READERS PNP=\"" + pnp + "\" TC=\"4\" SID=\"\">" + readers +
           "</CONNECTED_READERS>";
}

// A READER element with the identity every reader has, and further children.
std::string Reader(int id, int modelClass, int connected, const std::string& more = "") {
    // The id appears both as attribute and as READER_TYPE child. CONNECTED is the value Setup
    // tests against its mask, so a test picks it to have the reader kept or skipped.
    return "<READER ID=\"" + std::to_string(id) + "\">" + Child("READER_TYPE", std::to_string(id)) +
           Child("READER_PT_ID", std::to_string(modelClass)) + Child("CONNECTED", std::to_string(connected)) +
           more + "</READER>";
}

// The id is decimal text and may be negative, while the name is a row of hex bytes. MODULE ID is 0
// for each module, so tests tell modules apart by MOD_ID or by position.
std::string TrxModule(const std::string& id, const std::string& nameHex, const std::string& more = "") {
    return "<MODULE ID=\"0\">" + Child("MOD_OBJ_SIZE", "84") + Child("MOD_NAME", nameHex) +
           Child("MOD_ID", id) + more + "</MODULE>";
}

// Counts every CT_info call in the log, whatever its request name. A test that expects an exact
// number therefore also notices unwanted requests of another kind.
size_t Requests(const FakeCtapi& fake) {
    std::string log = fake.LogText();
    size_t count = 0;
    for (size_t at = log.find("CT_info "); at != std::string::npos; at = log.find("CT_info ", at + 1))
        ++count;
    return count;
}

// The same text that Setup sends for one reader, used to compare the log exactly.
std::string ReaderRequest(int id) { return Param(Child("READER_TYPE", std::to_string(id))); }

// Points the manager at the scripted library for each test. The scripts and the log live in fake_,
// and Serve and ServeOne fill it with a complete list and reader conversation.
class PcScReaderMgrTest : public testing_support::TempRootTest {
protected:
    // The library name is static state of the manager, so the former name is kept here and put
    // back in TearDown. Otherwise a test that sets another name would affect those after it.
    void SetUp() override { previous_ = CPcScReaderMgr::SetLibraryName("fakectapi.dll"); }
    void TearDown() override { CPcScReaderMgr::SetLibraryName(previous_); }

    // The service lists the readers and answers each reader's request with its own answer.
    void Serve(const std::string& pnp, const std::vector<std::pair<int, std::string>>& readers) {
        std::string list = kDecl + "<CONNECTED_READERS PNP=\"" + pnp + "\" TC=\"4\" SID=\"\">";
        for (const auto& [id, answer] : readers) {
            list += "<READER ID=\"" + std::to_string(id) + "\"/>";
            // This answer is tied to text in the request body. The list request has an empty body
            // and so gets the general answer set after the loop.
            fake_.InfoFor("GET_CONNECTED_READERS", "<READER_TYPE>" + std::to_string(id) + "</READER_TYPE>", 0,
                          answer);
        }
        fake_.Info("GET_CONNECTED_READERS", 0, list + "</CONNECTED_READERS>");
    }
    // Uses PnP id 9 for both the list and the reader's answer, which is the value the record test
    // expects back from Setup.
    void ServeOne(const std::string& reader) {
        Serve("9", {{ReaderIdOf(reader), ReaderAnswer("9", reader)}});
    }
    static int ReaderIdOf(const std::string& reader) {
        // Skips the four characters of the attribute start; stoi then stops at the closing quote.
        // The first match is the READER element's own ID, because the element opens the text.
        return std::stoi(reader.substr(reader.find("ID=\"") + 4));
    }

    testing_support::FakeClock clock_;
    FakeCtapi fake_;
    std::string previous_;
};

// Compares the entire log for each setter, so a second request, a changed element order or a
// different line end fails the case.
TEST_F(PcScReaderMgrTest, SingleRequestsAreSentAsTheServiceReadsThem) {
    // The rows also fix the special forms: an empty HW_STR becomes a self-closing element, markup
    // in LANG_ID is escaped, suspend and resume send READER_TYPE without a PARAMETER root, and the
    // last two requests have no body.
    struct Case {
        const char* request;
        std::function<BOOL()> call;
        std::string body;
    } cases[] = {
        {"CT_SET_DISPLAY_BACKLIGHT", [] { return CPcScReaderMgr::SetDisplayBacklight("TRXK", 4); },
         Param(Child("HW_STR", "TRXK") + Child("DISPLAY_BACKLIGHT", "4"))},
        {"CT_SET_DISPLAY_CONTRAST", [] { return CPcScReaderMgr::SetDisplayContrast("", 2); },
         Param("<HW_STR/>\r\n" + Child("DISPLAY_CONTRAST", "2"))},
        {"SET_PARAM_READER_BUZZER", [] { return CPcScReaderMgr::SetReaderBuzzer(51, 0); },
         Param(Child("READER_TYPE", "51") + Child("BUZZER", "0"))},
        {"SET_PARAM_DISPLAY_TIMEOUT", [] { return CPcScReaderMgr::SetDisplayTimeout(3, -1); },
         Param(Child("READER_TYPE", "3") + Child("DISPLAY_TIMEOUT", "-1"))},
        {"CT_SHOW_AUTH", [] { return CPcScReaderMgr::ShowAuth(2); }, Param(Child("READER_TYPE", "2"))},
        {"SET_PARAM_KEY_EVENT", [] { return CPcScReaderMgr::SetKeyEvent(1); },
         Param(Child("KEY_EVENT", "1"))},
        {"SET_PARAM_LANG_ID", [] { return CPcScReaderMgr::SetLangId("EN<&>"); },
         Param(Child("LANG_ID", "EN&lt;&amp;&gt;"))},
        {"SET_PARAM_OPT_BLIND", [] { return CPcScReaderMgr::SetOptBlind(1); },
         Param(Child("OPT_BLIND", "1"))},
        {"SET_PARAM_OPT_CTX_READER_NAMES", [] { return CPcScReaderMgr::SetOptCtxReaderNames(0); },
         Param(Child("OPT_CTX_READER_NAMES", "0"))},
        {"SET_PARAM_DIM_DESKTOP", [] { return CPcScReaderMgr::SetDimDesktop(1); },
         Param(Child("DIM_DESKTOP", "1"))},
        {"SET_PARAM_OPT_FRIENDLY_READER_NAMES", [] { return CPcScReaderMgr::SetOptFriendlyReaderNames(1); },
         Param(Child("OPT_FRIENDLY_READER_NAMES", "1"))},
        {"SET_PARAM_OPT_SUPPORT_PCSC", [] { return CPcScReaderMgr::SetSupportPcSc(0); },
         Param(Child("SUPPORT_PCSC", "0"))},
        {"ENABLE_SC_PNP", [] { return CPcScReaderMgr::EnableScPnp(1); }, Param(Child("WIN_ENABLE_PNP", "1"))},
        {"CT_SUSPEND", [] { return CPcScReaderMgr::SuspendCt(4, TRUE); }, kDecl + Child("READER_TYPE", "4")},
        {"CT_RESUME", [] { return CPcScReaderMgr::SuspendCt(4, FALSE); }, kDecl + Child("READER_TYPE", "4")},
        {"SHOW_PV_TEST_DLG", [] { return CPcScReaderMgr::ShowPvTestDialog(); }, ""},
        {"VIRT_SER_PORT_RESTART", [] { return CPcScReaderMgr::RestartVirtualSerialPort(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Clears the log and the scripted answers of the previous row, so that the log compared
        // below holds one request only.
        fake_.Reset();
        // Return code 0 is what makes the call succeed; the setters accept an empty answer.
        fake_.Info(c.request, 0, "");
        EXPECT_EQ(c.call(), TRUE);
        // A request without a body still leaves the blank after its name in the log line.
        EXPECT_EQ(fake_.LogText(), std::string("CT_info ") + c.request + " " + c.body + "\n");
    }
}

// The text parameter is both request body and answer, so a caller that still needs its body must
// keep a copy.
TEST_F(PcScReaderMgrTest, InfoRequestReplacesTheTextByTheAnswer) {
    fake_.Info("PT", 0, "OK");
    std::string text = "<PARAMETER/>";
    EXPECT_EQ(CPcScReaderMgr::InfoRequest("PT", text), TRUE);
    EXPECT_EQ(text, "OK");

    // A refused request still hands back what the library left in the buffer.
    fake_.Info("PT", 5, "busy");
    EXPECT_EQ(CPcScReaderMgr::InfoRequest("PT", text), FALSE);
    EXPECT_EQ(text, "busy");
}

// Runs each way a request can fail through the raw request, the getters, a setter and Setup. None
// of them may let an exception out; each falls back to FALSE, 0 or an empty result.
TEST_F(PcScReaderMgrTest, FailuresReportFalseAndEmptyResults) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        // The text stays as passed in for each of these failures. That differs from the refused
        // request in the test above, where the library had written an answer.
        std::string textAfter;
    } cases[] = {
        {"no such library", [] { CPcScReaderMgr::SetLibraryName("nosuchctapi.dll"); }, "body"},
        {"library without CT_info", [] { CPcScReaderMgr::SetLibraryName("fakectapimin.dll"); }, "body"},
        {"unscripted request", [] {}, "body"},
        {"CT_info fails", [this] { fake_.Force("CT_info", -8); }, "body"},
        {"CT_info throws", [this] { fake_.Throw("CT_info", 1); }, "body"},
        {"CT_info throws a non-exception", [this] { fake_.Throw("CT_info", 2); }, "body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.Reset();
        // The first two rows change the library name, so it is set again before each arrange. The
        // arrange step must also follow Reset, which would otherwise remove the failure it sets
        // up.
        CPcScReaderMgr::SetLibraryName("fakectapi.dll");
        c.arrange();
        std::string text = "body";
        EXPECT_EQ(CPcScReaderMgr::InfoRequest("GET_PNP_ID", text), FALSE);
        EXPECT_EQ(text, c.textAfter);
        EXPECT_EQ(CPcScReaderMgr::GetPnpId(), "");
        EXPECT_EQ(CPcScReaderMgr::IsPnpIdAvailable(), FALSE);
        // Zero is also the result for an answer that lacks the value, so a caller cannot tell the
        // two apart by it.
        EXPECT_EQ(CPcScReaderMgr::GetDisplayContrast("TRXK"), 0);
        EXPECT_EQ(CPcScReaderMgr::SetKeyEvent(1), FALSE);
        CPcScReaderMgr manager;
        // Mask 3 accepts both connection states used here, so the empty table comes from the
        // failed request and not from the mask.
        EXPECT_EQ(manager.Setup(FALSE, FALSE, 3), "");
        EXPECT_EQ(manager.GetCount(), 0u);
    }
}

// Pins both sides of the limit: a text of kInfoBufferSize characters is refused before the library
// is called, and one character less is accepted.
TEST_F(PcScReaderMgrTest, BodyThatDoesNotFitTheBufferIsNotSent) {
    fake_.Info("SET_PARAM_LANG_ID", 0, "");
    // The element tags around the text make this body longer still than the buffer.
    EXPECT_EQ(CPcScReaderMgr::SetLangId(std::string(CPcScReaderMgr::kInfoBufferSize, 'A')), FALSE);
    // The empty log shows that the refusal happens in the client, although the library was
    // scripted to accept the request.
    EXPECT_EQ(fake_.LogText(), "");
    // Sent through InfoRequest directly, because a setter would add tags and change the length
    // being tested.
    std::string text(CPcScReaderMgr::kInfoBufferSize - 1, 'A');
    EXPECT_EQ(CPcScReaderMgr::InfoRequest("SET_PARAM_LANG_ID", text), TRUE);
}

TEST_F(PcScReaderMgrTest, SmallAnswersAreRead) {
    fake_.Info("CT_GET_DISPLAY_BACKLIGHT", 0,
               kDecl + "<SYS_CONFIG HW_STR=\"TRXK\"><DISPLAY_BACKLIGHT>4</DISPLAY_BACKLIGHT></SYS_CONFIG>");
    // The answer is well formed but has no DISPLAY_CONTRAST, so the getter below must give 0 and
    // must not pick up the 4 of the other element.
    fake_.Info("CT_GET_DISPLAY_CONTRAST", 0, kDecl + "<SYS_CONFIG><OTHER>4</OTHER></SYS_CONFIG>");
    fake_.Info("GET_PNP_ID", 0, kDecl + "<CONNECTED_READERS PNP=\"17\"/>");
    EXPECT_EQ(CPcScReaderMgr::GetDisplayBacklight("TRXK"), 4);
    EXPECT_EQ(CPcScReaderMgr::GetDisplayContrast("TRXK"), 0);
    EXPECT_EQ(CPcScReaderMgr::GetPnpId(), "17");
    EXPECT_EQ(CPcScReaderMgr::IsPnpIdAvailable(), TRUE);
    // Searches the log instead of comparing it, since several requests have been logged by now.
    EXPECT_NE(fake_.LogText().find("CT_info CT_GET_DISPLAY_BACKLIGHT " + Param(Child("HW_STR", "TRXK"))),
              std::string::npos);
}

// A refused suspend is sent again up to kSuspendAttempts times; a resume gets a single try
// whatever its result.
TEST_F(PcScReaderMgrTest, SuspendIsRepeatedUntilAcceptedAndResumeSentOnce) {
    fake_.Info("CT_SUSPEND", 0, "");
    EXPECT_EQ(CPcScReaderMgr::SuspendCt(2, TRUE), TRUE);
    EXPECT_EQ(Requests(fake_), 1u);

    fake_.Reset();
    // The scripted refusal applies to each repeat, so the loop can end only by running out of
    // attempts.
    fake_.Info("CT_SUSPEND", 2, "");  // the service keeps refusing (the reader stays open)
    fake_.Info("CT_RESUME", 2, "");
    EXPECT_EQ(CPcScReaderMgr::SuspendCt(2, TRUE), FALSE);
    // The count covers all CT_info calls. A resume sent after giving up would raise it above the
    // number of attempts.
    EXPECT_EQ(Requests(fake_), static_cast<size_t>(CPcScReaderMgr::kSuspendAttempts));
    fake_.Reset();
    // Scripted again because Reset removed the earlier answers.
    fake_.Info("CT_RESUME", 2, "");
    EXPECT_EQ(CPcScReaderMgr::SuspendCt(2, FALSE), FALSE);
    EXPECT_EQ(Requests(fake_), 1u);
}

// Sends one READER at a time through the whole Setup path and checks the record it leaves. The
// model class decides which parts are read, so the rows go through classes 1, 2, 5 and 6.
TEST_F(PcScReaderMgrTest, ReaderRecordsReadFromTheAnswer) {
    const std::string trxDates =
        Child("TRX_PRODUCT_DATE", "31.12.2015") + Child("TRX_PRODUCT_TIME", "12:00") +
        Child("TRX_TEST_DATE", "01.01.2016") + Child("TRX_TEST_TIME", "08:15") +
        Child("TRX_COMMISSION_DATE", "02.01.2016") + Child("TRX_COMMISSION_TIME", "09:30") +
        Child("TRX_HW_STR", "TRXK") + Child("TRX_PRODUCT_STR", "Kavira vinta (a)");
    struct Case {
        const char* what;
        std::string reader;
        // Receives the record while the manager that owns it is still alive; a check must not keep
        // the reference.
        std::function<void(const CPcScReaderObj&)> check;
    } cases[] = {
        {"identity and state",
         Reader(2, 1, 2,
                Child("READER_NAME", "Kavira pinpad USB 01") + Child("READER_ID", "PP 1.0") +
                    Child("READER_VERSION", "01 02 03 00 04 05 06 00 07 08 09 00 ") +
                    Child("READER_ID_RAW", "50 50 ") + Child("READER_HW", "70 01 ") +
                    Child("READER_HW_ID", "PPA") + Child("DISPLAY_CONTRAST_SUPPORTED", "1") +
                    Child("PCSC_DEV", "\\\\.\\vrnx_dev_52") + Child("PCSC_SLOT", "1") +
                    Child("CARD_ATR", "3B 8F ") + Child("CTAPI_PID", "1234") + Child("CTAPI_TID", "99") +
                    Child("CTAPI_APP", "bank.exe") + Child("VERSION_FIRMWARE", "1.2.3 SP 4") +
                    Child("VERSION_DRIVER", "5.6.7") + Child("BUZZER", "-1") +
                    Child("DISPLAY_TIMEOUT", "30") + Child("TIMESTAMP_CTAPI_MGR", "-2") +
                    Child("TIMESTAMP_CARD_MGR", "1700000000") + Child("TIMESTAMP_REQUEST_MGR", "7") +
                    Child("TRX_SERNUM", "not class 6") +
                    "<PCSC_READERS><PCSC_READER GROUP=\"SCard$DefaultReaders\" READER=\"VARNOX USB 52\"/>"
                    "<PCSC_READER GROUP=\"Kavira\" READER=\"VARNOX USB 52\"/></PCSC_READERS>"),
         [](const CPcScReaderObj& r) {
             EXPECT_EQ(r.m_nReaderId, 2);
             EXPECT_EQ(r.m_nModelClass, 1);
             EXPECT_EQ(r.m_strReaderName, "Kavira pinpad USB 01");
             EXPECT_EQ(r.m_strReaderId, "PP 1.0");
             EXPECT_EQ(r.m_version.GetLength(), 12u);
             // Counted from zero over the hex bytes, blanks left out: 01 02 03 00 04 05 06 00 07
             // puts 7 at index 8.
             EXPECT_EQ(r.m_version[8], 7);
             // The blank at the end of the service's hex text does not become a byte; the
             // comparison is on the bytes.
             EXPECT_TRUE(r.m_idRaw.EqualsHex("50 50"));
             EXPECT_TRUE(r.m_hw.EqualsHex("70 01"));
             EXPECT_EQ(r.m_strHwId, "PPA");
             EXPECT_EQ(r.m_nContrastSupported, 1);
             EXPECT_EQ(r.m_nConnected, 2);
             EXPECT_EQ(r.m_strPcscDev, "\\\\.\\vrnx_dev_52");
             EXPECT_EQ(r.m_nPcscSlot, 1);
             // Unlike the raw id, the ATR is kept as the text received, with its last blank.
             EXPECT_EQ(r.m_strCardAtr, "3B 8F ");
             EXPECT_EQ(r.m_nCtapiPid, 1234);
             EXPECT_EQ(r.m_nCtapiTid, 99);
             EXPECT_EQ(r.m_strCtapiApp, "bank.exe");
             EXPECT_EQ(r.m_firmwareVersion.Format(), "1.2.3 SP 4");
             EXPECT_EQ(r.m_driverVersion.Format(), "5.6.7");
             EXPECT_EQ(r.m_firmwareVersion.m_nValid, 1);
             // Negative values pass through unchanged, here and in the first time stamp.
             EXPECT_EQ(r.m_nBuzzer, -1);
             EXPECT_EQ(r.m_nDisplayTimeout, 30);
             // The order of the array is fixed: CTAPI manager, card manager, request manager.
             EXPECT_EQ(r.m_timeStamps[0], -2);
             EXPECT_EQ(r.m_timeStamps[1], 1700000000);
             EXPECT_EQ(r.m_timeStamps[2], 7);
             EXPECT_EQ(r.m_strSerialNumber, "");  // only classes 5 and 6 have one
             // Asserted, not just expected, because the next lines index the second entry.
             ASSERT_EQ(r.m_pcscNames.size(), 2u);
             EXPECT_EQ(r.m_pcscNames[1].first, "Kavira");
             EXPECT_EQ(r.m_pcscNames[1].second, "VARNOX USB 52");
             // The class 1 reader gets no platform data, even though its answer carried a
             // TRX_SERNUM.
             EXPECT_FALSE(r.m_trxInfo.m_bPresent);
             EXPECT_FALSE(r.m_bTpxPresent);
         }},
        {"TRX platform data with secoder",
         Reader(3, 6, 2,
                Child("TRX_HW_MASK", "262144") + Child("TRX_SERNUM", "1234567890") + trxDates +
                    Child("TRX_MOD_STORE_INFO", "01 02 ") + "<TRX_SECODER_INFO>" +
                    Child("TRX_SECODER_FMOD_ID", "16777300") + Child("TRX_SECODER_FMOD_REV", "3") +
                    Child("TRX_SECODER_FMOD_VER", "274") + "</TRX_SECODER_INFO>"),
         [](const CPcScReaderObj& r) {
             const CPcScReaderTrxInfo& t = r.m_trxInfo;
             EXPECT_TRUE(t.m_bPresent);
             EXPECT_EQ(r.m_strSerialNumber, "1234567890");
             // Follows from TRX_HW_MASK: 262144 is 0x40000, which has bit 18 set. The next row
             // sends mask 1 and gets FALSE.
             EXPECT_EQ(r.HasBacklight(), TRUE);
             EXPECT_EQ(t.m_strProductDate, "31.12.2015");
             EXPECT_EQ(t.m_strTestTime, "08:15");
             EXPECT_EQ(t.m_strCommissionDate, "02.01.2016");
             EXPECT_EQ(t.m_strHwStr, "TRXK");
             EXPECT_EQ(t.m_strProductStr, "Kavira vinta (a)");
             EXPECT_TRUE(t.m_modStoreInfo.EqualsHex("01 02"));
             EXPECT_TRUE(t.m_bSecoderInfo);
             EXPECT_EQ(t.m_nSecoderFmodId, 16777300);
             EXPECT_EQ(t.m_nSecoderFmodRev, 3);
             // Only the low byte is kept: 274 is 0x112, which leaves 0x12, or 18.
             EXPECT_EQ(t.m_nSecoderFmodVer, 274 & 0xFF);
         }},
        {"TRX platform without secoder or backlight", Reader(3, 6, 2, Child("TRX_HW_MASK", "1")),
         [](const CPcScReaderObj& r) {
             EXPECT_TRUE(r.m_trxInfo.m_bPresent);
             EXPECT_FALSE(r.m_trxInfo.m_bSecoderInfo);
             // Without a TRX_SECODER_INFO element the id keeps -1, so 0 does not have to stand for
             // a missing value.
             EXPECT_EQ(r.m_trxInfo.m_nSecoderFmodId, -1);
             EXPECT_EQ(r.HasBacklight(), FALSE);
         }},
        {"TPX platform", Reader(4, 5, 2, Child("TPX_ACTIVE_MOD", "2") + Child("TPX_SERNUM", "ABCDEFGHIJ")),
         [](const CPcScReaderObj& r) {
             EXPECT_TRUE(r.m_bTpxPresent);
             EXPECT_EQ(r.m_nTpxActiveModule, 2);
             EXPECT_EQ(r.m_strSerialNumber, "ABCDEFGHIJ");
         }},
        {"TPX platform without its data", Reader(4, 5, 2),
         [](const CPcScReaderObj& r) {
             // The row sends none of the TPX elements, so presence follows from model class 5
             // alone and the active module keeps -1.
             EXPECT_TRUE(r.m_bTpxPresent);
             EXPECT_EQ(r.m_nTpxActiveModule, -1);
         }},
        {"vinta modules",
         Reader(5, 2, 2,
                "<MODULES><MODULE ID=\"0\">" + Child("MOD_NAME", "BASE") + Child("MOD_STATE", "5") +
                    Child("MOD_VERSION_0", "52") + Child("MOD_VERSION_1", "18") +
                    Child("MOD_BANK", "0x0201") + Child("MOD_DATE", "1.2") + Child("MOD_TIME", "12") +
                    Child("MOD_RAM_START", "0x1000") + Child("MOD_RAM_STOP", "0x7FFF") +
                    Child("MOD_STATE", "5") + Child("MOD_ID", "7") + Child("MOD_TYPE", "1") +
                    Child("MOD_HW_CONFIG", "0") + Child("MOD_SCROLL_VALID", "1") +
                    Child("MOD_SCROLL_0", "1") + Child("MOD_SCROLL_3", "4") +
                    "</MODULE><MODULE ID=\"1\"/></MODULES>"),
         [](const CPcScReaderObj& r) {
             // A class 2 reader fills m_modules and leaves m_trxModules empty; the class 6 row
             // below is the reverse.
             ASSERT_EQ(r.m_modules.size(), 2u);
             const CPcScModuleObj& m = r.m_modules[0];
             EXPECT_EQ(m.m_strName, "BASE");
             // MOD_STATE occurs twice in the row with the same value, so this does not settle
             // which of the two is read.
             EXPECT_EQ(m.m_nState, 5);
             EXPECT_EQ(m.m_nVersion0, 52);
             EXPECT_EQ(m.m_nVersion1, 18);
             EXPECT_EQ(m.m_strBank, "0x0201");
             EXPECT_EQ(m.m_strDate, "1.2");
             EXPECT_EQ(m.m_nRamStart, 0x1000u);  // the service writes these in hex
             EXPECT_EQ(m.m_nRamStop, 0x7FFFu);
             EXPECT_EQ(m.m_nId, 7);
             EXPECT_EQ(m.m_nType, 1);
             EXPECT_EQ(m.m_nScrollValid, 1u);
             // The number in the element name is the array index. MOD_SCROLL_1 and MOD_SCROLL_2
             // are left out, and entry 3 still receives its 4.
             EXPECT_EQ(m.m_scroll[0], 1);
             EXPECT_EQ(m.m_scroll[3], 4);
             // The second MODULE has no children: its index comes from the ID attribute, and its
             // type shows the default of 3.
             EXPECT_EQ(r.m_modules[1].m_nIndex, 1);
             EXPECT_EQ(r.m_modules[1].m_nType, 3);
             EXPECT_TRUE(r.m_trxModules.empty());
         }},
        {"TRX modules: numbers, name bytes and over-long texts",
         Reader(6, 6, 2,
                "<MODULES>" +
                    TrxModule("-16777215", "42 41 53 45 00 ",
                              Child("MOD_CONT_MASK", "3") + Child("MOD_STATE", "1") +
                                  Child("MOD_VARIANT", "2") + Child("MOD_BASE_ADR", "4294967295") +
                                  Child("MOD_CODE_SIZE", "4096") + Child("MOD_VERSION", "18") +
                                  Child("MOD_REVISION", "7") + Child("MOD_REQ_KERNEL_VER", "1") +
                                  Child("MOD_REQ_KERNEL_REV", "2") + Child("MOD_HEAP_SIZE", "512") +
                                  Child("MOD_DATE", "01.02.2020") + Child("MOD_TIME", "12:30")) +
                    TrxModule("16", "41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 ",
                              Child("MOD_DATE", "2020-02-01 and more") + Child("MOD_TIME", "12:30:45")) +
                    "</MODULES>"),
         [](const CPcScReaderObj& r) {
             ASSERT_EQ(r.m_trxModules.size(), 2u);
             const kv_ModuleInfo& a = r.m_trxModules[0];
             EXPECT_EQ(a.m_nObjSize, 84u);
             // The text -16777215 wraps to 4294967296 - 16777215 = 4278190081, which is
             // 0xFF000001.
             EXPECT_EQ(a.m_nId, 0xFF000001u);  // written with "%d"
             EXPECT_EQ(a.m_nContMask, 3u);
             EXPECT_EQ(a.m_nVariant, 2u);
             // The text 4294967295 is above the signed 32-bit maximum and must not be clamped to
             // it. Together with the negative id this covers both ways the service may write a
             // 32-bit number.
             EXPECT_EQ(a.m_nBaseAdr, 0xFFFFFFFFu);
             EXPECT_EQ(a.m_nVersion, 18u);
             EXPECT_EQ(a.m_nRevision, 7u);
             EXPECT_EQ(a.m_nHeapSize, 512u);
             // The name arrives as hex bytes, and the 00 at its end serves as the terminator.
             EXPECT_STREQ(reinterpret_cast<const char*>(a.m_name), "BASE");
             EXPECT_STREQ(a.m_date, "01.02.2020");
             EXPECT_STREQ(a.m_time, "12:30");
             const kv_ModuleInfo& b = r.m_trxModules[1];
             // Twenty bytes were sent. The comparison names its length of 17, so it does not rely
             // on a terminator in the field.
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.m_name), 17), std::string(17, 'A'));
             EXPECT_STREQ(b.m_date, "2020-02-01 ");  // cut to 11 characters
             EXPECT_STREQ(b.m_time, "12:30:");       // cut to 6
             EXPECT_EQ(r.HasModule(16), TRUE);
             EXPECT_EQ(r.HasModule(17), FALSE);
             EXPECT_TRUE(r.m_modules.empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.Reset();
        ServeOne(c.reader);
        CPcScReaderMgr manager;
        // Mask 3 lets connection states 1 and 2 through; the rows all use state 2.
        EXPECT_EQ(manager.Setup(FALSE, FALSE, 3), "9");
        // Stops the test before GetAt(0) is dereferenced, as it returns null for an empty table.
        ASSERT_EQ(manager.GetCount(), 1u);
        c.check(*manager.GetAt(0));
    }
}

// The list and the two reader answers carry different PnP ids, 12, 13 and 14, so the returned
// value shows which answer it came from.
TEST_F(PcScReaderMgrTest, SetupAsksForTheListThenForEachReader) {
    Serve("12", {{2, ReaderAnswer("13", Reader(2, 6, 2))}, {7, ReaderAnswer("14", Reader(7, 2, 2))}});
    CPcScReaderMgr manager;
    EXPECT_EQ(manager.Setup(FALSE, FALSE, 2), "14");  // the last answer's PnP id
    // The full log proves the order: the list with an empty body first, then one request for each
    // id in list order.
    EXPECT_EQ(fake_.LogText(),
              "CT_info GET_CONNECTED_READERS \n"
              "CT_info GET_CONNECTED_READERS " +
                  ReaderRequest(2) + "\n" + "CT_info GET_CONNECTED_READERS " + ReaderRequest(7) + "\n");
    ASSERT_EQ(manager.GetCount(), 2u);
    EXPECT_EQ(manager.GetAt(1)->m_nReaderId, 7);
    // The argument is a position, not an id: a reader with id 2 is in the table, but at position
    // 0.
    EXPECT_EQ(manager.GetReader(2), nullptr);  // beyond the count
    EXPECT_EQ(manager.FindReader(7), manager.GetAt(1));
    EXPECT_EQ(manager.FindReader(3), nullptr);
    // The raw texts stay available after Setup. Of the reader answers only the latest is kept,
    // which is the one for reader 7.
    EXPECT_NE(manager.GetListAnswer().find("<READER ID=\"7\"/>"), std::string::npos);
    EXPECT_NE(manager.GetReaderAnswer().find("PNP=\"14\""), std::string::npos);

    manager.Clear();
    EXPECT_EQ(manager.GetCount(), 0u);
    EXPECT_EQ(manager.GetPnpIdText(), "");
}

// Covers which connection states a mask lets in, and what Setup returns when the list is empty,
// unreadable or only partly answered.
TEST_F(PcScReaderMgrTest, ConnectedMaskAndListEdges) {
    // In the three pre-connected rows one scripted answer serves both the list request and the
    // request for reader 2. With mask 2 the reader is skipped, yet the PnP id 5 is still returned,
    // because it is read before the readers are.
    struct Case {
        const char* what;
        std::function<void(FakeCtapi&)> serve;
        LONG mask;
        std::string pnp;
        DWORD count;
    } cases[] = {
        {"no readers", [](FakeCtapi& f) { f.Info("GET_CONNECTED_READERS", 0, ListAnswer("5", {})); }, 3, "5",
         0},
        {"pre-connected with mask 1",
         [](FakeCtapi& f) { f.Info("GET_CONNECTED_READERS", 0, ReaderAnswer("5", Reader(2, 1, 1))); }, 1, "5",
         1},
        {"pre-connected with mask 3",
         [](FakeCtapi& f) { f.Info("GET_CONNECTED_READERS", 0, ReaderAnswer("5", Reader(2, 1, 1))); }, 3, "5",
         1},
        {"pre-connected with mask 2",
         [](FakeCtapi& f) { f.Info("GET_CONNECTED_READERS", 0, ReaderAnswer("5", Reader(2, 1, 1))); }, 2, "5",
         0},
        {"not XML", [](FakeCtapi& f) { f.Info("GET_CONNECTED_READERS", 0, "<CONNECTED_READERS PNP=\"5\""); },
         3, "", 0},
        {"another root", [](FakeCtapi& f) { f.Info("GET_CONNECTED_READERS", 0, kDecl + "<SYS_CONFIG/>"); }, 3,
         "", 0},
        {"a reader request fails",
         [](FakeCtapi& f) {
             f.Info("GET_CONNECTED_READERS", 0, ListAnswer("5", {2, 3, 4}));
             // The match text ends with the opening bracket of the closing tag, so it fits id 2
             // but would not fit 20.
             f.InfoFor("GET_CONNECTED_READERS", "<READER_TYPE>2<", 0, ReaderAnswer("6", Reader(2, 1, 2)));
             f.InfoFor("GET_CONNECTED_READERS", "<READER_TYPE>3<", -1, "");
             // Reader 4 would answer, but the failure of reader 3 ends the loop before it. Hence
             // the expected id is 6 and not 8, with one reader in the table.
             f.InfoFor("GET_CONNECTED_READERS", "<READER_TYPE>4<", 0, ReaderAnswer("8", Reader(4, 1, 2)));
         },
         3, "6", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.Reset();
        c.serve(fake_);
        CPcScReaderMgr manager;
        EXPECT_EQ(manager.Setup(FALSE, FALSE, c.mask), c.pnp);
        EXPECT_EQ(manager.GetCount(), c.count);
    }
}

// Readers beyond kMaxReaders are read and let go, without an error and without replacing earlier
// ones.
TEST_F(PcScReaderMgrTest, TableKeepsAtMostTwoHundredReaders) {
    std::string readers;
    // The ids run from 2 to 33 and then repeat, so the test also shows that readers with the same
    // id are each kept.
    for (int i = 0; i < 205; ++i) readers += Reader(2 + i % 32, 1, 2);
    // The list names one id and all 205 readers come in that single answer. Status files must stay
    // off for this, as saving one ends the reading of an answer after its first kept reader.
    Serve("1", {{2, ReaderAnswer("1", readers)}});
    CPcScReaderMgr manager;
    manager.Setup(FALSE, FALSE, 2);
    EXPECT_EQ(manager.GetCount(), CPcScReaderMgr::kMaxReaders);
}

TEST_F(PcScReaderMgrTest, LowModulesAreDroppedOnRequest) {
    // The two ids lie far apart: 16 counts as low, while 16777217, or 0x1000001, does not.
    const std::string reader =
        Reader(2, 6, 2, "<MODULES>" + TrxModule("16", "41 ") + TrxModule("16777217", "42 ") + "</MODULES>");
    for (BOOL drop : {FALSE, TRUE}) {
        SCOPED_TRACE(drop);
        fake_.Reset();
        ServeOne(reader);
        CPcScReaderMgr manager;
        manager.Setup(drop, FALSE, 2);
        ASSERT_EQ(manager.GetCount(), 1u);
        const auto& modules = manager.GetAt(0)->m_trxModules;
        // Asserted so that back() below is never called on an empty list.
        ASSERT_EQ(modules.size(), drop ? 1u : 2u);
        // The higher id is last in both runs, so with dropping on, the one removed was 16.
        EXPECT_EQ(modules.back().m_nId, 16777217u);
    }
}

// The first answer holds readers 2 and 9. Reader 9 is neither kept nor given a file, since reading
// stops once the file for 2 is saved.
TEST_F(PcScReaderMgrTest, StatusFilesHoldEachReadersAnswer) {
    Serve("3", {{2, ReaderAnswer("3", Reader(2, 1, 2) + Reader(9, 1, 2))},
                {5, ReaderAnswer("3", Reader(5, 2, 2))}});
    CPcScReaderMgr manager;
    manager.Setup(FALSE, TRUE, 2);
    // The reading of an answer stops after the first reader kept.
    ASSERT_EQ(manager.GetCount(), 2u);
    // Position 1 holds reader 5 from the second answer; had reading gone on, it would hold reader
    // 9.
    EXPECT_EQ(manager.GetAt(1)->m_nReaderId, 5);
    const std::string logDir = CEditionDataMgr::GetEditionData().m_strLogDir;
    for (int id : {2, 5}) {
        SCOPED_TRACE(id);
        std::string text;
        DWORD error = 0;
        ASSERT_TRUE(data_files::Read(logDir + "\\su_status_" + std::to_string(id) + ".xml", 0,
                                     data_files::kRest, text, error));
        // Searching backwards from position 0 can match only at the very start, so this tests that
        // the file begins with the declaration.
        EXPECT_EQ(text.rfind(kDecl, 0), 0u);
        CXmlFile saved(text);
        ASSERT_TRUE(saved.FindElem("CONNECTED_READERS"));
        ASSERT_TRUE(saved.FindChildElem("READER"));
        EXPECT_EQ(saved.GetChildAttrib("ID"), std::to_string(id));
    }
}

// Follows the identification bytes from the service's answer through the refresh into the
// registry, then runs the two static queries on the same scripted answers.
TEST_F(PcScReaderMgrTest, ReaderIdentificationIsStoredInTheRegistry) {
    ASSERT_TRUE(registry_values::WriteDword(registry_values::Root::Machine,
                                            CReaderPortMgr::GetLineKey(eReaderLineUsb), "Installed", 1));
    // Reader 2 is connected with class 6, reader 3 has connection state 1 with class 1, and reader
    // 51 is connected with class 1. The checks below depend on this mix.
    Serve(
        "1",
        {{2, ReaderAnswer("1", Reader(2, 6, 2,
                                      Child("READER_ID", "TRXK") +
                                          Child("READER_VERSION", "01 02 03 00 04 05 06 00 07 08 09 00 ") +
                                          Child("READER_ID_RAW", "54 52 58 4B ") +
                                          Child("READER_HW", "70 01 02 ") + Child("READER_NAME", "Kavira")))},
         {3, ReaderAnswer("1", Reader(3, 1, 1, Child("READER_ID_RAW", "50 50 ")))},
         {51, ReaderAnswer("1", Reader(51, 1, 2, Child("READER_ID_RAW", "50 50 ")))}});
    EXPECT_EQ(CPcScReaderMgr::RefreshReaderRegistry(), TRUE);
    const std::string key = CReaderPortMgr::GetReaderKey(2);
    using registry_values::GetText;
    // The bytes are stored as hex text with a blank after each one, the last included.
    EXPECT_EQ(GetText(registry_values::Root::Machine, key, "Version", ""),
              "01 02 03 00 04 05 06 00 07 08 09 00 ");
    EXPECT_EQ(GetText(registry_values::Root::Machine, key, "ID", ""), "54 52 58 4B ");
    EXPECT_EQ(GetText(registry_values::Root::Machine, key, "Hw", ""), "70 01 02 ");
    EXPECT_EQ(CReaderPortMgr::GetReaderIdString(2), "TRXK");
    // Only connected readers (mask 2) are stored.
    EXPECT_EQ(GetText(registry_values::Root::Machine, CReaderPortMgr::GetReaderKey(3), "ID", "-"), "-");

    // Each static query runs its own Setup and asks the service again, so the scripted answers
    // must still be in place.
    EXPECT_EQ(CPcScReaderMgr::CountReadersOfClass(6), 1);
    EXPECT_EQ(CPcScReaderMgr::CountReadersOfClass(1), 1);  // reader 51
    EXPECT_EQ(CPcScReaderMgr::GetReaderName(2), "Kavira");
    // Reader 3 is absent from the mask 2 table, so its name comes back empty.
    EXPECT_EQ(CPcScReaderMgr::GetReaderName(3), "");
}

// Checks the parsed configuration, then how the optional file changes what counts as success.
TEST_F(PcScReaderMgrTest, SystemConfiguration) {
    // The element names are matched as written, including the spelling PROCCESS, which fills
    // m_nOptNoProcessList.
    const std::string answer =
        kDecl + "<SYS_CONFIG CFG=\"1\">" + Child("DIM_DESKTOP", "1") + Child("LANG_ID", "DE") +
        Child("KEY_EVENT", "1") + Child("OPT_BLIND", "0") + Child("OPT_TCOS", "1") +
        Child("OPT_CTX_READER_NAMES", "1") + Child("FLAG_VINTA", "1") + Child("OPT_NO_PROCCESS_LIST", "1") +
        Child("OPT_MAP_ATR", "1") + Child("WTS_COM_PORT", "10") + Child("WTS_COM_PORT_ACTIVE", "1") +
        Child("SUPPORT_PCSC", "1") + Child("WIN_ENABLE_SC_PNP", "-1") + Child("SID", "") +
        Child("CLIENT_OS", "Windows 10 SP: 0") + Child("CLIENT_NAME", "HOST") +
        Child("CLIENT_SU_VERSION", "7.4.3 SP 1") + "</SYS_CONFIG>";
    fake_.Info("GET_SYS_CONFIG", 0, answer);
    CPcScSysConfig config;
    EXPECT_EQ(CPcScReaderMgr::GetSysConfig(config), TRUE);
    EXPECT_EQ(config.m_nDimDesktop, 1);
    EXPECT_EQ(config.m_strLangId, "DE");
    EXPECT_EQ(config.m_nOptTcos, 1);
    EXPECT_EQ(config.m_nOptNoProcessList, 1);
    EXPECT_EQ(config.m_nWtsComPort, 10);
    EXPECT_EQ(config.m_nWinEnableScPnp, -1);
    EXPECT_EQ(config.m_strClientOs, "Windows 10 SP: 0");
    EXPECT_EQ(config.m_strClientName, "HOST");
    EXPECT_EQ(config.m_clientSuVersion.Format(), "7.4.3 SP 1");

    // With a file the raw answer is written, and a written file counts as success.
    const std::string path = CEditionDataMgr::GetEditionData().m_strLogDir + "\\sysconfig.xml";
    // A valid document with the wrong root: parsing alone gives FALSE, while the same answer with
    // a file path gives TRUE because the file was written.
    fake_.Info("GET_SYS_CONFIG", 0, kDecl + "<OTHER/>");
    EXPECT_EQ(CPcScReaderMgr::GetSysConfig(config), FALSE);
    EXPECT_EQ(CPcScReaderMgr::GetSysConfig(config, path.c_str()), TRUE);
    std::string text;
    DWORD error = 0;
    ASSERT_TRUE(data_files::Read(path, 0, data_files::kRest, text, error));
    // The file holds the answer exactly as received, although it could not be read as a
    // configuration.
    EXPECT_EQ(text, kDecl + "<OTHER/>");

    // When the request itself fails the result is FALSE even with a path, and the body scripted
    // here would otherwise have parsed.
    fake_.Info("GET_SYS_CONFIG", -1, answer);
    EXPECT_EQ(CPcScReaderMgr::GetSysConfig(config, path.c_str()), FALSE);
}

// The count parameter goes in as the capacity and comes out as the number of entries filled.
TEST_F(PcScReaderMgrTest, ProcessListUpToTheCapacity) {
    std::string processes;
    // Five processes, 100 to 104, are offered to a capacity of 2, so the entries are 100 and 101.
    for (int pid = 100; pid < 105; ++pid)
        processes +=
            "<PROCCESS PID=\"" + std::to_string(pid) + "\" EXE=\"C:\\app" + std::to_string(pid) + ".exe\"/>";
    fake_.Info("GET_WINSCARD_PROCESS_LIST", 0,
               kDecl + "<SYS_CONFIG><WINSCARD_LOADED>" + processes + "</WINSCARD_LOADED></SYS_CONFIG>");
    std::vector<CPcScProcessEntry> entries;
    DWORD count = 2;
    EXPECT_EQ(CPcScReaderMgr::GetWinscardProcessList(entries, count), TRUE);
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].m_nPid, 101u);
    EXPECT_EQ(entries[1].m_strExe, "C:\\app101.exe");

    // Without a WINSCARD_LOADED element the call succeeds and leaves the count alone: 7 goes in
    // and 7 comes out. A caller cannot take that count as the number of processes found.
    fake_.Info("GET_WINSCARD_PROCESS_LIST", 0, kDecl + "<SYS_CONFIG/>");
    count = 7;
    EXPECT_EQ(CPcScReaderMgr::GetWinscardProcessList(entries, count), TRUE);
    EXPECT_EQ(count, 7u);
    fake_.Info("GET_WINSCARD_PROCESS_LIST", -1, "");
    EXPECT_EQ(CPcScReaderMgr::GetWinscardProcessList(entries, count), FALSE);
}

// Needs no fixture, because ParseDate is static and works on its text alone.
TEST(PcScReaderMgrParseDate, DayMonthYearOrTheFallback) {
    // The accepted form is two digits, two digits and four digits, separated by points. One-digit
    // parts, a blank at the end and dates missing from the calendar, such as 31.02.2015, all give
    // 1 January 1990.
    struct Case {
        const char* text;
        int year, month, day;
    } cases[] = {
        {"31.12.2015", 2015, 12, 31}, {"01.02.1999", 1999, 2, 1},  {"2015-12-31", 1990, 1, 1},
        {"1.1.15", 1990, 1, 1},       {"31.02.2015", 1990, 1, 1},  {"", 1990, 1, 1},
        {"99.99.9999", 1990, 1, 1},   {"01.01.2000 ", 1990, 1, 1},
    };
    for (const auto& c : cases) {
        SYSTEMTIME date = CPcScReaderMgr::ParseDate(c.text);
        EXPECT_EQ(date.wYear, c.year) << c.text;
        EXPECT_EQ(date.wMonth, c.month) << c.text;
        EXPECT_EQ(date.wDay, c.day) << c.text;
        // The three fields are unsigned, so their sum is 0 only when each of them is.
        EXPECT_EQ(date.wHour + date.wMinute + date.wSecond, 0) << c.text;
    }
}

// The reader function for module stores is static state that the test replaces several times. It
// covers no function installed, one that reports versions and one that throws.
TEST_F(PcScReaderMgrTest, ModuleStoreCandidate) {
    CPcScReaderObj reader;
    reader.m_nModelClass = 6;
    reader.m_strHwId = "TRXK-01";
    CPcScReaderObj other;
    other.m_nModelClass = 5;
    // Class 5 is turned down before any store is opened; no reader function is installed yet, and
    // the call does not throw.
    EXPECT_EQ(other.IsModuleStoreCandidate(), FALSE);

    // Until the update side installs its reader, a store cannot be opened.
    try {
        // Caught by hand instead of with EXPECT_THROW, so that the code and the text, which is the
        // store's path, can be checked as well.
        reader.IsModuleStoreCandidate();
        // Reached only when the call returns, which fails the test.
        ADD_FAILURE() << "no exception";
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), kErrModStoreOpen);
        EXPECT_EQ(e.GetText(), CEditionDataMgr::GetEditionData().m_strDataDir + "\\ctf_trx.vrnx");
    }

    // Only a version that was read and is all zeros rules the reader out. If the version stays not
    // valid, the reader still counts as a candidate.
    struct Case {
        const char* what;
        const char* version;  // null: the reader leaves the version not valid
        BOOL candidate;
    } cases[] = {{"empty store", "0.0.0.0", FALSE},
                 {"store with a version", "1.2.3", TRUE},
                 {"no version", nullptr, TRUE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string seen;
        // The function holds references to seen and to the current row, so it must be replaced
        // before this pass of the loop ends.
        auto previous = SetModStoreVersionReader([&](CModStoreVersionInfo& info, const std::string& path) {
            seen = path;
            if (c.version != nullptr) info.m_version.Parse(c.version);
            info.m_strHwString = "TRXK";
        });
        EXPECT_EQ(reader.IsModuleStoreCandidate(), c.candidate);
        EXPECT_NE(seen.find("ctf_trx.vrnx"), std::string::npos);
        SetModStoreVersionReader(previous);
    }

    // Stands for a store that opens but has no hardware string.
    SetModStoreVersionReader([](CModStoreVersionInfo&, const std::string& path) {
        ThrowExceptionExt(kErrModStoreNoHwString, path);
    });
    // A fresh record, so m_nValid of 0 below means that the failed read left the version unset.
    CModStoreVersionInfo info;
    ReadModStoreVersionInfo(info, "C:\\x.vrnx", FALSE);  // swallowed without the throw flag
    EXPECT_EQ(info.m_version.m_nValid, 0);
    // The same failure gets through here, so callers of IsModuleStoreCandidate must be ready for
    // the exception.
    EXPECT_THROW(reader.IsModuleStoreCandidate(), CExceptionExt);
    // Removes the throwing function, so that tests run later do not meet it.
    SetModStoreVersionReader(nullptr);
}

// At namespace scope, so the pump function below can count without capturing anything.
int g_pumped = 0;

// The destructor does the pumping, so each temporary manager in the static queries also pays for
// these rounds.
TEST_F(PcScReaderMgrTest, ManagerRunsWindowMessagesWhenItGoes) {
    g_pumped = 0;
    auto previous = CPcScReaderMgr::SetMessagePump([] { ++g_pumped; });
    std::uint64_t before = platform::GetClock().SteadyMs();
    { CPcScReaderMgr manager; }
    // The count spans construction and destruction, so it also shows that the constructor pumps
    // nothing.
    EXPECT_EQ(g_pumped, CPcScReaderMgr::kPumpRounds);
    // The exact match means that the manager sleeps on the platform clock, once for each round.
    EXPECT_EQ(platform::GetClock().SteadyMs() - before,
              CPcScReaderMgr::kPumpRounds * CPcScReaderMgr::kPumpSleepMs);
    // The pump is static as well and must be put back, or managers in later tests would go on
    // counting here.
    CPcScReaderMgr::SetMessagePump(previous);
}

}  // namespace
