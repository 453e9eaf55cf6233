// A second reader pulled while the PC/SC service brings it up, at every step of the bring-up: before
// the service lists it; as soon as it lists it (the service still waits for its device, its PC/SC
// name not yet there); with its device open while the service registers its names (the device's
// name listed, the friendly name not yet); and once both names are registered. Each time the reader leaves the service's reader list, the
// PC/SC reader list and the reader database, the PnP id moves on, and the next reader plugged is
// served in its place under the same id and name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cardaccess/ctapi_entry_points.h"
#include "platform/base/library.h"
#include "platform/scard/reader_database.h"
#include "platform/scard/winscard.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

// The second USB reader: the service's second reader thread, port 53.
constexpr const char* kReaderId = "ID=\"3\"";
constexpr const char* kNumberSuffix = " 53";

bool EndsWith53(const std::string& name) {
    return name.size() > 3 && name.compare(name.size() - 3, 3, kNumberSuffix) == 0;
}

// When the reader is pulled, as the service's bring-up goes.
enum class Moment { kAtPlug, kListed, kDeviceOpen, kRegistered };

struct Case {
    const char* name;
    Moment moment;
};

class CardsvcUnplugTest : public testing_support::TempRootTest, public testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(vinta_.PlugReader()) << vinta_.Error();
        const fs::path system32 = root() / "c" / "Windows" / "System32";
        fs::create_directories(system32);
        fs::copy_file(testing_support::ChildProcess::OwnFolder().parent_path() / "standins" / "libctcore32.so",
                      system32 / "libctcore32.so", fs::copy_options::overwrite_existing);
        // Every reader thread logs to a channel of its own.
        ASSERT_TRUE(vinta_.StartService({{"ProtocolNum", 32}})) << vinta_.Error();
        ctcore_.emplace("ctcore32.dll");
        ASSERT_TRUE(ctcore_->IsLoaded());
        info_ = reinterpret_cast<PFN_CT_INFO>(GetProcAddress(ctcore_->Get(), "CT_info"));
        ASSERT_NE(info_, nullptr);
        ASSERT_NE(vinta_.Context(), 0u);
        // The vinta is served (its thread has started the second reader's thread, which waits).
        ASSERT_TRUE(testing_support::Eventually([&] { return Listed(testing_support::ServedVinta::kDeviceName); },
                                                std::chrono::seconds(60)))
            << vinta_.ServiceLog();
        ASSERT_TRUE(testing_support::Eventually(
            [&] { return Log().find("MAIN:  Kavira PC/SC Service gestartet") != std::string::npos; },
            std::chrono::seconds(60)))
            << Log();
    }
    void TearDown() override {
        ctcore_.reset();
        vinta_.Stop();
    }
    // A control request through CT_info; the answer, empty when it failed.
    std::string Info(const char* request, const std::string& text) {
        std::vector<char> buffer(64000, '\0');
        text.copy(buffer.data(), buffer.size() - 1);
        std::string name = request;
        if (info_(name.data(), buffer.data()) != 0) return {};
        return buffer.data();
    }
    // The service's list of connected readers (the short form: one READER with its ID each).
    std::string Connected() { return Info("GET_CONNECTED_READERS", ""); }
    bool ServiceLists() { return Connected().find(kReaderId) != std::string::npos; }
    static std::string PnpOf(const std::string& answer) {
        const std::size_t at = answer.find("PNP=\"");
        return at == std::string::npos ? std::string() : answer.substr(at + 5, answer.find('"', at + 5) - at - 5);
    }
    std::string PnpId() { return PnpOf(Info("GET_PNP_ID", "")); }
    std::vector<std::string> Readers() {
        std::vector<char> multi(8192);
        DWORD length = static_cast<DWORD>(multi.size());
        if (SCardListReadersA(vinta_.Context(), nullptr, multi.data(), &length) != SCARD_S_SUCCESS) return {};
        std::vector<std::string> names;
        const char* end = multi.data() + std::min<std::size_t>(length, multi.size() - 1);
        for (const char* p = multi.data(); p < end && *p != '\0'; p += std::strlen(p) + 1)
            names.emplace_back(p);
        return names;
    }
    bool Listed(const std::string& name) {
        for (const auto& listed : Readers())
            if (listed == name) return true;
        return false;
    }
    // The second reader's PC/SC names: its device name and its friendly name.
    int PcScNames() {
        int count = 0;
        for (const auto& listed : Readers()) count += EndsWith53(listed) ? 1 : 0;
        return count;
    }
    // Entries of the reader database that name the second reader (its friendly name, introduced).
    int DatabaseEntries() {
        int count = 0;
        for (const auto& entry : scard::ReaderDatabase().Entries())
            count += EndsWith53(entry.name) || EndsWith53(entry.device) ? 1 : 0;
        return count;
    }
    std::string Log() { return service_.Log("PC-SC USB02", 12000); }
    std::string Situation() {
        std::string names;
        for (const auto& listed : Readers()) names += "\n  " + listed;
        return "\nservice list: " + Connected() + "\nPC/SC readers:" + names + "\nreader thread 2:\n" + Log();
    }
    // Plugs a pinpad and pulls it at the moment; the PnP id the service last answered while it
    // listed the reader (empty when it never did).
    std::string PlugAndPull(Moment moment) {
        auto reader = sim_.Plug("pinpad");
        EXPECT_TRUE(reader) << sim_.Error();
        if (!reader) return {};
        std::string listedPnp;
        // The PnP id is taken from the same answer that lists the reader.
        auto look = [&] {
            const std::string answer = Connected();
            if (answer.find(kReaderId) == std::string::npos) return false;
            listedPnp = PnpOf(answer);
            return true;
        };
        switch (moment) {
            case Moment::kAtPlug:
                break;
            case Moment::kListed:
                EXPECT_TRUE(testing_support::Eventually(look, std::chrono::seconds(60))) << Situation();
                break;
            case Moment::kDeviceOpen:
                EXPECT_TRUE(testing_support::Eventually(
                    [&] { return Log().find("CTMGR:  Versuche IFD Device zu initialisieren...") != std::string::npos; },
                    std::chrono::seconds(60)))
                    << Situation();
                look();
                break;
            case Moment::kRegistered:
                EXPECT_TRUE(testing_support::Eventually([&] { return PcScNames() == 2; }, std::chrono::seconds(60)))
                    << Situation();
                look();
                break;
        }
        EXPECT_TRUE(sim_.Unplug(*reader)) << sim_.Error();
        // Until the reader has left the service's list, each answer that still lists it is the one
        // its PnP id must move on from.
        EXPECT_TRUE(testing_support::Eventually([&] { return !look(); }, std::chrono::seconds(60)))
            << "still listed" << Situation();
        return listedPnp;
    }

    testing_support::ServedVinta vinta_{root()};
    testing_support::SimUsbRoot& sim_ = vinta_.Sim();
    testing_support::InstalledCardService& service_ = vinta_.Service();
    std::optional<platform::Library> ctcore_;
    PFN_CT_INFO info_ = nullptr;
};

