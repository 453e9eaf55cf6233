// The thread manager: set-up of the installed reader lines, start and stop of their threads, the
// reader groups and the clean-up of the smart-card database's stale entries.
#include "cardsvc/threads/pcsc_thread_mgr.h"

#include <cstdio>
#include <exception>
#include <vector>

#include "cardsvc/base/foreign_object.h"
#include "common/cardaccess/pcsc_sub_system.h"
#include "common/system/registry_values.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/library.h"
#include "platform/base/text_case.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "platform/registry/registry.h"
#include "platform/scard/winscard_types.h"

namespace {

constexpr const char* kCalaisReaders = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\Readers";

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

CPcScThreadMgr::CPcScThreadMgr(ReaderThreadFactory factory) : m_factory(std::move(factory)) { CreateStartedEvent(); }

CPcScThreadMgr::~CPcScThreadMgr() {
    // Whatever still runs is told to end and joined before its object goes.
    std::lock_guard add(m_addLock);
    std::lock_guard table(m_tableLock);
    for (auto& thread : m_threads)
        if (thread) thread->PostQuitMessage();
    for (auto& thread : m_threads) thread.reset();
}

void CPcScThreadMgr::CreateStartedEvent() {
    // Other users' programs wait for it; only the service sets and resets it.
    auto event = std::make_unique<CNamedEventPcScServiceStarted>();
    if (!event->Create(FALSE, SYNCHRONIZE)) {
        m_sStartedEventRefused = "cannot be made (" + std::to_string(GetLastError()) + ")";
        return;
    }
    // One another, unprivileged user made first would stand for a service that never started.
    std::uint32_t creator = 0;
    if (MadeByAnotherUser(event->GetHandle(), creator)) {
        m_sStartedEventRefused = "belongs to another user (uid " + std::to_string(creator) + ")";
        return;
    }
    m_startedEvent = std::move(event);
}

void CPcScThreadMgr::Log(const std::string& text) { m_pDebug.load()->Write(text.c_str(), TRUE); }

int CPcScThreadMgr::GetCount() {
    std::lock_guard table(m_tableLock);
    return m_nCount;
}

BOOL CPcScThreadMgr::Setup() {
    Log("TM: Setup");
    if (m_nStatus != eIdle) {
        Log("TM: Setup failed due to wrong status");
        return FALSE;
    }
    Reset();
    SetupReaderGroups();
    Log("TM: Searching now for installed reader classes...");
    const auto append = [this](std::unique_ptr<CPcScMainThread> thread) -> CPcScMainThread* {
        if (!thread) return nullptr;
        std::lock_guard table(m_tableLock);
        if (m_nCount >= kMaxThreads) {
            Log("TM: ##ERROR thread table full (" + std::to_string(kMaxThreads) + ")");
            return nullptr;
        }
        m_threads[static_cast<std::size_t>(m_nCount)] = std::move(thread);
        return m_threads[static_cast<std::size_t>(m_nCount++)].get();
    };
    if (CReaderPortMgr::IsLineInstalled(eReaderLineUsb)) {
        Log("TM: USB reader class found");
        DWORD count = registry_values::GetDword(registry_values::Root::Machine, CReaderPortMgr::kProductKey,
                                                "StartPcScThreads", 1);
        Log("TM:  -> Starting USB Threads: " + std::to_string(count));
        if (count > kMaxUsbThreads) {
            Log("TM: ##WARNING only " + std::to_string(kMaxUsbThreads) + " USB readers exist");
            count = kMaxUsbThreads;
        }
        for (DWORD n = 1; n <= count && m_factory.usb; ++n) append(m_factory.usb(static_cast<int>(n)));
    }
    if (CReaderPortMgr::IsLineInstalled(eReaderLineBox)) {
        Log("TM: Palvio reader class found");
        if (m_factory.box) {
            CPcScMainThread* first = append(m_factory.box(1));
            if (first != nullptr && m_factory.boxSecond) append(m_factory.boxSecond(first->Context()));
        }
    }
    m_bSetup = TRUE;
    return TRUE;
}

void CPcScThreadMgr::SetupReaderGroups() {
    Log("TM: SetupReaderGroups");
    CPcScSubSystem::WaitForSmartCardService(3000);
    platform::Library library(CPcScSubSystem::GetLibraryName().c_str());
    const auto establish =
        reinterpret_cast<PFN_SCardEstablishContext>(GetProcAddress(library.Get(), "SCardEstablishContext"));
    const auto release = reinterpret_cast<PFN_SCardReleaseContext>(GetProcAddress(library.Get(), "SCardReleaseContext"));
    using IntroduceGroup = LONG (*)(SCARDCONTEXT, const char*);
    const auto introduce = reinterpret_cast<IntroduceGroup>(GetProcAddress(library.Get(), "SCardIntroduceReaderGroupA"));
    if (establish == nullptr || release == nullptr || introduce == nullptr) return;
    SCARDCONTEXT context = 0;
    if (establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return;
    // The RFID group comes into being with its first reader.
    for (std::size_t i = 0; i + 1 < kReaderGroups.size(); ++i) introduce(context, kReaderGroups[i]);
    release(context);
}

BOOL CPcScThreadMgr::StartThreads(CDebugOutput* debug) {
    if (debug != nullptr) m_pDebug = debug;
    Log("TM: StartThreads ()");
    Log("TM: IsSetup <" + std::to_string(m_bSetup) + ">");
    if (!m_bSetup) {
        Log("TM: Setting up Rersources");
        Setup();
    }
    m_nStatus = eStarting;
    Log("TM: StartThreads - Thread Count: " + std::to_string(GetCount()));
    bool failed = false;
    for (int i = 0;; ++i) {
        CPcScMainThread* thread = nullptr;
        {
            std::lock_guard table(m_tableLock);
            if (i >= m_nCount) break;
            thread = m_threads[static_cast<std::size_t>(i)].get();
        }
        // A thread AddReader appended meanwhile is AddReader's to start.
        if (thread->IsStarted()) continue;
        const std::string index = std::to_string(i);
        Log("TM: CreatingThread <" + index + ">...");
        if (!thread->CreateThread()) continue;
        Log("TM: Thread <" + index + "> created");
        if (WaitForSingleObject(thread->StartupDoneEvent(), kStartUpWaitMs) != WAIT_OBJECT_0) {
            Log("TM: ##ERROR starting Thread <" + index + ">");
            if (!thread->IsRunning()) failed = true;
        } else {
            Log("TM: Thread <" + index + "> started");
        }
    }
    m_nStatus = eRunning;
    if (m_startedEvent) {
        m_startedEvent->Set();
    } else {
        Log("TM: ##WARNING \"" + CNamedEventPcScServiceStarted().GetName() + "\" " + m_sStartedEventRefused +
            " - not set");
    }
    return failed ? FALSE : TRUE;
}

BOOL CPcScThreadMgr::StopThreads() {
    platform::Clock& clock = platform::GetClock();
    const std::uint64_t start = clock.SteadyMs();
    Log("TM: Stopping Threads now...");
    try {
        {
            // Under the table lock: a thread AddReader appends from now on is refused, and every one
            // appended before gets its quit message below.
            std::lock_guard table(m_tableLock);
            if (m_nStatus != eRunning) return FALSE;
            m_nStatus = eStopping;
            for (int i = 0; i < m_nCount; ++i) {
                CPcScMainThread& thread = *m_threads[static_cast<std::size_t>(i)];
                Log("TM: Sending Thread <" + Hex(thread.m_nThreadID) + "> Quit Request");
                thread.PostQuitMessage();
            }
        }
        Log("TM: Waiting for Threads to terminate....");
        // Waits for one running thread after the other, each wait woken at once by its end, until
        // none runs or the time is up.
        bool timeout = false;
        for (;;) {
            HANDLE ended = FirstRunningThreadsEndedEvent();
            if (ended == nullptr) break;
            const std::uint64_t waited = clock.SteadyMs() - start;
            if (waited >= kStopWaitMs) {
                timeout = true;
                break;
            }
            WaitForSingleObject(ended, static_cast<DWORD>(kStopWaitMs - waited));
        }
        Log("TM: Sleeping for 500 ms..");
        clock.SleepMs(500);
        Log(timeout ? "TM: Timeout!" : "TM: No Timeout!");
        m_nStatus = eIdle;
        Log("TM: Resetting Resources");
        Reset();
        Log("TM: Resources Resetted");
        return timeout ? FALSE : TRUE;
    } catch (const std::exception& e) {
        Log(std::string("TM: Exception (") + e.what() + ")");
    } catch (...) {
        Log("TM: Exception (...)");
    }
    return FALSE;
}

BOOL CPcScThreadMgr::Reset() {
    Log("TM: Reset - Start");
    ForgetReaderGroups();
    if (m_nStatus != eIdle) return FALSE;
    // The threads are joined before their objects go: every wait in a reader thread is bounded,
    // so one that outlived the stop's time-out still ends. Under the add lock, so that no
    // AddReader is starting a thread of this table meanwhile.
    std::lock_guard add(m_addLock);
    std::array<std::unique_ptr<CPcScMainThread>, kMaxThreads> threads;
    {
        std::lock_guard table(m_tableLock);
        for (int i = 0; i < m_nCount; ++i) threads[static_cast<std::size_t>(i)] = std::move(m_threads[static_cast<std::size_t>(i)]);
        m_nCount = 0;
        m_bSetup = FALSE;
        ++m_nGeneration;
    }
    for (auto& thread : threads)
        if (thread) thread->PostQuitMessage();
    for (auto& thread : threads) {
        if (!thread) continue;
        // The wait runs on the platform clock, so that the thread's own timed waits go on.
        if (thread->IsStarted())
            while (WaitForSingleObject(thread->EndedEvent(), 60000) == WAIT_TIMEOUT) {
            }
    }
    {
        // The COM calls and control requests that still use a context of these threads end first.
        std::unique_lock use(m_useLock);
        for (auto& thread : threads) thread.reset();
    }
    if (m_startedEvent) m_startedEvent->Reset();
    Log("TM: Reset - Stop");
    return TRUE;
}

LONG CPcScThreadMgr::ForgetReaderGroups() {
    BOOL wow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &wow64)) wow64 = FALSE;
    const REGSAM view = wow64 ? KEY_WOW64_64KEY : 0;
    Log("ForgetReaderGroups - Start");
    HKEY readers = nullptr;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCalaisReaders, 0, KEY_ALL_ACCESS | view, &readers);
    if (result != ERROR_SUCCESS) return result;
    for (DWORD index = 0;;) {
        char name[513] = {};
        DWORD length = 512;
        result = RegEnumKeyExA(readers, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (result != ERROR_SUCCESS) break;
        const std::string upper = platform::ToUpperCase(name);
        if (upper.find("VARNOX") != std::string::npos && upper.find("KAVIRA RFID LUMEN") == std::string::npos &&
            (wow64 ? RegDeleteKeyExA(readers, name, KEY_WOW64_64KEY, 0) : RegDeleteKeyA(readers, name)) ==
                ERROR_SUCCESS) {
            // The next entry has moved to this index.
            continue;
        }
        ++index;
    }
    RegCloseKey(readers);
    return result == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : result;
}

