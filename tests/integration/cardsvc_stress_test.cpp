// The PC/SC service road under load for about a minute: programs that read the card's file over and
// over (some inside transactions), a status watcher, the card swapped at varying moments and the
// reader taken over by a CT-API program and given back. Every answer a program gets is checked: a
// success is the card's own answer, and after each disturbance every program reads the card again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/scard/winscard.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/scard_exchange.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDeviceName = testing_support::ServedVinta::kDeviceName;
const std::vector<BYTE> kSelect = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02};
const std::vector<BYTE> kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x0A};
constexpr const char* kFileContent = "5A 08 67 28 00 00 12 34 56 78 90 00 ";
constexpr auto kSoak = 45s;

// One program's loop on a context of its own: connect, select, read, check; on any failure it
// connects again, as an application would.
class Reading {
public:
    Reading(bool transactions, std::atomic<bool>& stop) : transactions_(transactions), stop_(stop) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Reading() { thread_.join(); }
    std::uint64_t Successes() const { return successes_.load(); }
    std::vector<std::string> Wrong() {
        std::lock_guard lock(mutex_);
        return wrong_;
    }

private:
    void Run() {
        SCARDCONTEXT context = 0;
        SCARDHANDLE card = 0;
        while (!stop_) {
            if (context == 0 && SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
                context = 0;
                std::this_thread::sleep_for(10ms);
                continue;
            }
            DWORD protocol = 0;
            if (card == 0 &&
                SCardConnectA(context, kDeviceName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
                    SCARD_S_SUCCESS) {
                card = 0;
                std::this_thread::sleep_for(10ms);  // the reader is away or has no card: ask again soon
                continue;
            }
            const bool transacted = transactions_ && SCardBeginTransaction(card) == SCARD_S_SUCCESS;
            const bool ok = Exchange(card, kSelect, "90 00 ") && Exchange(card, kReadBinary, kFileContent);
            if (transacted) SCardEndTransaction(card, SCARD_LEAVE_CARD);
            if (ok) {
                ++successes_;
            } else {
                SCardDisconnect(card, SCARD_LEAVE_CARD);
                card = 0;
            }
        }
        if (card != 0) SCardDisconnect(card, SCARD_LEAVE_CARD);
        if (context != 0) SCardReleaseContext(context);
    }
    bool Exchange(SCARDHANDLE card, const std::vector<BYTE>& command, const char* expected) {
        BYTE answer[300];
        DWORD length = sizeof answer;
        if (SCardTransmit(card, &g_rgSCardT1Pci, command.data(), static_cast<DWORD>(command.size()), nullptr, answer,
                          &length) != SCARD_S_SUCCESS)
            return false;
        const std::string got = testing_support::HexBytes(answer, length);
        if (got == expected) return true;
        std::lock_guard lock(mutex_);
        wrong_.push_back(testing_support::HexBytes(command.data(), static_cast<DWORD>(command.size())) + "-> " + got);
        return false;
    }

    const bool transactions_;
    std::atomic<bool>& stop_;
    std::atomic<std::uint64_t> successes_{0};
    std::mutex mutex_;
    std::vector<std::string> wrong_;
    std::thread thread_;
};

class ServiceRoadUnderLoad : public testing_support::TempRootTest {
protected:
    void SetUp() override { ASSERT_TRUE(vinta_.Start()) << vinta_.Error(); }
    void TearDown() override { vinta_.Stop(); }

    testing_support::ServedVinta vinta_{root()};
};

TEST_F(ServiceRoadUnderLoad, CardSwapsAndHandOversWhileProgramsReadEveryAnswerRight) {
    auto& sim = vinta_.Sim();
    const std::uint32_t reader = vinta_.Reader();
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Reading>> programs;
    for (int i = 0; i < 4; ++i) programs.push_back(std::make_unique<Reading>(i % 2 == 1, stop));

    // A status watcher: its waits end with a change, a time-out or a reader away, never otherwise.
    std::atomic<int> watcherFailures{0};
    std::thread watcher([&] {
        SCARDCONTEXT context = 0;
        SCARD_READERSTATEA state{};
        state.szReader = kDeviceName;
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        while (!stop) {
            if (context == 0 && SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
                context = 0;
            const LONG rc = context == 0 ? SCARD_E_NO_SERVICE : SCardGetStatusChangeA(context, 200, &state, 1);
            if (rc == SCARD_S_SUCCESS) {
                state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
            } else if (rc != SCARD_E_TIMEOUT && rc != SCARD_E_UNKNOWN_READER && rc != SCARD_E_READER_UNAVAILABLE) {
                ++watcherFailures;
            }
            if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) std::this_thread::sleep_for(10ms);
        }
        if (context != 0) SCardReleaseContext(context);
    });
    // However the test ends, the watcher and the programs stop first.
    struct Stopper {
        std::atomic<bool>& stop;
        std::thread& watcher;
        ~Stopper() {
            stop = true;
            if (watcher.joinable()) watcher.join();
        }
    } stopper{stop, watcher};

    // After a disturbance, every program reads the card again.
    auto everyProgramReads = [&](const std::string& after) {
        std::vector<std::uint64_t> before;
        for (auto& program : programs) before.push_back(program->Successes());
        EXPECT_TRUE(testing_support::Eventually(
            [&] {
                for (std::size_t i = 0; i < programs.size(); ++i)
                    if (programs[i]->Successes() <= before[i]) return false;
                return true;
            },
            30s))
            << after << vinta_.ServiceLog();
    };

    everyProgramReads("the start");
    const auto end = std::chrono::steady_clock::now() + kSoak;
    // The card is out for none, a short or a longer while: the swap lands in different windows of the
    // service's and the resource manager's looks.
    const std::chrono::milliseconds outFor[] = {0ms, 20ms, 150ms, 600ms};
    int swaps = 0, handOvers = 0;
    for (int round = 0; std::chrono::steady_clock::now() < end && !HasFatalFailure(); ++round) {
        if (round % 5 == 4) {
            const fs::path hold = root() / ("hold" + std::to_string(round));
            std::ofstream(hold.string() + ".go") << "go\n";
            testing_support::ChildProcess program("rdrlink_session_helper", {"hold", "52", hold.string()});
            ASSERT_TRUE(testing_support::Eventually([&] { return fs::exists(hold.string() + ".open"); }, 60s))
                << vinta_.ServiceLog();
            program.Kill();
            ++handOvers;
            everyProgramReads("a hand-over");
        } else {
            ASSERT_TRUE(sim.Control().RemoveCard(reader));
            std::this_thread::sleep_for(outFor[round % 4]);
            ASSERT_TRUE(sim.Control().InsertCard(reader, "processor"));
            ++swaps;
            everyProgramReads("a swap, the card out " + std::to_string(outFor[round % 4].count()) + " ms");
        }
    }
    stop = true;
    watcher.join();
    std::vector<std::string> wrong;
    for (auto& program : programs)
        for (const auto& answer : program->Wrong()) wrong.push_back(answer);
    programs.clear();
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
    EXPECT_EQ(watcherFailures.load(), 0);
    EXPECT_GT(swaps, 0);
    EXPECT_GT(handOvers, 0);
}

}  // namespace