TEST_P(CardsvcUnplugTest, TheReaderLeavesEveryListAndTheNextOneIsServedInItsPlace) {
    const std::string listedPnp = PlugAndPull(GetParam().moment);
    EXPECT_TRUE(testing_support::Eventually([&] { return PcScNames() == 0 && DatabaseEntries() == 0; },
                                            std::chrono::seconds(60)))
        << Situation();
    // Gone for good: a look a while later finds it neither listed nor back.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(ServiceLists()) << Situation();
    EXPECT_EQ(PcScNames(), 0) << Situation();
    const std::string pnp = PnpId();
    ASSERT_FALSE(pnp.empty());
    if (!listedPnp.empty()) {
        EXPECT_NE(pnp, listedPnp) << "the PnP id stayed where it was while the reader was listed";
    }

    // The next reader takes the same thread, id and names, and moves the PnP id on.
    auto next = sim_.Plug("pinpad");
    ASSERT_TRUE(next) << sim_.Error();
    EXPECT_TRUE(testing_support::Eventually([&] { return ServiceLists(); }, std::chrono::seconds(60))) << Situation();
    EXPECT_TRUE(testing_support::Eventually([&] { return PcScNames() == 2; }, std::chrono::seconds(60))) << Situation();
    EXPECT_TRUE(Listed("VARNOX Kavira pinpad/vinta USB 53")) << Situation();
    EXPECT_NE(PnpId(), pnp);
    EXPECT_TRUE(Listed(testing_support::ServedVinta::kDeviceName)) << "the vinta is served throughout";
}

INSTANTIATE_TEST_SUITE_P(Moments, CardsvcUnplugTest,
                         testing::Values(Case{"BeforeTheServiceListsIt", Moment::kAtPlug},
                                         Case{"AsSoonAsTheServiceListsIt", Moment::kListed},
                                         Case{"WhileTheServiceRegistersItsNames", Moment::kDeviceOpen},
                                         Case{"OnceItsNamesAreRegistered", Moment::kRegistered}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