BOOL CPcScThreadMgr::AddReader(std::unique_ptr<CPcScMainThread> thread) {
    if (!thread) return FALSE;
    Log("TR-MGR: AddReader: " + thread->Context().m_sThreadName);
    std::lock_guard add(m_addLock);
    CPcScMainThread* added = nullptr;
    {
        std::lock_guard table(m_tableLock);
        Log("TR-MGR: Thread Count (0): " + std::to_string(m_nCount));
        if (m_nStatus != eRunning && m_nStatus != eStarting) {
            // The threads stop: a new one would be left without its quit message.
            Log("TR-MGR: ##ERROR AddReader refused - the threads are not running");
            return FALSE;
        }
        // A reader has one thread: with more than one USB thread made at set-up, opening reader n asks
        // for the thread of n + 1, which exists already; a second one would contend for the same device.
        const ReaderId id = thread->Context().m_nReaderId;
        if (FindContextByReaderIdLocked(id) != nullptr) {
            Log("TR-MGR: AddReader: reader " + std::to_string(id) + " has its thread already");
            return TRUE;
        }
        if (m_nCount >= kMaxThreads) {
            Log("TR-MGR: ##ERROR AddReader refused - thread table full (" + std::to_string(kMaxThreads) + ")");
            return FALSE;
        }
        added = thread.get();
        m_threads[static_cast<std::size_t>(m_nCount++)] = std::move(thread);
    }
    BOOL result = added->CreateThread();
    if (result && WaitForSingleObject(added->StartupDoneEvent(), kStartUpWaitMs) != WAIT_OBJECT_0)
        result = added->IsRunning();
    Log("TR-MGR: Thread Count (1): " + std::to_string(GetCount()));
    return result;
}

