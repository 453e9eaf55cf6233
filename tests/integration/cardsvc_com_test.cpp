// The PC/SC service's COM side through the installed service and a simulated vinta reader: a CT-API
// program that loads the ctcore32 stand-in and uses the reader the service holds, control requests
// through CT_info, a client killed while bound, and a second local user whose reads are answered,
// whose setters are refused and whose forged process id changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cardaccess/ctapi_entry_points.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/data/xml_file.h"
#include "common/system/registry.h"
#include "platform/base/console_user.h"
#include "platform/base/library.h"
#include "platform/client/processes/service_control.h"
#include "platform/client/objects/synch.h"
#include "readerpick/zka_reader_selection.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/served_vinta.h"
#include "testing/one_entry_attributes.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";
constexpr WORD kPort = 52;
constexpr const char* kOtherUser = "65534";

std::string HexOf(const BYTE* bytes, WORD count) {
    std::string text;
    char two[4];
    for (WORD i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02X ", bytes[i]);
        text += two;
    }
    return text;
}

std::vector<BYTE> Bytes(const std::string& hex) {
    std::vector<BYTE> bytes;
    for (std::size_t i = 0; i + 1 < hex.size() + 1; i += 3) bytes.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string PromptHex(const char* text) {
    std::string hex;
    for (const char* c = text; *c != '\0'; ++c) hex += HexOf(reinterpret_cast<const BYTE*>(c), 1);
    return hex;
}

class CardsvcComTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(vinta_.PlugReader("signature")) << vinta_.Error();
        reader_ = vinta_.Reader();
        const fs::path system32 = root() / "c" / "Windows" / "System32";
        fs::create_directories(system32);
        fs::copy_file(testing_support::ChildProcess::OwnFolder().parent_path() / "standins" / "libctcore32.so",
                      system32 / "libctcore32.so", fs::copy_options::overwrite_existing);
        ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
        ctcore_.emplace("ctcore32.dll");
        ASSERT_TRUE(ctcore_->IsLoaded());
        init_ = Bind<PFN_CT_INIT>("CT_init");
        data_ = Bind<PFN_CT_DATA>("CT_data");
        close_ = Bind<PFN_CT_CLOSE>("CT_close");
        info_ = Bind<PFN_CT_INFO>("CT_info");
        // The service has the reader open once the full list names it connected.
        ASSERT_TRUE(testing_support::Eventually([&] { return Record(2, "CONNECTED") == "2"; }, std::chrono::seconds(60)))
            << ServiceLog("PC-SC USB01");
    }
    void TearDown() override {
        ctcore_.reset();
        vinta_.Stop();
    }
    template <typename F>
    F Bind(const char* name) {
        return reinterpret_cast<F>(GetProcAddress(ctcore_->Get(), name));
    }
    std::string ServiceLog(const std::string& channel) { return service_.Log(channel); }
    // CT_info with the text; the answer replaces it.
    int Info(const char* request, std::string& text) {
        std::vector<char> buffer(64000, '\0');
        text.copy(buffer.data(), buffer.size() - 1);
        std::string name = request;
        const int result = info_(name.data(), buffer.data());
        text = buffer.data();
        return result;
    }
    // One child element of the full record of the reader; empty when the reader is not listed.
    std::string Record(int readerId, const char* element) {
        std::string text = "<PARAMETER><READER_TYPE>" + std::to_string(readerId) + "</READER_TYPE></PARAMETER>";
        if (Info("GET_CONNECTED_READERS", text) != 0) return {};
        CXmlFile doc(text);
        doc.ResetPos();
        if (!doc.FindElem("CONNECTED_READERS") || !doc.FindChildElem("READER")) return {};
        doc.IntoElem();
        return doc.FindChildElem(element) ? doc.GetChildData() : std::string();
    }
    // CT_data of CTN 1; the answer in hex, or "error <n>".
    std::string Data(BYTE& dad, BYTE& sad, const std::string& command) {
        std::vector<BYTE> bytes = Bytes(command);
        BYTE answer[600];
        WORD length = sizeof answer;
        const int result = data_(1, &dad, &sad, static_cast<WORD>(bytes.size()), bytes.data(), &length, answer);
        return result == 0 ? HexOf(answer, length) : "error " + std::to_string(result);
    }
    // The helper program, as another user when `uid` is given.
    std::vector<std::string> Helper(const std::vector<std::string>& args, const char* uid = nullptr) {
        std::vector<std::string> all;
        if (uid != nullptr) all = {"--as-uid", uid};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    int HelperInfo(const char* request, const std::string& text, std::string& answer, const char* uid = nullptr) {
        const fs::path out = outFolder_ / "answer.xml";
        fs::remove(out);
        testing_support::ChildProcess child("kvctapi_client", Helper({"info", request, text, out.string()}, uid));
        const DWORD code = child.Wait(60000);
        std::ifstream in(out);
        answer.assign(std::istreambuf_iterator<char>(in), {});
        return static_cast<int>(code);
    }
    // A folder every user may write, for the helper's answers.
    void MakeOutFolder() {
        outFolder_ = root() / "out";
        fs::create_directories(outFolder_);
        ::chmod(outFolder_.c_str(), 01777);
    }

    testing_support::ServedVinta vinta_{root()};
    testing_support::SimUsbRoot& sim_ = vinta_.Sim();
    testing_support::InstalledCardService& service_ = vinta_.Service();
    std::uint32_t reader_ = 0;
    std::optional<platform::Library> ctcore_;
    PFN_CT_INIT init_ = nullptr;
    PFN_CT_DATA data_ = nullptr;
    PFN_CT_CLOSE close_ = nullptr;
    PFN_CT_INFO info_ = nullptr;
    fs::path outFolder_;
};

