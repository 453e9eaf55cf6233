/*
 * Runs the CT-API and signature objects against a fixture's reader table whose open reader keeps a
 * journal, so a case can check the result, the out values and whether anything reached the reader.
 * The objects are called inside the test process, which therefore counts as the client; another
 * client is played by writing its process id into the reader's context. Bindings, journal and the
 * reader's settings carry over from step to step within a test, so the order of the expectations
 * matters. The later, parameterised tests repeat such sequences through the interface and through
 * IDispatch and expect the same numbers from both.
 */
#include "cardsvc/com/ct_api_obj.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cardsvc/com/sig_all_obj.h"
#include "cardsvc/ctinfo/ct_info_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/base/user_identity.h"
#include "platform/com/bstr.h"
#include "platform/com/ole_automation.h"
#include "testing/cardsvc/reader_table_fixture.h"
#include "testing/child_process.h"

namespace {

using testing_support::ChildProcess;

// Init, Close and Data give their failures in HRESULT form, so 21 is compared as 0x80070015. Info
// and the SigAllObj members return the bare number and are compared without this.
HRESULT Win32(DWORD number) { return HRESULT_FROM_WIN32(number); }

// The test's reference to an object, given back at the end.
struct Releaser {
    // An object is made with a reference count of one, so this single Release destroys it unless a
    // test took further references.
    void operator()(IUnknown* object) const { object->Release(); }
};
// Takes over the reference the object was created with and adds none; it can be moved but not
// copied, so there is one Release per object.
template <typename T>
using CComPtr = std::unique_ptr<T, Releaser>;

// A BSTR owned by the test.
struct Text {
    // Callers lend the string for a call and free it themselves, as COM has it for [in]
    // parameters; the destructor does that even when an ASSERT leaves the test early.
    explicit Text(const std::string& text) : bstr(platform::com::BstrFromLatin1(text)) {}
    ~Text() { SysFreeString(bstr); }
    std::string Get() const { return platform::com::Latin1FromBstr(bstr); }
    BSTR bstr;
};

// USB readers 1 (port 52, open) and 2 (port 53, CT-API closed); port 54 has no thread.
class CtApiObjTest : public ReaderTableTest {
protected:
    void SetUp() override {
        // The USB line is marked installed before the readers start. The ids 2 and 3 are not the
        // port numbers: the tests bind through port 52 and find the same reader under id 2.
        registry_values::WriteDword(registry_values::Root::Machine, CReaderPortMgr::GetLineKey(eReaderLineUsb),
                                    "Installed", 1);
        StartReaders({2, 3});
    }
    // Hands over the fixture's managers instead of the service-wide ones the default constructor
    // takes, so power events and reader lookups act on this test's own table.
    CComPtr<CCtApiObj> Object() { return CComPtr<CCtApiObj>(new CCtApiObj(&threads_, &info_)); }
    // A successful call writes the answer's addresses back into dad and sad, so tests set dad
    // again before the next command. The channel number is fixed at 1 because Data only logs it.
    // After a failure out may still be null, which SysFreeString accepts.
    HRESULT Data(CCtApiObj& object, BYTE& dad, BYTE& sad, const std::string& command, std::string* answer = nullptr) {
        Text in(command);
        BSTR out = nullptr;
        const HRESULT hr = object.Data(1, &dad, &sad, in.bstr, &out);
        if (answer != nullptr) *answer = platform::com::Latin1FromBstr(out);
        SysFreeString(out);
        return hr;
    }
    HRESULT Init(CCtApiObj& object, USHORT ctn, USHORT port, const std::string& info = "") {
        Text text(info);
        return object.Init(ctn, port, text.bstr);
    }

};

TEST_F(CtApiObjTest, InitBindsTheReaderOfThePortAndRecordsTheCallingProcess) {
    auto object = Object();
    // The presence test changes nothing.
    EXPECT_EQ(Init(*object, 5500, 54), Win32(21));
    // Channel number 5500 only looks the port up and returns before any binding is stored, which
    // is why the Data call that follows finds nothing bound.
    EXPECT_EQ(Init(*object, 5500, 52), S_OK);
    BYTE dad = 0;
    BYTE sad = 2;
    EXPECT_EQ(Data(*object, dad, sad, "00 A4 00 00"), Win32(1200)) << "not bound by the presence test";

    EXPECT_EQ(Init(*object, 1, 54), Win32(21));
    // Port 53 has a reader thread, so the lookup succeeds and Init fails only at the check for an
    // open CT-API: 1167 instead of the 21 of port 54.
    EXPECT_EQ(Init(*object, 1, 53), Win32(1167));
    // The document's PID is the client's word only; the process of the call is recorded.
    EXPECT_EQ(Init(*object, 1, 52,
                   "<APPLICATION><PID>999</PID><TID>12</TID><APP_NAME>forged</APP_NAME>"
                   "<CARD><RESET>1</RESET></CARD></APPLICATION>"),
              S_OK);
    CPcScReaderContext& context = *threads_.FindContextByReaderId(2);
    EXPECT_EQ(context.m_nCtApiClientPid.load(), static_cast<DWORD>(::getpid()));
    EXPECT_EQ(context.m_nCtApiClientTid.load(), 12u);
    // The recorded name must be that of the running executable, taken from its /proc link, and not
    // the "forged" one of the document.
    EXPECT_EQ(context.m_sCtApiClientApp, std::filesystem::read_symlink("/proc/self/exe").filename().string());
    // RESET is 1, so Init deactivates the card. The CARD element sits inside the root here, which
    // exercises the second lookup in InitBound. As the journal's sole line it also shows that the
    // earlier attempts did not touch the reader.
    EXPECT_EQ(open_.Journal(), std::vector<std::string>{"Deactivate"});

    EXPECT_EQ(object->Close(1), S_OK);
    EXPECT_EQ(context.m_nCtApiClientPid.load(), 0u);
    EXPECT_EQ(context.m_sCtApiClientApp, "");
    EXPECT_TRUE(open_.Has("Released 0"));
    // The first Close cleared the binding, so a second has nothing to let go and reports 1200.
    EXPECT_EQ(object->Close(1), Win32(1200));
}

TEST_F(CtApiObjTest, AReaderHeldByOneClientProcessIsBusyForEveryOtherUntilItLetsGoOrEnds) {
    CPcScReaderContext& context = *threads_.FindContextByReaderId(2);
    const DWORD self = static_cast<DWORD>(::getpid());
    // Another process that runs holds the reader: no binding, no command, its record stays.
    context.SetCtApiClient(1, 7, "other", 1000);
    auto object = Object();
    // The document asks for a reset, but the busy result returns before the CARD element is read.
    // Init also drops the object's binding, hence 1200 from the Data and Close calls below rather
    // than 170.
    EXPECT_EQ(Init(*object, 1, 52, "<CARD><RESET>1</RESET></CARD>"), Win32(CCtApiObj::kReaderBusy));
    BYTE dad = 0;
    BYTE sad = 2;
    EXPECT_EQ(Data(*object, dad, sad, "00 B0 00 00 08"), Win32(1200));
    dad = 200;
    // Destination 200 is no way round the hold: it passes the same check of the holder before the
    // reader's released state is set.
    EXPECT_EQ(Data(*object, dad, sad, ""), Win32(1200));
    EXPECT_EQ(object->Close(1), Win32(1200));
    EXPECT_EQ(open_.Journal(), std::vector<std::string>{}) << "neither reset nor command nor release";
    EXPECT_EQ(context.m_nCtApiClientPid.load(), 1u);
    EXPECT_EQ(context.m_nCtApiClientUid.load(), 1000u);

    // A holder that ended is forgotten at the next binding; two objects of one process share the hold,
    // which lasts until both let go.
    ChildProcess ended("/bin/true", {});
    // The child must have been waited for before its id is recorded, otherwise it could still
    // count as running and Init would answer busy.
    ASSERT_EQ(ended.Wait(), 0u);
    context.SetCtApiClient(static_cast<DWORD>(ended.Pid()), 0, "ended");
    ASSERT_EQ(Init(*object, 1, 52), S_OK);
    EXPECT_EQ(context.m_nLostCtApiClients.load(), 1u);
    auto second = Object();
    // The hold belongs to the process, not to the object or its channel number, so a second object
    // with channel 2 binds to the same reader.
    ASSERT_EQ(Init(*second, 2, 52), S_OK);
    EXPECT_EQ(context.m_nCtApiClientUid.load(), platform::CurrentUserId());
    EXPECT_EQ(object->Close(1), S_OK);
    EXPECT_EQ(context.m_nCtApiClientPid.load(), self) << "the second object still holds it";
    dad = 0;
    EXPECT_EQ(Data(*second, dad, sad, "00 B0 00 00 08"), S_OK);
    EXPECT_EQ(second->Close(2), S_OK);
    EXPECT_EQ(context.m_nCtApiClientPid.load(), 0u);

    // A binding whose reader another client took meanwhile reaches nothing, and its Close leaves the
    // other's hold.
    ASSERT_EQ(Init(*object, 1, 52), S_OK);
    context.SetCtApiClient(1, 7, "other", 1000);
    // Taken after the binding and the takeover, so that the comparison below covers just the
    // refused command and the Close.
    const auto before = open_.Journal().size();
    dad = 0;
    EXPECT_EQ(Data(*object, dad, sad, "00 B0 00 00 08"), Win32(1200));
    // Close still succeeds, unlike the 1200 further up: the binding itself is of the current
    // generation, just the hold is lost. It forgets the binding without writing "Released 0" or
    // clearing process 1.
    EXPECT_EQ(object->Close(1), S_OK);
    EXPECT_EQ(open_.Journal().size(), before);
    EXPECT_EQ(context.m_nCtApiClientPid.load(), 1u);
}

TEST_F(CtApiObjTest, DataByDestination) {
    auto object = Object();
    ASSERT_EQ(Init(*object, 1, 52), S_OK);
    struct Case {
        const char* what;
        BYTE dad;
        const char* command;
        HRESULT result;
        const char* journal;  // the reader's last journal line, or none
        const char* answer;   // the answer text, or none
    };
    // For 200 a single byte is taken as the value, so "00" gives 0, while any other length counts
    // as 1, as with "01 02". Destinations 101 and 14 are refused although the object is bound.
    // Answer texts end in a blank because the hex text puts one after every byte.
    const Case cases[] = {
        {"released with its one byte", 200, "00", S_OK, "Released 0", nullptr},
        {"released", 200, "01 02", S_OK, "Released 1", nullptr},
        {"not released", 201, "", S_OK, "Released 0", nullptr},
        {"the service's card tracking", 101, "01 00 00 00", E_ACCESSDENIED, nullptr, nullptr},
        {"internal destination 14", 14, "00", E_ACCESSDENIED, nullptr, nullptr},
        {"the terminal's pause", 1, "FF FF 64", S_OK, nullptr, "00 01 02 90 01 "},
        {"PERFORM VERIFICATION the batch manager passes on", 1, "20 18 01 00", S_OK, "Data 01 02 20 18 01 00",
         "90 00 "},
        {"to the card", 0, "00 A4 04 00", S_OK, "Data 00 02 00 A4 04 00", "90 00 "},
    };
    for (const Case& c : cases) {
        const auto before = open_.Journal().size();
        const auto clockBefore = clock_.SteadyMs();
        BYTE dad = c.dad;
        BYTE sad = 2;
        std::string answer = "unset";
        EXPECT_EQ(Data(*object, dad, sad, c.command, &answer), c.result) << c.what;
        const auto journal = open_.Journal();
        if (c.journal != nullptr) {
            // Stops the test unless a new line was added: this keeps back() from running on an
            // empty journal and an old line from passing for the new one.
            ASSERT_GT(journal.size(), before) << c.what;
            EXPECT_EQ(journal.back(), c.journal) << c.what;
        } else if (c.answer == nullptr) {
            // Reached by rows with neither journal nor answer, the refused ones. The pause row has
            // an answer and so skips both journal checks.
            EXPECT_EQ(journal.size(), before) << c.what;
        }
        if (c.answer != nullptr) {
            EXPECT_EQ(answer, c.answer) << c.what;
        }
        if (std::string(c.command) == "FF FF 64") {
            // The third byte 0x64 is 100 milliseconds. The difference must be exact, so the pause
            // has to run on the fixture's clock.
            EXPECT_EQ(clock_.SteadyMs() - clockBefore, 100u);
            EXPECT_EQ(dad, 1);
            EXPECT_EQ(sad, 2);
        }
    }
    // A failing exchange, and a reader whose CT-API was closed meanwhile.
    open_.dataResult = -8;
    BYTE dad = 0;
    BYTE sad = 2;
    EXPECT_EQ(Data(*object, dad, sad, "00 B0 00 00"), Win32(1117));
    // The open check comes before the exchange, so 1167 wins although dataResult is still -8. Both
    // failures return before the addresses are written back, which leaves dad at 0.
    open_.open = false;
    EXPECT_EQ(Data(*object, dad, sad, "00 B0 00 00"), Win32(1167));
    EXPECT_EQ(dad, 0);
}

TEST_F(CtApiObjTest, ABoundObjectOutlivesTheReaderThreadsOfAPowerEvent) {
    auto object = Object();
    auto sigAll = CComPtr<CSigAllObj>(new CSigAllObj(&threads_));
    ASSERT_EQ(Init(*object, 1, 52), S_OK);
    ASSERT_EQ(sigAll->Init(52), 0);
    // Suspend: every reader thread is stopped and its object destroyed; resume makes new ones.
    ASSERT_TRUE(threads_.StopThreads());
    ASSERT_TRUE(threads_.StartThreads(&quiet_));
    // The same ids return as new contexts under a new generation. The objects still hold the old
    // pointers, and comparing generations keeps CtApiObj from following one into a destroyed
    // context.
    AddReaders({2, 3});
    BYTE dad = 0;
    BYTE sad = 2;
    EXPECT_EQ(Data(*object, dad, sad, "00 A4 00 00"), Win32(1200));
    // An outdated binding counts as none, so Close reports 1200 instead of releasing the new
    // reader thread's card.
    EXPECT_EQ(object->Close(1), Win32(1200));
    ULONG id = 0;
    EXPECT_EQ(sigAll->GetActivationId(&id), 200);
    // Bound again, it reaches the new thread's reader.
    EXPECT_EQ(Init(*object, 1, 52), S_OK);
    // Init stored the new context together with the new generation, so the check passes again
    // without making a new object.
    EXPECT_EQ(Data(*object, dad, sad, "00 A4 00 00"), S_OK);
}

TEST_F(CtApiObjTest, InfoRunsTheControlRequest) {
    auto object = Object();
    Text tag("NO_SUCH_REQUEST");
    // Kept as a bare BSTR because Info frees the string it is given and puts a new one in its
    // place, even when the text is unchanged. The answer of one request is thus the input of the
    // next, and the last one is freed at the end.
    BSTR data = platform::com::BstrFromLatin1("<PARAMETER/>");
    EXPECT_EQ(object->Info(tag.bstr, &data), 0);
    EXPECT_EQ(platform::com::Latin1FromBstr(data), "<PARAMETER/>");
    Text suspend("CT_SUSPEND");
    // 87 is Win32's ERROR_INVALID_PARAMETER as a plain number, not wrapped by HRESULT_FROM_WIN32.
    EXPECT_EQ(object->Info(suspend.bstr, &data), 87);
    Text pt("PT");
    EXPECT_EQ(object->Info(pt.bstr, &data), 0);
    EXPECT_EQ(platform::com::Latin1FromBstr(data), "OK");
    SysFreeString(data);
}

// Whatever a client sends, the log shows the first 1024 characters of a request and of its answer.
TEST_F(CtApiObjTest, TheLogShowsABoundedExcerptOfEachControlRequest) {
    const char* key = CReaderPortMgr::kProductKey;
    // The log settings can be made before or after the object, but must precede Info: each call
    // opens its output anew under this key.
    registry_values::WriteDword(registry_values::Root::Machine, key, "Protocol", 3);
    registry_values::WriteText(registry_values::Root::Machine, key, "ProtocolDir", "C:\\logs");
    std::filesystem::create_directories(root() / "c" / "logs");
    auto object = Object();
    Text tag(std::string(5000, 'T'));
    BSTR data = platform::com::BstrFromLatin1(std::string(64000, 'D'));
    EXPECT_EQ(object->Info(tag.bstr, &data), 0);
    SysFreeString(data);
    const auto size = std::filesystem::file_size(root() / "c" / "logs" / "PCSC_CT_INFO.log");
    EXPECT_GT(size, 3 * 1024u);
    EXPECT_LT(size, 4 * 1024u);
}

TEST_F(CtApiObjTest, SigAllObjAnswersPlainNumbers) {
    auto sigAll = CComPtr<CSigAllObj>(new CSigAllObj(&threads_));
    ULONG status = 9;
    EXPECT_EQ(sigAll->GetCardStatus(&status), 200);
    EXPECT_EQ(sigAll->Close(), 200);
    EXPECT_EQ(sigAll->Init(54), 21);
    // The failed Init on port 54 still occupies the object, so even a valid port is refused with
    // 1247 until Close, which for the same reason answers 0 and not 200.
    EXPECT_EQ(sigAll->Init(52), 1247) << "the id stays set until Close";
    EXPECT_EQ(sigAll->GetCardStatus(&status), 200) << "no context found";
    EXPECT_EQ(sigAll->Close(), 0);
    EXPECT_EQ(sigAll->Init(52), 0);
    EXPECT_EQ(sigAll->GetCardStatus(&status), 0);
    EXPECT_EQ(status, 1u);
    // A status of 0 stands for an inserted card and 1 for none, the reverse of what a truth value
    // would suggest.
    open_.cardInserted = TRUE;
    EXPECT_EQ(sigAll->GetCardStatus(&status), 0);
    EXPECT_EQ(status, 0u);
    ULONG id = 0;
    EXPECT_EQ(sigAll->IncrementActivationId(), 0);
    EXPECT_EQ(sigAll->GetActivationId(&id), 0);
    EXPECT_EQ(id, 8u);
    Text code("01 02 03");
    Text wrong("01 02 04");
    EXPECT_EQ(sigAll->SetAuthCode(code.bstr), 0);
    // The 1 of a mismatch is positive, so SUCCEEDED would hold for it; the number itself has to be
    // compared. The mismatch also wipes the stored code, hence the second SetAuthCode before the
    // matching check.
    EXPECT_EQ(sigAll->VerifyAuthCode(wrong.bstr), 1);
    EXPECT_EQ(open_.authCode.GetLength(), 0u) << "no code is left stored";
    EXPECT_EQ(sigAll->SetAuthCode(code.bstr), 0);
    EXPECT_EQ(sigAll->VerifyAuthCode(code.bstr), 0);
}

// The two roads to the objects' members: the interface, and by name through IDispatch as a script
// calls (numbers as 32-bit VARIANTs, the [in, out] and [out] values by reference to a VARIANT).
enum class Road { Interface, ByName };

class ServiceObjectRoadTest : public CtApiObjTest, public ::testing::WithParamInterface<Road> {
protected:
    void SetUp() override {
        CtApiObjTest::SetUp();
        // Without the registered type library GetIDsOfNames and Invoke find no type and answer
        // E_NOTIMPL, and every call by name would fail.
        RegisterServiceInterfaces();  // the type library the objects' IDispatch answers from
    }
    static VARIANT Number(LONG value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = value;
        return v;
    }
    // The VARIANT owns the new string. Passed by value, ByName frees it; passed through Ref, the
    // caller has to clear it.
    static VARIANT Texts(const std::string& text) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = platform::com::BstrFromLatin1(text);
        return v;
    }
    static VARIANT Ref(VARIANT* to) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BYREF | VT_VARIANT;
        // Only points at the caller's VARIANT, which must outlive the call and receives the out
        // value.
        v.pvarVal = to;
        return v;
    }
    // A member by name with its arguments in their order; a failure as the HRESULT the member gave.
    static HRESULT ByName(IDispatch* object, const char16_t* name, std::vector<VARIANT> args, VARIANT* result = nullptr,
                          WORD flags = DISPATCH_METHOD) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = 0;
        EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
        // IDispatch expects the arguments last to first: Init's {ctn, port, info} is passed as
        // {info, port, ctn}.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        EXCEPINFO exception{};
        const HRESULT hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &exception, nullptr);
        // The copies in args share their strings with these, so they are cleared here once and not
        // there. References are left out, since their targets belong to the caller, who still
        // reads them.
        for (VARIANT& v : reversed)
            if ((v.vt & VT_BYREF) == 0) VariantClear(&v);
        // A member's failure HRESULT travels in the exception's scode, so a 1167 from Init
        // compares equal on both roads.
        return hr == DISP_E_EXCEPTION ? exception.scode : hr;
    }

    HRESULT InitOn(CCtApiObj& object, USHORT ctn, USHORT port) {
        if (GetParam() == Road::Interface) return Init(object, ctn, port);
        return ByName(&object, u"Init", {Number(ctn), Number(port), Texts("")});
    }
    HRESULT CloseOn(CCtApiObj& object, USHORT ctn) {
        return GetParam() == Road::Interface ? object.Close(ctn) : ByName(&object, u"Close", {Number(ctn)});
    }
    HRESULT DataOn(CCtApiObj& object, BYTE& dad, BYTE& sad, const std::string& command, std::string& answer) {
        if (GetParam() == Road::Interface) return Data(object, dad, sad, command, &answer);
        VARIANT dadValue = Number(dad), sadValue = Number(sad), out;
        VariantInit(&out);
        const HRESULT hr =
            ByName(&object, u"Data", {Number(1), Ref(&dadValue), Ref(&sadValue), Texts(command), Ref(&out)});
        // The type tells which field is valid: VT_UI1 for a byte written back, otherwise the
        // 32-bit number as Number made it.
        dad = dadValue.vt == VT_UI1 ? dadValue.bVal : static_cast<BYTE>(dadValue.lVal);
        sad = sadValue.vt == VT_UI1 ? sadValue.bVal : static_cast<BYTE>(sadValue.lVal);
        answer = out.vt == VT_BSTR ? platform::com::Latin1FromBstr(out.bstrVal) : std::string();
        VariantClear(&out);
        return hr;
    }
    HRESULT InfoOn(CCtApiObj& object, const std::string& tag, std::string& data) {
        if (GetParam() == Road::Interface) {
            Text tagText(tag);
            BSTR text = platform::com::BstrFromLatin1(data);
            const HRESULT hr = object.Info(tagText.bstr, &text);
            data = platform::com::Latin1FromBstr(text);
            SysFreeString(text);
            return hr;
        }
        VARIANT text = Texts(data);
        const HRESULT hr = ByName(&object, u"Info", {Texts(tag), Ref(&text)});
        // A value that is no longer a string yields a text no test expects, so the comparison
        // fails instead of reading a wrong field.
        data = text.vt == VT_BSTR ? platform::com::Latin1FromBstr(text.bstrVal) : "(not a text)";
        VariantClear(&text);
        return hr;
    }
    // A SigAllObj member without or with one number out.
    HRESULT SigAll(CSigAllObj& object, const char16_t* name, std::vector<VARIANT> args, HRESULT (CSigAllObj::*direct)(),
                   ULONG* out = nullptr, HRESULT (CSigAllObj::*directOut)(ULONG*) = nullptr) {
        if (GetParam() == Road::Interface) {
            // This road does not use the arguments, and ByName is not there to free them. Callers
            // give either direct or directOut, the latter together with out.
            for (VARIANT& v : args) VariantClear(&v);
            return direct != nullptr ? (object.*direct)() : (object.*directOut)(out);
        }
        VARIANT value;
        VariantInit(&value);
        if (out != nullptr) args.push_back(Ref(&value));
        const HRESULT hr = ByName(&object, name, std::move(args));
        // Another type leaves the caller's number as it was; status starts at 9, so a lost out
        // value shows up against the expected 1.
        if (out != nullptr && value.vt == VT_UI4) *out = value.ulVal;
        return hr;
    }
};

