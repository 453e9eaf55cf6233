// The signature workplace on a root with the PC/SC service and a simulated vinta: the suite's files
// copied where the installer puts them, the service started, the reader's PC/SC name waited for.
#include "testing/signature_service_root.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/scard/winscard.h"
#include "testing/child_process.h"
#include "testing/eventually.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

constexpr const char* kReaderPrefix = "VARNOX Kavira";

// The first of the suite's readers the smart-card API lists, empty when none.
// The reader's PC/SC names as the smart-card API lists them: its device name first, then the
// friendly name the service introduces.
std::vector<std::string> ListedNames() {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return {};
    std::vector<char> multi(4096);
    DWORD length = static_cast<DWORD>(multi.size());
    std::vector<std::string> found;
    if (SCardListReadersA(context, nullptr, multi.data(), &length) == SCARD_S_SUCCESS) {
        for (const char* p = multi.data(); p < multi.data() + length && *p != '\0'; p += std::strlen(p) + 1)
            if (std::strncmp(p, kReaderPrefix, std::strlen(kReaderPrefix)) == 0) found.emplace_back(p);
    }
    SCardReleaseContext(context);
    return found;
}

std::string ListedReader() {
    const auto names = ListedNames();
    return names.empty() ? std::string() : names.front();
}

// Whether the smart-card API reports a card in the reader.
bool CardPresent(const std::string& reader) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    SCARD_READERSTATEA state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const bool present = SCardGetStatusChangeA(context, 0, &state, 1) == SCARD_S_SUCCESS &&
                         (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    SCardReleaseContext(context);
    return present;
}

}  // namespace

SignatureServiceRoot::SignatureServiceRoot(fs::path root, fs::path programs)
    : root_(std::move(root)), programs_(programs.empty() ? ChildProcess::OwnFolder() : std::move(programs)),
      vinta_(root_, programs_) {}

SignatureServiceRoot::~SignatureServiceRoot() { Stop(); }

void SignatureServiceRoot::Stop() { vinta_.Stop(); }

fs::path SignatureServiceRoot::InstallFolder() const {
    return root_ / "c" / "Program Files" / "VARNOX" / "Kavira Base Components";
}

fs::path SignatureServiceRoot::Install(const std::string& file) {
    std::error_code error;
    fs::create_directories(InstallFolder(), error);
    fs::path from = programs_ / file;
    if (!fs::exists(from)) from = programs_.parent_path() / "standins" / file;  // the stand-ins lie beside bin/
    const fs::path to = InstallFolder() / file;
    if (!fs::exists(to) && !fs::copy_file(from, to, error)) {
        error_ = "cannot install " + file + ": " + error.message();
        return {};
    }
    return to;
}

bool SignatureServiceRoot::Start(const std::string& cardOptions, const std::string& model) {
    return PlugReader(cardOptions, model) && StartService();
}

bool SignatureServiceRoot::PlugReader(const std::string& cardOptions, const std::string& model) {
    if (!vinta_.PlugReader("signature", cardOptions, model)) {
        error_ = vinta_.Error();
        return false;
    }
    return true;
}

bool SignatureServiceRoot::StartService(const std::vector<std::pair<const char*, DWORD>>& settings) {
    for (const char* file : {"libquillet.so", "libreaderpick.so", "infokeeper", "libctcore32.so"})
        if (Install(file).empty()) return false;
    std::error_code error;
    fs::create_directories(HomeFolder(), error);
    fs::permissions(HomeFolder(), fs::perms(0755), error);
    ::setenv("ZKA_SIG_HOME", kHome, 1);
    if (!vinta_.StartService(settings)) {
        error_ = vinta_.Error();
        return false;
    }
    if (!Eventually([&] { return !(pcscName_ = ListedReader()).empty(); }, std::chrono::seconds(60))) {
        error_ = "the service did not list the reader";
        return false;
    }
    // The service learns of a card that was in before it started on its first look at the reader,
    // and resets it then: a session must not begin before that.
    if (!WaitForCard(true)) {
        error_ = "the service did not see the card";
        return false;
    }
    // Nor before the reader has its friendly name: the signature API keeps a session's card data
    // under the reader's name it chose, and a later program would choose the friendly name.
    if (!Eventually([&] { return ListedNames().size() >= 2; }, std::chrono::seconds(60))) {
        error_ = "the service did not introduce the reader's friendly name";
        return false;
    }
    return true;
}

bool SignatureServiceRoot::WaitForCard(bool present) {
    return Eventually([&] { return CardPresent(pcscName_) == present; }, std::chrono::seconds(60));
}

std::string SignatureServiceRoot::WaitForPinPrompt() {
    // The reader logs each keypad entry it starts; one logged after the last one seen is the new prompt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string entry;
        for (const auto& line : vinta_.Sim().Control().Log(Reader(), 60))
            if (line.find("on the keypad") != std::string::npos) entry = line;
        if (!entry.empty() && entry != lastEntry_) {
            lastEntry_ = entry;
            auto display = vinta_.Sim().Control().Display(Reader());
            return display ? (*display)[0] + (*display)[1] : entry;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "no keypad entry started";
    return {};
}

std::string SignatureServiceRoot::ServiceLog(std::size_t tail) const {
    std::string all;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root_ / "c" / "logs", error)) {
        std::ifstream log(entry.path());
        all += "--- " + entry.path().filename().string() + "\n";
        all.append(std::istreambuf_iterator<char>(log), {});
    }
    return all.size() > tail ? all.substr(all.size() - tail) : all;
}

}  // namespace testing_support