TEST_F(CardsvcComTest, ACtApiProgramUsesTheReaderTheServiceHolds) {
    EXPECT_EQ(init_(5500, kPort), 0) << "presence test";
    EXPECT_EQ(init_(5500, kPort + 20), -1) << "no reader thread";
    ASSERT_EQ(init_(1, kPort), 0) << ServiceLog("PCSC_CT_INFO");
    EXPECT_EQ(Record(2, "CTAPI_PID"), std::to_string(::getpid()));
    EXPECT_EQ(Record(2, "CTAPI_APP"), fs::read_symlink("/proc/self/exe").filename().string());
    // Each worker's alive stamp is the wall clock's seconds since 1970 (their low 32 bits), written on
    // every pass.
    for (const char* stamp : {"TIMESTAMP_CTAPI_MGR", "TIMESTAMP_CARD_MGR", "TIMESTAMP_REQUEST_MGR"}) {
        std::string text;
        EXPECT_TRUE(testing_support::Eventually(
            [&] {
                text = Record(2, stamp);
                const auto now = static_cast<std::uint32_t>(std::time(nullptr));
                const auto value = static_cast<std::uint32_t>(std::strtoll(text.c_str(), nullptr, 10));
                return !text.empty() && now - value <= 60;
            },
            std::chrono::seconds(30)))
            << stamp << " = " << text << ", now " << std::time(nullptr);
    }

    BYTE dad = 1;
    BYTE sad = 2;
    EXPECT_EQ(Data(dad, sad, "FF FF 0A"), "00 01 02 90 01 ");
    EXPECT_EQ(dad, 1);
    dad = 200;
    EXPECT_EQ(Data(dad, sad, "00"), "");
    dad = 201;
    EXPECT_EQ(Data(dad, sad, "00"), "");
    dad = 101;
    EXPECT_EQ(Data(dad, sad, "00 00 00 00"), "error -1") << "the service's own destination is refused";

    // The PIN typed on the reader's keypad while the service carries the command.
    const std::string verify = "20 18 01 00 3A 80 01 14 50 20 " + PromptHex("Bitte Signatur- PIN eingeben:   ") +
                               "51 02 06 0C 52 0F 02 06 00 20 00 81 08 2F FF FF FF FF FF FF FF";
    auto answer = std::async(std::launch::async, [&] {
        BYTE d = 1;
        BYTE s = 2;
        return Data(d, s, verify);
    });
    // Typed once the reader shows the prompt.
    EXPECT_TRUE(testing_support::Eventually(
        [&] {
            auto display = sim_.Control().Display(reader_);
            return display && (*display)[0] == "Bitte Signatur- ";
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(sim_.Control().TypePin(reader_, "123456"));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answer.get(), "90 00 ") << ServiceLog("PCSC_CT_INFO");

    EXPECT_EQ(close_(1), 0);
    EXPECT_EQ(Record(2, "CTAPI_PID"), "0");
    EXPECT_EQ(close_(1), -1) << "closed already";
}

TEST_F(CardsvcComTest, AClientKilledWhileBoundIsClearedByTheProcessWatcher) {
    testing_support::OneEntryAttributes everyone(SECURITY_WORLD_SID_AUTHORITY, SYNCHRONIZE | EVENT_MODIFY_STATE);
    HANDLE ready = CreateEventA(everyone.Get(), TRUE, FALSE, "ctapi_client_ready");
    ASSERT_NE(ready, nullptr);
    testing_support::ChildProcess client("kvctapi_client", {"bind", std::to_string(kPort), "ctapi_client_ready"});
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    CloseHandle(ready);
    EXPECT_EQ(Record(2, "CTAPI_PID"), std::to_string(client.Pid()));
    EXPECT_EQ(Record(2, "CTAPI_APP"), "kvctapi_client");
    client.Kill();
    EXPECT_TRUE(testing_support::Eventually([&] { return Record(2, "CTAPI_PID") == "0"; }, std::chrono::seconds(30)));
    EXPECT_EQ(Record(2, "INV_CTAPI_OBJ"), "1");
}

TEST_F(CardsvcComTest, ASecondUserReadsButChangesNothingAndForgesNoProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
    ::chmod(root().c_str(), 0755);
    MakeOutFolder();
    std::string answer;
    EXPECT_EQ(HelperInfo("GET_SYS_CONFIG", "", answer, kOtherUser), 0);
    EXPECT_NE(answer.find("<SYS_CONFIG"), std::string::npos) << answer;
    EXPECT_EQ(HelperInfo("GET_CONNECTED_READERS", "", answer, kOtherUser), 0);
    EXPECT_NE(answer.find("<READER ID=\"2\""), std::string::npos) << answer;

    DWORD dim = 1;
    CRegistry(HKEY_LOCAL_MACHINE).WriteDword(kProductKey, "DimDesktop", &dim);
    const std::string setter = "<PARAMETER><DIM_DESKTOP>0</DIM_DESKTOP></PARAMETER>";
    EXPECT_EQ(HelperInfo("SET_PARAM_DIM_DESKTOP", setter, answer, kOtherUser), 255);
    EXPECT_EQ(HelperInfo("CT_SUSPEND", "<READER_TYPE>2</READER_TYPE>", answer, kOtherUser), 255);
    CRegistry(HKEY_LOCAL_MACHINE).ReadDword(kProductKey, "DimDesktop", dim);
    EXPECT_EQ(dim, 1u);
    EXPECT_EQ(Record(2, "CONNECTED"), "2") << "not suspended";

    // At the console, the same user may change the seat's dimming, but neither the machine's language
    // nor a reader's suspension.
    {
        const fs::path file = root() / platform::kConsoleUidFile;
        std::ofstream(file) << kOtherUser << "\n";
        ::chmod(file.c_str(), 0644);
    }
    EXPECT_EQ(HelperInfo("SET_PARAM_DIM_DESKTOP", setter, answer, kOtherUser), 0);
    CRegistry(HKEY_LOCAL_MACHINE).ReadDword(kProductKey, "DimDesktop", dim);
    EXPECT_EQ(dim, 0u);
    const std::string language = "<PARAMETER><LANG_ID>XX</LANG_ID></PARAMETER>";
    EXPECT_EQ(HelperInfo("SET_PARAM_LANG_ID", language, answer, kOtherUser), 255);
    EXPECT_EQ(HelperInfo("CT_SUSPEND", "<READER_TYPE>2</READER_TYPE>", answer, kOtherUser), 255);
    std::string stored;
    CRegistry(HKEY_LOCAL_MACHINE).ReadString(kProductKey, "LangID", stored);
    EXPECT_NE(stored, "XX");
    EXPECT_EQ(Record(2, "CONNECTED"), "2") << "not suspended";

    // A document naming the test's own process binds the helper's process.
    testing_support::OneEntryAttributes everyone(SECURITY_WORLD_SID_AUTHORITY, SYNCHRONIZE | EVENT_MODIFY_STATE);
    HANDLE ready = CreateEventA(everyone.Get(), TRUE, FALSE, "ctapi_forge_ready");
    ASSERT_NE(ready, nullptr);
    testing_support::ChildProcess forger(
        "kvctapi_client", Helper({"forge", std::to_string(kPort), std::to_string(::getpid()), "ctapi_forge_ready"}, kOtherUser));
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    CloseHandle(ready);
    EXPECT_EQ(Record(2, "CTAPI_PID"), std::to_string(forger.Pid()));
    EXPECT_EQ(Record(2, "CTAPI_APP"), "kvctapi_client");
    forger.Kill();
}

TEST_F(CardsvcComTest, AReaderOneProgramHoldsIsBusyForEveryOtherProgramOfAnyUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
    ::chmod(root().c_str(), 0755);
    ASSERT_EQ(init_(1, kPort), 0) << ServiceLog("PCSC_CT_INFO");
    testing_support::OneEntryAttributes everyone(SECURITY_WORLD_SID_AUTHORITY, SYNCHRONIZE | EVENT_MODIFY_STATE);
    HANDLE ready = CreateEventA(everyone.Get(), TRUE, FALSE, "ctapi_busy_ready");
    ASSERT_NE(ready, nullptr);
    // The CT-API's busy result (-22) to a second program, of this user or another one.
    for (const char* uid : {static_cast<const char*>(nullptr), kOtherUser}) {
        testing_support::ChildProcess other("kvctapi_client", Helper({"bind", std::to_string(kPort), "ctapi_busy_ready"}, uid));
        EXPECT_EQ(other.Wait(60000), 234u) << (uid != nullptr ? "another user" : "this user") << ServiceLog("PCSC_CT_INFO");
    }
    EXPECT_EQ(Record(2, "CTAPI_PID"), std::to_string(::getpid()));
    BYTE dad = 1;
    BYTE sad = 2;
    EXPECT_EQ(Data(dad, sad, "FF FF 00"), "00 01 02 90 01 ") << "the holder goes on";
    // Once the holder lets go, the other user's program binds.
    EXPECT_EQ(close_(1), 0);
    testing_support::ChildProcess other("kvctapi_client", Helper({"bind", std::to_string(kPort), "ctapi_busy_ready"}, kOtherUser));
    EXPECT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    CloseHandle(ready);
    EXPECT_EQ(Record(2, "CTAPI_PID"), std::to_string(other.Pid()));
    EXPECT_EQ(init_(1, kPort), -22) << "and holds it now";
    other.Kill();
}

// The application-protection code a client leaves through the SigAllObj is its user's: another
// user's verify, wrong or right, answers "no match" and leaves the code (and the card) to its owner.
TEST_F(CardsvcComTest, AnotherUserNeitherUsesNorWipesTheProtectionCodeThroughTheSigAllObj) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
    ::chmod(root().c_str(), 0755);
    const std::string port = std::to_string(kPort);
    const std::string code = "C0 DE C0 DE C0 DE C0 DE C0 DE C0 DE C0 DE C0 DE C0 DE C0 DE";
    auto sigAll = [&](const char* method, const std::string& value, const char* uid = nullptr) {
        testing_support::ChildProcess client("kvctapi_client", Helper({"sigall", port, method, value}, uid));
        return client.Wait(60000);
    };
    // The service's first look at the card and the smart-card subsystem's power-up of it (each clears
    // any code) come before the code is set; under load the power-up can come seconds after the look.
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return Record(2, "CARD_STATUS") == "1" && Record(2, "ACTIVATION_ID") != "0"; }, std::chrono::seconds(30)));
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return ServiceLog("PC-SC USB01").find("RQMGR: ATR #") != std::string::npos; }, std::chrono::seconds(30)))
        << ServiceLog("PC-SC USB01");
    ASSERT_EQ(sigAll("set", code), 0u);
    // On the smart-card subsystem's side, through the reader's attribute, his verify (the right code
    // too) is refused as the security violation it is, not answered as done.
    MakeOutFolder();
    std::string plain = code;
    plain.erase(std::remove(plain.begin(), plain.end(), ' '), plain.end());
    for (const std::string& value : {std::string(40, 'F'), plain}) {
        const fs::path file = outFolder_ / "set-attr";
        fs::remove(file);
        testing_support::ChildProcess other(
            "cardsvc_test_helper",
            Helper({"set-attr", testing_support::ServedVinta::kDeviceName, "7BA03", value, file.string()}, kOtherUser));
        EXPECT_EQ(other.Wait(60000), 0u);
        std::ifstream in(file);
        const std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(calls.find("set-attr 8010006A"), std::string::npos) << calls << ServiceLog("PC-SC USB01");
    }
    EXPECT_EQ(sigAll("verify", "FF FF FF FF", kOtherUser), 1u) << "a wrong code of another user";
    EXPECT_EQ(sigAll("verify", code, kOtherUser), 1u) << "the right code of another user";
    EXPECT_EQ(sigAll("set", "FF FF FF FF", kOtherUser), 0u);
    EXPECT_EQ(sigAll("verify", code), 0u) << "the owner's code stands" << ServiceLog("PC-SC USB01");
}