// Every member of CtApiObj through either road gives the same answers and out values.
TEST_P(ServiceObjectRoadTest, CtApiObjAnswersTheSameOnBothRoads) {
    auto object = Object();
    EXPECT_EQ(InitOn(*object, 5500, 54), Win32(21));
    EXPECT_EQ(InitOn(*object, 1, 53), Win32(1167));
    ASSERT_EQ(InitOn(*object, 1, 52), S_OK);
    BYTE dad = 1, sad = 2;
    std::string answer;
    // A pause of 0 milliseconds: the fixed answer comes back without an exchange with the reader.
    EXPECT_EQ(DataOn(*object, dad, sad, "FF FF 00", answer), S_OK);
    EXPECT_EQ(answer, "00 01 02 90 01 ");
    EXPECT_EQ(dad, 1);
    EXPECT_EQ(sad, 2);
    dad = 0;
    EXPECT_EQ(DataOn(*object, dad, sad, "00 A4 04 00", answer), S_OK);
    EXPECT_EQ(answer, "90 00 ");
    EXPECT_EQ(open_.Journal().back(), "Data 00 02 00 A4 04 00");
    open_.dataResult = -8;
    EXPECT_EQ(DataOn(*object, dad, sad, "00 B0 00 00", answer), Win32(1117));
    std::string data = "unchanged";
    EXPECT_EQ(InfoOn(*object, "NO_SUCH_REQUEST", data), S_OK);
    EXPECT_EQ(data, "unchanged");
    EXPECT_EQ(CloseOn(*object, 1), S_OK);
    EXPECT_EQ(CloseOn(*object, 1), Win32(1200));
    EXPECT_EQ(DataOn(*object, dad, sad, "00 B0 00 00", answer), Win32(1200));
}