CPcScReaderContext* CPcScThreadMgr::FindContextByReaderId(ReaderId id) {
    std::lock_guard table(m_tableLock);
    return FindContextByReaderIdLocked(id);
}

CPcScReaderContext* CPcScThreadMgr::FindContextByReaderIdLocked(ReaderId id) {
    for (int i = 0; i < m_nCount; ++i) {
        CPcScReaderContext& context = m_threads[static_cast<std::size_t>(i)]->Context();
        if (context.m_nReaderId == id) return &context;
    }
    return nullptr;
}

std::vector<CPcScReaderContext*> CPcScThreadMgr::GetContexts() {
    std::lock_guard table(m_tableLock);
    std::vector<CPcScReaderContext*> contexts;
    for (int i = 0; i < m_nCount; ++i)
        if (m_threads[static_cast<std::size_t>(i)]) contexts.push_back(&m_threads[static_cast<std::size_t>(i)]->Context());
    return contexts;
}

CPcScReaderContext* CPcScThreadMgr::FindContextByPort(CtPortNumber port) {
    // The port slots are read afresh on every conversion, into an object of this call's own: the
    // look-ups come from several threads.
    CReaderPortMgr ports;
    const ReaderId id = ports.GetReaderOfPort(port);
    if (id == eReaderTypeNone) return nullptr;
    return FindContextByReaderId(id);
}

HANDLE CPcScThreadMgr::FirstRunningThreadsEndedEvent() {
    std::lock_guard table(m_tableLock);
    for (int i = 0; i < m_nCount; ++i)
        if (m_threads[static_cast<std::size_t>(i)]->IsRunning()) return m_threads[static_cast<std::size_t>(i)]->EndedEvent();
    return nullptr;
}

int CPcScThreadMgr::CountRunning() {
    std::lock_guard table(m_tableLock);
    int running = 0;
    for (int i = 0; i < m_nCount; ++i)
        if (m_threads[static_cast<std::size_t>(i)]->IsRunning()) ++running;
    return running;
}