// A client that calls by name (a script) through the objects' IDispatch gets, as another user, exactly
// what the same user gets through the interfaces: the same numbers and answers, setters refused the
// same way, and the owner's protection code neither used nor wiped.
TEST_F(CardsvcComTest, AnotherUserGetsByNameWhatTheInterfaceGivesHim) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
    ::chmod(root().c_str(), 0755);
    MakeOutFolder();
    auto info = [&](const char* mode, const char* request, const std::string& text, std::string& answer) {
        const fs::path out = outFolder_ / (std::string(mode) + ".xml");
        fs::remove(out);
        testing_support::ChildProcess child("kvctapi_client", Helper({mode, request, text, out.string()}, kOtherUser));
        const DWORD code = child.Wait(60000);
        std::ifstream in(out);
        answer.assign(std::istreambuf_iterator<char>(in), {});
        return code;
    };
    DWORD dim = 1;
    CRegistry(HKEY_LOCAL_MACHINE).WriteDword(kProductKey, "DimDesktop", &dim);
    const struct {
        const char* request;
        std::string text;
    } requests[] = {
        {"GET_CONNECTED_READERS", "<PARAMETER><READER_TYPE>-1</READER_TYPE></PARAMETER>"},
        {"SET_PARAM_DIM_DESKTOP", "<PARAMETER><DIM_DESKTOP>0</DIM_DESKTOP></PARAMETER>"},
        {"CT_SUSPEND", "<READER_TYPE>2</READER_TYPE>"},
        {"NO_SUCH_REQUEST", "unchanged"},
    };
    for (const auto& r : requests) {
        std::string throughInterface, byName;
        const DWORD interfaceCode = info("com-info", r.request, r.text, throughInterface);
        EXPECT_EQ(info("com-info-invoke", r.request, r.text, byName), interfaceCode) << r.request;
        // The live list may change between two asks (the card's state settling); the rest must be the same.
        if (std::string(r.request) == "GET_CONNECTED_READERS") {
            for (const std::string* answer : {&throughInterface, &byName})
                EXPECT_NE(answer->find("<READER ID=\"2\""), std::string::npos) << *answer;
        } else {
            EXPECT_EQ(byName, throughInterface) << r.request;
        }
    }
    CRegistry(HKEY_LOCAL_MACHINE).ReadDword(kProductKey, "DimDesktop", dim);
    EXPECT_EQ(dim, 1u) << "refused on both roads";
    EXPECT_EQ(Record(2, "CONNECTED"), "2") << "not suspended";

    const std::string port = std::to_string(kPort);
    const std::string code = "C0 DE C0 DE C0 DE C0 DE C0 DE C0 DE C0 DE C0 DE C0 DE C0 DE";
    auto sigAll = [&](const char* mode, const char* method, const std::string& value, const char* uid) {
        testing_support::ChildProcess client("kvctapi_client", Helper({mode, port, method, value}, uid));
        return client.Wait(60000);
    };
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return Record(2, "CARD_STATUS") == "1" && Record(2, "ACTIVATION_ID") != "0"; }, std::chrono::seconds(30)));
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return ServiceLog("PC-SC USB01").find("RQMGR: ATR #") != std::string::npos; }, std::chrono::seconds(30)))
        << ServiceLog("PC-SC USB01");
    ASSERT_EQ(sigAll("sigall", "set", code, nullptr), 0u);
    for (const char* mode : {"sigall", "sigall-invoke"})
        EXPECT_EQ(sigAll(mode, "verify", code, kOtherUser), 1u) << mode << ": the right code of another user";
    EXPECT_EQ(sigAll("sigall-invoke", "verify", code, nullptr), 0u) << "the owner's code stands, and matches by name";
}