// ... and so does every member of SigAllObj, its plain numbers included.
TEST_P(ServiceObjectRoadTest, SigAllObjAnswersTheSameOnBothRoads) {
    auto sigAll = CComPtr<CSigAllObj>(new CSigAllObj(&threads_));
    CSigAllObj& o = *sigAll;
    ULONG status = 9;
    auto init = [&](ULONG port) {
        return GetParam() == Road::Interface ? o.Init(port) : ByName(&o, u"Init", {Number(static_cast<LONG>(port))});
    };
    auto code = [&](const char16_t* name, const std::string& hex) {
        if (GetParam() == Road::ByName) return ByName(&o, name, {Texts(hex)});
        Text text(hex);
        // On the interface road each name other than SetAuthCode ends in VerifyAuthCode, so a
        // further member needs its own branch here.
        return std::u16string(name) == u"SetAuthCode" ? o.SetAuthCode(text.bstr) : o.VerifyAuthCode(text.bstr);
    };
    EXPECT_EQ(SigAll(o, u"GetCardStatus", {}, nullptr, &status, &CSigAllObj::GetCardStatus), 200);
    EXPECT_EQ(SigAll(o, u"Close", {}, &CSigAllObj::Close), 200);
    EXPECT_EQ(init(54), 21);
    EXPECT_EQ(init(52), 1247);
    EXPECT_EQ(SigAll(o, u"Close", {}, &CSigAllObj::Close), 0);
    EXPECT_EQ(init(52), 0);
    EXPECT_EQ(SigAll(o, u"GetCardStatus", {}, nullptr, &status, &CSigAllObj::GetCardStatus), 0);
    EXPECT_EQ(status, 1u);
    LONG cardStatus = 5;
    // The property has no value of its own: called directly it returns 0 and leaves the 5 alone.
    // By name only the result's type is checked, not its number.
    if (GetParam() == Road::Interface) {
        EXPECT_EQ(o.get_m_nCardStatus(&cardStatus), 0);
        EXPECT_EQ(cardStatus, 5) << "no value set";
    } else {
        VARIANT value;
        VariantInit(&value);
        EXPECT_EQ(ByName(&o, u"m_nCardStatus", {}, &value, DISPATCH_PROPERTYGET), 0);
        EXPECT_EQ(value.vt, VT_I4);
    }
    ULONG id = 0;
    EXPECT_EQ(SigAll(o, u"IncrementActivationId", {}, &CSigAllObj::IncrementActivationId), 0);
    EXPECT_EQ(SigAll(o, u"GetActivationId", {}, nullptr, &id, &CSigAllObj::GetActivationId), 0);
    EXPECT_EQ(id, 8u);
    EXPECT_EQ(code(u"SetAuthCode", "01 02 03"), 0);
    EXPECT_EQ(code(u"VerifyAuthCode", "01 02 04"), 1) << "a plain number, not lost on the way";
    EXPECT_EQ(open_.authCode.GetLength(), 0u);
    EXPECT_EQ(code(u"SetAuthCode", "01 02 03"), 0);
    EXPECT_EQ(code(u"VerifyAuthCode", "01 02 03"), 0);
}

// Runs each TEST_P once per road, with the road's name as the test's suffix; the plain tests of
// CtApiObjTest are not repeated.
INSTANTIATE_TEST_SUITE_P(Roads, ServiceObjectRoadTest, ::testing::Values(Road::Interface, Road::ByName),
                         [](const auto& info) { return info.param == Road::Interface ? "Interface" : "ByName"; });

}  // namespace
