// The calling-home trigger: the two intervals on the platform clock, the signer check and the start.
#include "cardsvc/serial/calling_home_mgr.h"

#include <chrono>

#include "cardsvc/launch/signer_check.h"
#include "cardsvc/launch/user_session_start.h"
#include "common/system/registry.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/client/processes/trusted_program.h"

namespace {

constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";
constexpr char kDeviceManager[] = "devcenter.exe";

}  // namespace

CCallingHomeMgr& TheCallingHomeMgr() {
    static CCallingHomeMgr* instance = new CCallingHomeMgr();
    return *instance;
}

CCallingHomeMgr::~CCallingHomeMgr() { Stop(); }

std::int64_t CCallingHomeMgr::NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(platform::GetClock().Now().time_since_epoch()).count();
}

void CCallingHomeMgr::Log(const std::string& text) {
    if (m_pDebug != nullptr) m_pDebug->WriteText(text).WriteText("\n");
}

void CCallingHomeMgr::Init(CDebugOutput* debug) {
    m_nRestartInterval = 120;
    m_nPlugInterval = 60;
    m_pDebug = debug;
    m_tStartTime = NowSeconds();
    m_tLastRestartStart = m_tStartTime;
    m_bInitialised = true;
    if (m_timer.joinable()) return;
    m_bStop = false;
    // Counted from here, not from whenever the thread gets to run.
    m_nFirstTurnMs = platform::GetClock().SteadyMs() + 1000;
    m_timer = std::thread([this] { TimerThread(); });
}

void CCallingHomeMgr::Stop() {
    if (!m_timer.joinable()) return;
    {
        std::lock_guard guard(m_stopLock);
        m_bStop = true;
    }
    m_stopChanged.notify_all();
    m_timer.join();
}

void CCallingHomeMgr::TimerThread() {
    // A turn each second on the platform clock, counted from the start: a turn that comes late
    // (a busy machine, a test clock moved on) is made up at once, not pushed back. A test clock is
    // looked at every few milliseconds, the system clock is slept on.
    std::uint64_t next = m_nFirstTurnMs;
    std::unique_lock lock(m_stopLock);
    for (;;) {
        const std::uint64_t now = platform::GetClock().SteadyMs();
        if (now < next) {
            const auto slice = platform::UsesSystemClock() ? std::chrono::milliseconds(next - now)
                                                           : std::chrono::milliseconds(2);
            if (m_stopChanged.wait_for(lock, slice, [this] { return m_bStop; })) break;
            continue;
        }
        if (m_bStop) break;
        next += 1000;
        lock.unlock();
        if (NowSeconds() - m_tStartTime > 60) Trigger(0);
        ++m_nTurns;
        lock.lock();
    }
}

void CCallingHomeMgr::SetRestartInterval(DWORD seconds) {
    m_nRestartInterval = seconds;
    Log("CBH: restart interval " + std::to_string(seconds) + " s");
}

void CCallingHomeMgr::Trigger(int plug) {
    // Before the service's start-up made it (a reader thread of a test): nothing to start.
    if (!m_bInitialised) return;
    const std::int64_t now = NowSeconds();
    // Differences on the low 32 bits, compared without sign.
    auto since = [now](std::int64_t then) { return static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(then); };
    if (plug != 0) {
        if (since(m_tLastPlugStart) <= m_nPlugInterval) return;
        m_tLastPlugStart = now;
        Start("/PNP");
    } else {
        if (since(m_tLastRestartStart) <= m_nRestartInterval) return;
        m_tLastRestartStart = now;
        Start("/RESTART");
    }
}

void CCallingHomeMgr::Start(const char* mode) {
    std::string installDir;
    CRegistry(HKEY_LOCAL_MACHINE).ReadString(kProductKey, "InstallDir", installDir);
    const std::string program = installDir + "\\" + kDeviceManager;
    Log("CBH: Checking Calling Home Process Signature...");
    // The file checked is the file started: opened once, started from the descriptor.
    std::string why;
    platform::TrustedProgram opened = platform::OpenTrustedProgram(program, why);
    if (!opened.fd || !IsSameSigner(opened.path, m_pDebug, opened.fd.Get())) {
        if (!why.empty()) Log("CBH: " + why);
        Log("CBH: Signature ERROR, not exuecuting..");
        return;
    }
    Log("CBH: Signature OK");
    Log("CBH: Start UI Process in User Session");
    CDebugOutputDummy none;
    StartInConsoleUserSession({program, "/CH", mode}, opened.fd.Get(), "CBH: ", m_pDebug != nullptr ? *m_pDebug : none);
}