TEST_F(CardsvcComTest, ControlRequestsThroughCtInfo) {
    std::string text = "<PARAMETER><READER_TYPE>-1</READER_TYPE></PARAMETER>";
    ASSERT_EQ(Info("GET_CONNECTED_READERS", text), 0);
    CXmlFile readers(text);
    readers.ResetPos();
    ASSERT_TRUE(readers.FindElem("CONNECTED_READERS"));
    ASSERT_TRUE(readers.FindChildElem("READER"));
    EXPECT_EQ(readers.GetChildAttrib("ID"), "2");
    readers.IntoElem();
    EXPECT_EQ(readers.GetChildText("READER_PT_ID"), "2") << "vinta";
    text.clear();
    ASSERT_EQ(Info("GET_SYS_CONFIG", text), 0);
    EXPECT_NE(text.find("<LANG_ID>DE</LANG_ID>"), std::string::npos) << text;
    text = "<x/>";
    EXPECT_EQ(Info("PT", text), 0);
    EXPECT_EQ(text, "OK");
    // Suspended, the reader is closed and still listed; resumed, it is opened again.
    text = "<READER_TYPE>2</READER_TYPE>";
    EXPECT_EQ(Info("CT_SUSPEND", text), 0) << ServiceLog("PC-SC Service");
    EXPECT_EQ(Record(2, "CONNECTED"), "0");
    EXPECT_NE(ServiceLog("PC-SC Service").find("INFO: CT_SUSPEND - Stop(0)"), std::string::npos)
        << "the requests log to the service's channel";
    text = "<READER_TYPE>2</READER_TYPE>";
    EXPECT_EQ(Info("CT_RESUME", text), 0);
    EXPECT_TRUE(testing_support::Eventually([&] { return Record(2, "CONNECTED") == "2"; }, std::chrono::seconds(30)));
}

TEST_F(CardsvcComTest, TheCommonRuntimeAndTheReaderSelectionReadTheLiveList) {
    // Both bind "ctcore32.dll" by name, as they do on a user's machine. The reader is listed as
    // connected before the service has registered its PC/SC name, and its first name is the driver's
    // until the friendly name replaces it: both are read until they name the reader alike.
    std::unique_ptr<CPcScReaderMgr> list;
    std::vector<char> name(CZkaReaderSelection::kReaderNameSize, '\0');
    ASSERT_TRUE(testing_support::Eventually(
        [&] {
            list = std::make_unique<CPcScReaderMgr>();
            list->Setup(FALSE, FALSE, 3);
            if (list->GetCount() != 1u || CZkaReaderSelection::PcScNameOf(*list->GetAt(0)).empty()) return false;
            std::fill(name.begin(), name.end(), '\0');
            return CZkaReaderSelection::GetZkaReader("1.0.0", name.data()) == 1 &&
                   std::string(name.data()) == CZkaReaderSelection::PcScNameOf(*list->GetAt(0));
        },
        std::chrono::seconds(30)))
        << "list: " << (list && list->GetCount() > 0 ? CZkaReaderSelection::PcScNameOf(*list->GetAt(0)) : "")
        << ", selection: " << name.data();
    CPcScReaderMgr& readers = *list;
    EXPECT_EQ(readers.GetAt(0)->m_nReaderId, 2);
    CPcScSysConfig config;
    ASSERT_TRUE(CPcScReaderMgr::GetSysConfig(config));
    EXPECT_EQ(config.m_strLangId, "DE");
    EXPECT_EQ(config.m_nSupportPcSc, 1);
    EXPECT_NE(std::string(name.data()).find("vinta"), std::string::npos) << name.data();
}

}  // namespace
