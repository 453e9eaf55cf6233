// The hardware component update: the package's plan executed command by command against one reader.
#include "devcenter/updates/hardware/hw_component_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_module_list.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/file_exception.h"
#include "common/data/file_version_info.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/registry_values.h"
#include "common/system/service_manager.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/updates/hardware/firmware_loader_apdus.h"
#include "devcenter/updates/hardware/hw_update_errors.h"
#include "devcenter/updates/hardware/read_me_dlg.h"
#include "devcenter/updates/transfer/create_directory_chain.h"
#include "devcenter/updates/transfer/folder_bound_name.h"
#include "platform/base/clock.h"
#include "platform/base/library.h"
#include "platform/base/play_sound.h"
#include "platform/base/root.h"
#include "platform/ui/message_box.h"
#include "platform/ui/messages.h"
#include "platform/ui/progress_ctrl.h"
#include "platform/ui/wnd.h"

namespace {

// This counts all tries of one piece, the first included. LoadFile pauses two seconds between
// tries, so a piece refused to the end costs four pauses, about eight seconds, on top of the
// transmissions.
constexpr int kChunkTries = 5;
// CloseCtAndWait spends about a second on each round (ten sleeps of 100 ms), so this bounds the
// sleeping part of the wait after a reset at about 45 seconds.
constexpr int kResetRounds = 45;
// Rounds are counted from 0 and those below this number do not probe the reader, so the first
// probe comes at the end of round 26, after about 27 seconds.
constexpr int kResetMinRounds = 26;
// The progress steps of one load, which the platform's firmware update makes through its callback.
constexpr int kCcidSteps = 360;

std::string LangText(const std::string& key) { return GetLanguageManager().GetText(key); }

// A language text with printf arguments, bounded.
template <typename... Args>
std::string Filled(const std::string& key, Args... args) {
    // The language text itself is the format string, so the type and order of the arguments must
    // match its placeholders in every language. A longer result is cut at 2047 characters.
    char text[2048];
    std::snprintf(text, sizeof text, LangText(key).c_str(), args...);
    return text;
}

std::string HexOf(const BYTE* bytes, std::size_t size) {
    std::string out;
    // Room for two digits, the blank and the terminating zero. The bytes 90 00 give "90 00 ", with
    // the blank kept at the end.
    char two[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02X ", bytes[i]);
        out += two;
    }
    return out;
}

// An empty folder stays empty, so that a name appended to it remains relative instead of turning
// into a path from the root.
std::string WithBackslash(std::string folder) {
    if (!folder.empty() && folder.back() != '\\') folder += '\\';
    return folder;
}

}  // namespace

CHwComponentUpdate::CHwComponentUpdate() = default;

// The folder lives as long as the object and not just for one update, because Play starts sounds
// asynchronously and their files must still be there after it returns. An empty name means that no
// readme or sound was ever asked for. Errors are dropped, since nothing can be reported from here.
CHwComponentUpdate::~CHwComponentUpdate() {
    if (!m_strTempFolder.empty()) {
        if (auto host = platform::MapWindowsPath(m_strTempFolder)) {
            std::error_code ignored;
            std::filesystem::remove_all(*host, ignored);
        }
    }
}

std::string CHwComponentUpdate::LogFilePath() {
    return WithBackslash(CEditionDataMgr::GetEditionData().m_strLogDir) + "FirmUpdate.log";
}

// In silent mode nobody can answer, so the box is replaced by a fixed reply. The low four bits of
// the style hold the button set: MB_RETRYCANCEL with MB_ICONERROR is 0x15, which leaves 5 and
// gives IDCANCEL. That reply is what ends the retry loop of CheckCtAccess; IDRETRY here would keep
// a silent run looping for as long as the reader is refused.
int CHwComponentUpdate::ShowMessageBox(const std::string& text, UINT style) {
    if (m_bSilent) {
        const UINT buttons = style & 0x0F;
        return buttons == MB_RETRYCANCEL || buttons == MB_OKCANCEL ? IDCANCEL : IDOK;
    }
    return AfxMessageBox(text, style);
}

int CHwComponentUpdate::ShowReadmeDialog(const std::string& address) {
    // ShowReadme treats everything but IDOK as a refusal, so a silent run ends with
    // kErrHwReadmeCancelled when the package brings a readme.
    if (m_bSilent) return IDCANCEL;
    CReadMeDlg readme;
    readme.m_strUrl = address;
    return readme.DoModal();
}

void CHwComponentUpdate::Log(const std::string& text) { m_log.Write((text + "\n").c_str(), FALSE); }

void CHwComponentUpdate::LogLoadHeader(const char* title, const CHwModuleSection& module) {
    Log(title);
    Log(" * Dateiname: <" + module.m_strFileName + ">");
    Log(" * ModulID: <" + module.m_strId + ">");
}

std::array<BYTE, 4> CHwComponentUpdate::LoaderCode() const {
    // The code every reader's loader expects; a machine may name another in its settings.
    std::array<BYTE, 4> code = {0x4B, 0x56, 0x4C, 0x44};
    const std::string text = registry_values::GetText(registry_values::Root::Machine, kLoaderCodeKey, kLoaderCodeValue, "");
    if (!text.empty()) {
        CMemBlock bytes(text.c_str());
        // Only a setting that yields exactly four bytes replaces the built-in code; with another
        // length the default stays in force and no error is raised.
        if (bytes.GetLength() == 4) std::copy(bytes.GetData(), bytes.GetData() + 4, code.begin());
    }
    return code;
}

// The folder is made on the first call and its name kept, so later calls return the same one and
// the destructor knows what to remove. Process id 4711 at a clock reading of 90000 ms gives
// "fwupd-4711-90000\". The closing backslash lets callers append a file name directly.
std::string CHwComponentUpdate::PrivateTempFolder() {
    if (m_strTempFolder.empty()) {
        // A folder of this run alone, readable by its user only: the package's readme and sounds go
        // there and nowhere else.
        const std::string folder = WithBackslash(CEditionDataMgr::GetEditionData().m_strTempDir) + "fwupd-" +
                                   std::to_string(::getpid()) + "-" + std::to_string(platform::GetClock().SteadyMs()) + "\\";
        CreateDirectoryChain(folder);
        if (auto host = platform::MapWindowsPath(folder)) ::chmod(host->c_str(), 0700);
        m_strTempFolder = folder;
    }
    return m_strTempFolder;
}

// Runs `work` on a second thread and calls `tick` on the calling thread about every 10 ms until it
// ends, so `tick` may touch the window while `work` must not. Neither may let an exception out:
// one leaving `work` ends the program through std::terminate, and so does one leaving `tick`,
// because the thread would be destroyed before it is joined. What both capture by reference stays
// valid, as the function returns only after the join.
void CHwComponentUpdate::RunOnWorker(const std::function<void()>& work, const std::function<void()>& tick) {
    // The worker and this thread share only what `work` writes, read after the join. The wait is
    // for the worker's end in real time (a test clock must not run out the worker's own bounds
    // while this thread only keeps the window alive).
    std::promise<void> finished;
    std::future<void> ended = finished.get_future();
    std::thread worker([&] {
        work();
        finished.set_value();
    });
    while (ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        platform::ui::PumpWaitingMessages();
        tick();
    }
    worker.join();
}

void CHwComponentUpdate::SetStatus(const std::string& text) {
    if (m_pStatus != nullptr) m_pStatus->SetWindowText(text);
    platform::ui::PumpWaitingMessages();
}

// The control and the counter move together and both stop at m_nProgressMax, so surplus steps do
// no harm. Position 45 of 360 shows 12.50%. The text is held at 99.00% even at the last step,
// because only Update knows whether the whole plan succeeded. A maximum of 0 is divided as 1.
void CHwComponentUpdate::SetProgress() {
    if (m_pProgress != nullptr && m_nProgressPos < m_nProgressMax) m_pProgress->StepIt();
    if (m_nProgressPos < m_nProgressMax) ++m_nProgressPos;
    if (m_pPercent != nullptr) {
        double percent = 100.0 * m_nProgressPos / (m_nProgressMax > 0 ? m_nProgressMax : 1);
        if (percent > 99.0) percent = 99.0;
        char text[32];
        std::snprintf(text, sizeof text, "%3.2f%%", percent);
        m_pPercent->SetWindowText(text);
    }
    platform::ui::PumpWaitingMessages();
}

void CHwComponentUpdate::StepProgress(int steps) {
    for (int i = 0; i < steps; ++i) SetProgress();
}

// Runs the plan and turns whatever Run throws into an error code and an offer state in `target`,
// so callers look at the result and not at exceptions. The controls may be null. `target` is kept
// by pointer for the commands and must outlive the call.
BOOL CHwComponentUpdate::Update(CHwUpdateTarget& target, CProgressCtrl* progress, CWnd* status, CWnd* percent) {
    m_pTarget = &target;
    m_pProgress = progress;
    m_pStatus = status;
    m_pPercent = percent;
    BOOL ok = FALSE;
    std::string errorText;
    try {
        Run(target);
        ok = TRUE;
    } catch (const CExceptionExt& e) {
        target.m_nErrorCode = e.GetCode();
        char text[1400];
        // Codes from 10100 to 10199 get a layout of their own: code 10105 with text X and value 3
        // becomes "# 10105 # X # 3 #", while other codes are written with "ID:" and angle
        // brackets. A cancelled readme gets a plain sentence, as it is the user's choice and not a
        // failure of the reader.
        if (e.GetCode() >= 10100 && e.GetCode() <= 10199)
            std::snprintf(text, sizeof text, "# %d # %s # %d #", e.GetCode(), e.GetText().c_str(), static_cast<int>(e.GetValue1()));
        else if (e.GetCode() == kErrHwReadmeCancelled)
            std::snprintf(text, sizeof text, "Abbruch durch Anwender");
        else
            std::snprintf(text, sizeof text, "# ID:<%d> # %s # <%d>", e.GetCode(), e.GetText().c_str(), static_cast<int>(e.GetValue1()));
        errorText = text;
        Log("### Ausnahme (EXT) ## ID:<" + std::to_string(e.GetCode()) + "> INFO:<" + e.GetText() + "> <" +
            std::to_string(e.GetValue1()) + ">");
    } catch (const CFileException& e) {
        target.m_nErrorCode = kErrHwEmptyUpdateSection;
        const std::string message = e.GetErrorMessage().substr(0, 127);
        errorText = Filled("ERR_FILE_EXCEPTION", message.c_str());
        Log("### Ausnahme (FILE) # INFO:<" + message + ">");
    } catch (const std::exception& e) {
        target.m_nErrorCode = -1;
        errorText = Filled("ERR_EXCEPTION_1", e.what());
        Log(std::string("### Ausnahme (E) #  INFO:<") + e.what() + ">");
    } catch (...) {
        target.m_nErrorCode = -1;
        errorText = LangText("ERR_UNKNOWN");
        Log("### Ausnahme (...)");
    }
    if (ok) {
        SetStatus(LangText("LAB_FIRM_UPDATE_READY"));
        // Steps that the commands did not make are made up here, so a successful run ends with a
        // full bar whatever the plan had counted.
        if (m_pProgress != nullptr) m_pProgress->SetPos(m_nProgressMax);
        target.m_nOfferState = kOfferInstalled;
        target.m_nErrorCode = 0;
    } else {
        ShowMessageBox(Filled("ERR_UPDATE_FIRMWARE", CReaderPortMgr::GetDisplayName(target.m_nReaderId).c_str(),
                              target.m_strComponentName.c_str(), errorText.c_str()),
                       MB_OK | MB_ICONERROR);
        target.m_nOfferState = kOfferFailed;
    }
    // Success and failure both come through here. The description was filled from bytes that the
    // package handed out, so it is released before the package closes, which is right whether or
    // not it kept a pointer to them. The log is closed last so that the stop line still gets into
    // it.
    m_description.FreeBuffer();
    m_package.Close();
    m_ctLibrary.Reset();
    Log(std::string("Firmware Aktualisierung - Stop (") + (ok ? "1" : "0") + ")");
    Log(std::string(66, '-'));
    m_log.Close();
    return ok;
}

// Prepares the log, the CT library and the package, reads the plan and then executes its commands
// in order. Any exception ends the plan at that command and goes up to Update; commands already
// executed are not undone.
void CHwComponentUpdate::Run(CHwUpdateTarget& target) {
    const ReaderId reader = target.m_nReaderId;
    m_nModelClass = CReaderPortMgr::GetModelClass(reader);
    m_bTpx = CReaderPortMgr::IsTpxPlatformReader(reader) == 1;
    const CEditionData edition = CEditionDataMgr::GetEditionData();
    // The folder has to exist before the first Log call, as everything from here on is recorded in
    // it.
    CreateDirectoryChain(edition.m_strLogDir);
    m_log.SetFileName(LogFilePath());
    Log("");
    Log(std::string(66, '-'));
    Log("Firmware Aktualisierung - Start");
    // The versions of the program and of the CT-API library the update goes through.
    char program[4096];
    CFileVersionInfo version;
    if (GetModuleFileNameA(nullptr, program, sizeof program) != 0 && version.Load(program))
        Log("Kavira Ger\xE4temanager Version: " + version.GetFileVersion());
    CFileVersionInfo ctcore;
    // A library that cannot be loaded leaves `ctcore` unfilled and is no error yet;
    // ChooseCtLibrary raises it a little later, when the log already holds the details of reader
    // and component.
    if (platform::Library library("ctcore32.dll"); library.IsLoaded()) {
        char file[4096];
        if (GetModuleFileNameA(library.Get(), file, sizeof file) != 0) ctcore.Load(file);
    }
    Log("ctcore32.dll Version: " + ctcore.GetFileVersion());
    char date[64];
    const std::time_t now = std::chrono::system_clock::to_time_t(platform::GetClock().Now());
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%d.%m.%Y %H:%M:%S", &local);
    Log(std::string("Datum: ") + date);
    Log("Leser: " + CReaderPortMgr::GetDisplayName(reader));
    Log("Komponente");
    Log(" - Http:       " + target.m_strHttpName);
    Log(" - ReaderType: " + std::to_string(reader));
    Log(" - Version:    " + target.m_strInstalledVersion);

    ChooseCtLibrary();
    const std::string path = HwPackagePath(target.m_strPackage);
    Log("Dateipfad: " + path);

    m_package.Open(path, TRUE);
    CTransferFileHeader descriptor;
    m_package.GetDescriptor(descriptor);
    Log("Beschreibung: " + descriptor.m_strDescription);
    m_package.CheckClass(1);
    m_package.CheckType(1);

    // With throwing switched off a failed read comes back as a false result, so it can be reported
    // as kErrHwNoUpdateDef. It is switched on again at once for the reads that follow.
    m_package.SetThrowOnError(FALSE);
    const BYTE* defBytes = nullptr;
    DWORD defSize = 0;
    if (!m_package.ReadFile("update.def", &defBytes, defSize)) ThrowExceptionExt(kErrHwNoUpdateDef, "update.def");
    m_package.SetThrowOnError(TRUE);
    Log("Dateil\xE4nge: " + std::to_string(defSize));
    if (!m_description.SetBuffer(reinterpret_cast<const char*>(defBytes), defSize))
        ThrowExceptionExt(kErrHwUpdateDefUnreadable, "update.def");

    std::vector<std::string> lines;
    // Reading collects its log lines in `lines` instead of writing them. The callback writes and
    // clears them before the readme appears, so the log keeps its order and no line comes twice,
    // even when ShowReadme throws out of the callback.
    CHwUpdatePlan plan;
    try {
        // The readme is shown once its name is read, its log lines after those read so far.
        plan = ReadUpdateDef(m_description, target.m_strHttpName, target.m_strInstalledVersion, m_bTpx, lines,
                             target.m_strComponentName, [&](const std::string& readme) {
                                 for (const std::string& line : lines) Log(line);
                                 lines.clear();
                                 ShowReadme(readme);
                             });
    } catch (...) {
        // What was read before the failure is still logged, which shows how far into update.def
        // the reading got.
        for (const std::string& line : lines) Log(line);
        throw;
    }
    for (const std::string& line : lines) Log(line);
    m_strSection = plan.m_strUpdateSection;

    // The range is fixed before the first command runs. That is why loads that turn out to be
    // unnecessary still make their steps: without them the bar would lag behind the plan.
    m_nProgressMax = plan.CountProgressSteps();
    m_nProgressPos = 0;
    if (m_pProgress != nullptr) {
        m_pProgress->SetRange32(0, m_nProgressMax);
        m_pProgress->SetPos(0);
        m_pProgress->SetStep(1);
    }
    const int count = static_cast<int>(plan.m_commands.size());
    for (int i = 0; i < count; ++i) {
        const CHwUpdateCommand& command = plan.m_commands[static_cast<std::size_t>(i)];
        Log("Kommando (" + std::to_string(i) + "): <" + command.m_strCommand + "> <" + command.m_strArgument + ">");
        platform::ui::PumpWaitingMessages();
        ExecuteCommand(command, i, count);
    }
}

// Decides by an exported symbol and not by a version number which library the commands use. The
// choice is kept in m_strCtLibrary, which BindCtLibrary and the probe in CloseCtAndWait load by
// name, so this must run before any command.
void CHwComponentUpdate::ChooseCtLibrary() {
    platform::Library ctcore("ctcore32.dll");
    if (!ctcore.IsLoaded()) ThrowExceptionExt(kErrHwCtApiUnusable, "ctcore32.dll");
    // With the service's CT_info the reader is reached through the reader interface library.
    m_bPcScRoad = ctcore.Symbol<void*>("CT_info") != nullptr;
    m_strCtLibrary = m_bPcScRoad ? "rdrlink32.dll" : "ctcore32.dll";
    // The member holds the library until Update resets it, while the commands create and drop
    // their own CCtapiDllEx objects. A failed load is not noticed here but by BindCtLibrary, at
    // the first command that needs the reader.
    m_ctLibrary = platform::Library(m_strCtLibrary.c_str());
    Log(std::string("CTAPI via PCSC: <") + (m_bPcScRoad ? "1" : "0") + ">");
    Log("CTAPI DLL: <" + m_strCtLibrary + ">");
}

// Exceptions are switched off because the callers judge the results of Init and Transmit
// themselves, for instance to offer a retry. An object that is already loaded is left as it is, so
// LoadFile can come here twice with the same one.
void CHwComponentUpdate::BindCtLibrary(CCtapiDllEx& dll) {
    dll.SetThrowExceptions(FALSE);
    if (!dll.IsLoaded() && !dll.Load(m_strCtLibrary.c_str(), TRUE)) ThrowExceptionExt(kErrHwCtApiUnusable, m_strCtLibrary);
}

// Opens the reader, asking the user again after each failure until it works or is cancelled. It
// returns only with the reader open, and then the caller has to close it; cancelling throws
// kErrHwAccessCancelled with the last result. Success makes one progress step however many tries
// it took.
void CHwComponentUpdate::CheckCtAccess(CCtapiDllEx& dll) {
    BindCtLibrary(dll);
    const ReaderId reader = m_pTarget->m_nReaderId;
    for (;;) {
        const CtApiResultValue result = dll.Init(kCtn, static_cast<WORD>(CReaderPortMgr::GetPortOfReader(reader)));
        if (result == 0) {
            SetProgress();
            return;
        }
        std::string message;
        const std::string name = CReaderPortMgr::GetDisplayName(reader);
        // For this result the box names the process that holds the reader, so the user can end it
        // and retry. The name comes from the process's exe link. If that cannot be read the number
        // is shown instead: process 4711 appears as "PID: 4711 (0x00001267)". A process id of 0
        // leads to a general text.
        if (result == -22) {
            const LONG pid = dll.GetPid(reader);
            std::string holder;
            if (pid != 0) {
                std::error_code ignored;
                holder = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).string();
                if (holder.empty()) {
                    char text[64];
                    std::snprintf(text, sizeof text, "PID: %d (0x%08X)", static_cast<int>(pid), static_cast<unsigned>(pid));
                    holder = text;
                }
            } else {
                holder = LangText("ERR_ACCESS_CT_1");
            }
            message = Filled("ERR_ACCESS_CT_0", name.c_str(), -22, holder.c_str());
        } else {
            message = Filled("ERR_ACCESS_CT_2", name.c_str(), static_cast<int>(result));
        }
        Log("CheckCtAccess: " + std::to_string(result));
        if (ShowMessageBox(message, MB_RETRYCANCEL | MB_ICONERROR) != IDRETRY)
            ThrowExceptionExt(kErrHwAccessCancelled, "", result);
    }
}

// Closes the connection and, if a reset is expected, waits until the reader can be opened again.
// Running out of rounds throws nothing: a later command that opens the reader meets the problem in
// CheckCtAccess, where the user can retry.
void CHwComponentUpdate::CloseCtAndWait(CCtapiDllEx& dll, BOOL resetExpected) {
    Log(std::string("CloseCtAndWait (Reset:<") + (resetExpected ? "1" : "0") + "> - START");
    dll.Close();
    if (!resetExpected) return;
    const ReaderId reader = m_pTarget->m_nReaderId;
    for (int round = 0; round < kResetRounds; ++round) {
        SetProgress();
        for (int i = 0; i < 10; ++i) {
            Sleep(100);
            platform::ui::PumpWaitingMessages();
        }
        if (round < kResetMinRounds) continue;
        Log("MinWaitTime pass: " + std::to_string(round));
        // Each probe is a fresh object, because the caller's one is already closed. A successful
        // probe closes again at once, as the next command opens the reader itself under the same
        // kCtn.
        CCtapiDllEx probe;
        probe.SetThrowExceptions(FALSE);
        if (probe.Load(m_strCtLibrary.c_str(), TRUE) &&
            probe.Init(kCtn, static_cast<WORD>(CReaderPortMgr::GetPortOfReader(reader))) == 0) {
            Log("<OK>");
            probe.Close();
            // Fills up the steps of the rounds that were saved, so an early return costs the bar
            // as much as a late one: success in round 26 has made 27 steps, and the remaining 18
            // bring it to 45.
            StepProgress(kResetRounds - round - 1);
            Log("Ende Wartezeit");
            Log("CloseCtAndWait - STOP <1>");
            return;
        }
        Log("<WAIT>");
    }
    Log("CloseCtAndWait - STOP <0>");
    SetProgress();
}

// A failed transmission returns 0, so a caller comparing with 0x9000 catches lost connections and
// refusals with one test. `answer` may be null when only the status word matters.
WORD CHwComponentUpdate::Send(CCtapiDllEx& dll, const std::vector<BYTE>& bytes, BYTE dad, CApduResponse* answer) {
    CApduCommand command(dad, "");
    command.SetData(bytes.data(), static_cast<DWORD>(bytes.size()));
    CApduResponse local;
    CApduResponse& response = answer != nullptr ? *answer : local;
    if (!dll.Transmit(command, response)) return 0;
    return response.GetSW();
}

// Compares the package's module with the reader's module list in the registry, so no connection to
// the reader is needed for the decision. Version byte 1 is the major and byte 0 the minor number:
// the bytes 05 02 mean 2.5. An absent module counts as 0.0 and is also passed on as absent, so the
// condition can tell it from a real 0.0.
BOOL CHwComponentUpdate::CheckLoadModule(const CHwModuleSection& module) {
    CReaderModuleList list;
    list.LoadFromRegistry(m_pTarget->m_nReaderId);
    Log("ModulID: <" + module.m_strId + ">");
    Log("Modul in Datei Version: <" + std::to_string(module.m_nMajor) + "." + std::to_string(module.m_nMinor) + ">");
    const CReaderModuleEntry* present = list.FindByName(module.m_strId);
    const int readerMajor = present != nullptr ? present->m_version[1] : 0;
    const int readerMinor = present != nullptr ? present->m_version[0] : 0;
    if (present != nullptr)
        Log("Modul im Leser Version: <" + std::to_string(readerMajor) + "." + std::to_string(readerMinor) + ">");
    else
        Log("Modul im Leser nicht vorhanden!");
    Log(std::string("Splitte Condition:") + HwLoadConditionName(module.m_nCond));
    bool breakUpdate = false;
    const bool load = HwShouldLoadModule(module.m_nCond, module.m_nMajor, module.m_nMinor, present != nullptr,
                                         readerMajor, readerMinor, &breakUpdate);
    Log(std::string("CheckLoadModule (OK=<") + (load ? "1" : "0") + ">) - Stop");
    // This outcome does not skip one module but ends the whole update. The mask is reset first,
    // because the exception leaves no later command to do it.
    if (breakUpdate) {
        ResetXorMask();
        ThrowExceptionExt(kErrHwModuleAbsentBreak, module.m_strId);
    }
    return load ? TRUE : FALSE;
}

// The result is a copy that no longer depends on the package's buffer, and its length is given
// explicitly, since an image may contain zero bytes. A missing file and an unreadable one are told
// apart by their error codes.
std::string CHwComponentUpdate::ReadImage(const std::string& name) {
    if (!m_package.FileExists(name)) ThrowExceptionExt(kErrHwImageAbsent, name);
    const BYTE* bytes = nullptr;
    DWORD size = 0;
    m_package.SetThrowOnError(FALSE);
    const BOOL read = m_package.ReadFile(name, &bytes, size);
    m_package.SetThrowOnError(TRUE);
    if (!read || bytes == nullptr) ThrowExceptionExt(kErrHwImageUnreadable, name);
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// Loads a signed image: decide, pick the signature record, select, erase, write the pieces, let
// the reader authenticate. Everything that can be wrong with the file is checked before the select
// and erase commands, so an unsuitable package fails while the module in the reader is still
// untouched. Keep that order when adding checks.
void CHwComponentUpdate::LoadFile(const CHwModuleSection& module, bool v04) {
    LogLoadHeader(v04 ? "# Load File V0.4.X" : "# Load File", module);
    CCtapiDllEx dll;
    try {
        if (!v04) {
            // Opening and closing shows that the reader can be reached before anything is decided.
            // It has to be closed again here, because CheckLoadModule may call ResetXorMask, which
            // opens a connection of its own.
            CheckCtAccess(dll);
            CloseCtAndWait(dll, FALSE);
        }
        if (!CheckLoadModule(module)) {
            // A module that need not be loaded still makes the steps of a load, so the bar does
            // not fall behind.
            StepProgress(360);
            return;
        }
        const std::string file = ReadImage(module.m_strFileName);
        CSignedImage image;
        if (!SplitSignedImage(reinterpret_cast<const BYTE*>(file.data()), file.size(), image))
            ThrowExceptionExt(kErrHwImageUnreadable, module.m_strFileName);
        CheckCtAccess(dll);
        const CSignatureRecord* record = nullptr;
        if (!v04) {
            // The status of this command is not examined; if the reader does not accept what
            // follows, the key information select below reports it.
            Send(dll, LoaderVerifyCommand(LoaderCode()), m_nDad);
            SetProgress();
            CApduResponse answer;
            WORD sw = Send(dll, KeyInfoSelectCommand(), m_nDad, &answer);
            if (sw != 0x9000) ThrowExceptionExt(kErrHwKeyInfoSelect, HexOf(answer.GetData(), answer.GetLength()));
            // The select's bytes are cleared, so that neither the error text nor the key search
            // can take them for the answer to the read.
            answer.Reset();
            sw = Send(dll, KeyInfoReadCommand(), m_nDad, &answer);
            if (sw != 0x9000) ThrowExceptionExt(kErrHwKeyInfoRead, HexOf(answer.GetData(), answer.GetLength()));
            const auto key = KeyInformationOfAnswer(answer.GetData(), answer.GetLength());
            if (!key) ThrowExceptionExt(kErrHwNoKeyInfo, "");
            Log("KeyInfo: " + HexOf(key->data(), key->size()));
            record = FindSignatureRecord(image, key->data(), key->size());
        } else {
            Log("Die Datei enth\xE4lt <" + std::to_string(image.m_records.size()) + "> Sisnaturen");
            // These readers are not asked for key information; the record is looked up under a
            // fixed key instead. The low byte comes first, as in the log lines below, so 03 00
            // stands for 0.3.
            const BYTE v04Key[2] = {0x03, 0x00};
            for (const CSignatureRecord& r : image.m_records) {
                Log("Ab Version: " + std::to_string(r.m_keyId[1]) + "." + std::to_string(r.m_keyId[0]));
                Log("Version: " + std::to_string(r.m_keyId[1]) + "." + std::to_string(r.m_keyId[0]));
            }
            record = FindSignatureRecord(image, v04Key, 2);
            if (record != nullptr) Log("Gefunden!");
        }
        // Without a record for this key the reader could not authenticate the image after the
        // transfer, so the load stops here, ahead of the erase.
        if (record == nullptr) ThrowExceptionExt(kErrHwNoSignatureRecord, module.m_strFileName);
        if (!FirmwareImageFits(image.m_nImageSize)) ThrowExceptionExt(kErrHwImageUnreadable, module.m_strFileName);

        dll.OutputText(LangText(v04 ? "LAB_FIRM_UPDATEING_V04" : "LAB_FIRM_UPDATEING").c_str());
        SetProgress();
        WORD sw = Send(dll, LoaderSelectCommand(v04), m_nDad);
        if (sw != 0x9000) ThrowExceptionExt(kErrHwLoaderSelect, "", sw);
        SetProgress();
        sw = Send(dll, LoaderEraseCommand(), m_nDad);
        if (sw != 0x9000) ThrowExceptionExt(kErrHwLoaderErase, "", sw);
        SetProgress();

        const std::size_t pieces = ChunkCount(image.m_nImageSize, kFirmwareChunk);
        for (std::size_t piece = 0; piece < pieces; ++piece) {
            SetProgress();
            const LoaderCommand command = FirmwareChunkCommand(image.m_pImage, image.m_nImageSize, piece);
            CApduResponse answer;
            BOOL written = FALSE;
            // A refused piece is sent again unchanged, since `command` is built once per piece.
            // Only the first status byte counts, so 90 00 and 90 01 both pass. The erase is
            // already done at this point, which is why a brief disturbance is waited out instead
            // of ending the load at once.
            for (int attempt = 0; attempt < kChunkTries && !written; ++attempt) {
                answer.Reset();
                CApduCommand apdu(m_nDad, "");
                apdu.SetData(command.data(), static_cast<DWORD>(command.size()));
                if (dll.Transmit(apdu, answer) && answer.GetSW1() == 0x90) {
                    written = TRUE;
                    break;
                }
                Log("Chunk " + std::to_string(piece) + " refused: " + HexOf(answer.GetData(), answer.GetLength()));
                if (attempt + 1 < kChunkTries) {
                    for (int i = 0; i < 10; ++i) {
                        Sleep(200);
                        platform::ui::PumpWaitingMessages();
                    }
                }
            }
            if (!written)
                ThrowExceptionExt(kErrHwChunkRefused,
                                  Filled("ERR_UPDATE_FIRMWARE_FILE", module.m_strFileName.c_str(),
                                         static_cast<int>(dll.GetLastCtResult()), answer.GetSW1(), answer.GetSW2()));
        }

        // The reader checks the image's signature: on a worker thread while this one keeps the
        // window alive; the two share only the answer, read after the worker has ended.
        const LoaderCommand authenticate = AuthenticateCommand(record->m_pSignature);
        CApduResponse answer;
        BOOL sent = FALSE;
        // The length of the reader's check is not known beforehand, so the bar moves by time: the
        // tick comes about every 10 ms but steps only after 500 ms, which makes about six steps in
        // 3.2 seconds. Only the calling thread touches this variable.
        auto lastStep = std::chrono::steady_clock::now();
        RunOnWorker(
            [&] {
                CApduCommand apdu(m_nDad, "");
                apdu.SetData(authenticate.data(), static_cast<DWORD>(authenticate.size()));
                sent = dll.Transmit(apdu, answer);
            },
            [&] {
                if (std::chrono::steady_clock::now() - lastStep >= std::chrono::milliseconds(500)) {
                    lastStep = std::chrono::steady_clock::now();
                    SetProgress();
                }
            });
        if (!sent || answer.GetSW1() != 0x90)
            ThrowExceptionExt(kErrHwNotAuthenticated, Filled("ERR_UPDATE_FIRMWARE_FILE", module.m_strFileName.c_str(), -1,
                                                              answer.GetSW1(), answer.GetSW2()));
        // The second status byte tells whether the reader restarts: 90 00 leads to the long wait,
        // while 90 01, for instance, only closes the connection.
        const BOOL reset = answer.GetSW2() == 0x00;
        Log(std::string("AuthenticateBinaryToCt () - Need Reset: <") + (reset ? "1" : "0") + ">");
        CloseCtAndWait(dll, reset);
    } catch (...) {
        Log("##  Leite Ausnahme weiter... ##");
        dll.Close();
        throw;
    }
}

// Loads a data image, which needs neither an erase nor a signature here. The commands go to
// kLoaderAddress whatever SetDad has chosen, and unlike in LoadFile a refused piece ends the load
// without another try.
void CHwComponentUpdate::LoadFileDar(const CHwModuleSection& module) {
    LogLoadHeader("# Load File DAR", module);
    CCtapiDllEx dll;
    std::size_t counted = 0;
    try {
        CheckCtAccess(dll);
        CloseCtAndWait(dll, FALSE);
        if (CheckLoadModule(module)) {
            const std::string image = ReadImage(module.m_strFileName);
            CheckCtAccess(dll);
            WORD sw = Send(dll, DataSelectCommand(), kLoaderAddress);
            if (sw != 0x9000) ThrowExceptionExt(kErrHwDataSelect, "", sw);
            const auto* bytes = reinterpret_cast<const BYTE*>(image.data());
            const std::size_t pieces = ChunkCount(image.size(), kDataChunk);
            for (std::size_t piece = 0; piece < pieces; ++piece, ++counted) {
                SetProgress();
                sw = Send(dll, DataChunkCommand(bytes, image.size(), piece), kLoaderAddress);
                if (sw != 0x9000) ThrowExceptionExt(kErrHwDataWrite, "", sw);
            }
        }
        // The command is worth 2048 steps whatever the size of the image: after 300 pieces 1748
        // steps are added, and after a skipped module all 2048. `counted` is declared outside the
        // try block's condition for that reason.
        for (; counted < 2048; ++counted) SetProgress();
        dll.Close();
    } catch (const CExceptionExt& e) {
        Log("# Ausnahme in LoadFileDar() ID:<" + std::to_string(e.GetCode()) + ">");
        dll.Close();
        throw;
    }
}

// Hands the whole image to the library's own firmware function in one call, so no pieces are cut
// and no signature record is chosen here. A library without that function is refused before the
// image is read.
void CHwComponentUpdate::LoadFileCcid(const CHwModuleSection& module) {
    LogLoadHeader("# Load File CCID", module);
    CCtapiDllEx dll;
    BindCtLibrary(dll);
    if (dll.GetFwTPxEntry() == nullptr) ThrowExceptionExt(kErrHwNoFirmwareFunction, m_strCtLibrary);
    const std::string image = ReadImage(module.m_strFileName);
    // The platform's update calls the progress callback on the worker thread: it only counts the
    // steps, which this thread makes on the progress bar while it waits.
    struct Progress {
        // The counter is atomic because the worker adds to it while the waiting thread reads it.
        // Step is static so that it can be passed as a plain function pointer; the context
        // argument leads back to the object.
        std::atomic<int> due{0};
        static void Step(void* context) { static_cast<Progress*>(context)->due.fetch_add(1); }
    } progress;
    int stepped = 0;
    // Makes the steps counted since the last call: with 12 due and 9 made it makes 3. The cap
    // keeps additional callbacks from taking steps that belong to later commands. It must run on
    // the window's thread, as it calls SetProgress.
    auto stepDue = [&] {
        for (const int due = std::min(progress.due.load(), kCcidSteps); stepped < due; ++stepped) SetProgress();
    };
    const PFN_FW_TPX fw = dll.GetFwTPxEntry();
    CtApiResultValue result = 0;
    const LONG reader = m_pTarget->m_nReaderId;
    const PFN_FW_TPX_PROGRESS step = &Progress::Step;
    // The function receives bare addresses of `image` and `progress`. Both are locals of this
    // method and outlive the call, because RunOnWorker joins the thread before it returns.
    RunOnWorker(
        [&] {
            try {
                result = fw(reader, static_cast<FwTpxValue>(image.size()), reinterpret_cast<FwTpxValue>(image.data()),
                            reinterpret_cast<FwTpxValue>(&progress), reinterpret_cast<FwTpxValue>(step), kCcidSteps);
            } catch (...) {
                // An exception must not leave the worker thread, so it is turned into a result
                // that is not 0 and is reported below like any other failure.
                result = static_cast<CtApiResultValue>(156);
            }
        },
        stepDue);
    // Steps counted between the last tick and the end of the worker are made here; the next line
    // then fills up to kCcidSteps, also when the function reported fewer or failed.
    stepDue();
    StepProgress(kCcidSteps - stepped);
    platform::GetClock().SleepMs(500);
    if (result != 0) ThrowExceptionExt(kErrHwFirmwareFunctionFailed, "FwTPx", result);
}

// Removes a module by selecting and erasing it. A module that cannot be selected counts as absent,
// which is what the command wants to achieve, so the update goes on; other errors end it.
void CHwComponentUpdate::DeleteModule(const std::string& moduleId) {
    Log("# Delete Module");
    Log(" * ModulID: <" + moduleId + ">");
    CCtapiDllEx dll;
    try {
        CheckCtAccess(dll);
        dll.OutputText(LangText("LAB_FIRM_UPDATEING").c_str());
        SetProgress();
        Send(dll, LoaderVerifyCommand(LoaderCode()), m_nDad);
        const auto select = ModuleSelectCommand(moduleId);
        // An id from which no select command can be built gives status 0 and so takes the same
        // road as a module the reader does not know.
        WORD sw = select ? Send(dll, *select, m_nDad) : 0;
        if (sw != 0x9000) ThrowExceptionExt(kErrHwModuleAbsent, moduleId, sw);
        SetProgress();
        sw = Send(dll, LoaderEraseCommand(), m_nDad);
        if (sw != 0x9000) ThrowExceptionExt(kErrHwLoaderErase, "", sw);
        CloseCtAndWait(dll, FALSE);
    } catch (const CExceptionExt& e) {
        dll.Close();
        if (e.GetCode() == kErrHwModuleAbsent) {
            Log("Modul nicht vorhanden: " + moduleId);
            return;
        }
        Log("##  Leite Ausnahme weiter... ##");
        throw;
    }
}

// Sends the reset and does not wait for the reader to come back; the next command that opens it
// finds out in CheckCtAccess. An unknown type is only logged and does not stop the plan.
void CHwComponentUpdate::ResetReader(int type) {
    Log("# ResetReader -> Type: " + std::to_string(type));
    CCtapiDllEx dll;
    CheckCtAccess(dll);
    if (const auto command = ResetCommand(type)) Send(dll, *command, kTerminalAddress);
    else Log("Unbekannter Reset Typ!");
    dll.Close();
}

void CHwComponentUpdate::ResetXorMask() {
    Log("# ResetXorMask");
    CCtapiDllEx dll;
    try {
        CheckCtAccess(dll);
        Send(dll, LoaderVerifyCommand({0, 0, 0, 0}), kLoaderAddress);
    } catch (const CExceptionExt& e) {
        // The exception is logged and not passed on, because CheckLoadModule calls this just
        // before throwing its own error, and that one has to reach Update as the cause.
        Log("# Ausnahme in ResetXorMask() ID:<" + std::to_string(e.GetCode()) + ">");
    }
    dll.Close();
}

void CHwComponentUpdate::ServiceCommand(const CHwUpdateCommand& command) {
    SetProgress();
    // The service commands act only on the Windows generations that needed them (the package names
    // only the suite's own service); on later ones the caller suspends the service for the reader.
    const DWORD os = COsTypeInfo::GetOsType();
    if (os != OS_WINNT4 && os != OS_WIN2000 && os != OS_WINXP && os != OS_WIN2003) return;
    const bool stop = command.m_command == HwCommand::StopServiceEx;
    const char* name = command.m_strArgument.c_str();
    Log((stop ? "STOPSERVICE: <" : "STARTSERVICE: <") + command.m_strArgument + ">");
    CServiceManager services;
    SERVICE_STATUS status{};
    if (!services.QueryStatus(nullptr, name, status)) {
        Log("Keine Aktion: Service nicht vorhanden?");
    } else {
        Log("Status Service: <" + std::to_string(status.dwCurrentState) + ">");
        // Acts only on a service that is fully running or fully stopped; one in between, such as
        // paused or just starting, is left alone. A failed stop or start is logged and the plan
        // continues.
        if (stop && status.dwCurrentState == SERVICE_RUNNING) {
            Log("Beende nun Service...");
            SetStatus(LangText("LAB_FIRM_STOPPING_SERVICE"));
            Log(services.Stop(nullptr, name, TRUE) ? "OK" : "FEHLER");
        } else if (!stop && status.dwCurrentState == SERVICE_STOPPED) {
            Log("Starte nun Service...");
            SetStatus(LangText("LAB_FIRM_STARTING_SERVICE"));
            Log(services.Start(nullptr, name, TRUE) ? "OK" : "FEHLER");
        } else {
            Log("Service ist nicht gestartet!");
        }
    }
    SetProgress();
}

// This runs while the plan is still being read, before any command has gone to the reader, so
// declining the readme leaves the reader as it was.
void CHwComponentUpdate::ShowReadme(const std::string& name) {
    const std::string folder = PrivateTempFolder();
    // The name comes from the package, so it is checked before it is joined to the folder for
    // extraction; a rejected name and a failed extraction end in the same error.
    if (!StaysInsideFolder(name) || !m_package.ExtractFile(name, folder + name))
        ThrowExceptionExt(kErrHwReadmeNotExtracted, name);
    const std::string address = "file://" + folder + name;
    Log("README: " + address);
    if (ShowReadmeDialog(address) != IDOK) {
        Log("Abbruch durch Anwender");
        ThrowExceptionExt(kErrHwReadmeCancelled, "");
    }
}

// A sound is an extra: a rejected name or a missing file is passed over and the step is made all
// the same. Playing continues after the return, so the extracted file is not deleted here.
void CHwComponentUpdate::Play(const std::string& name) {
    Log("PLAY: <" + name + ">");
    const std::string target = PrivateTempFolder() + name;
    if (StaysInsideFolder(name) && m_package.ExtractFile(name, target))
        PlaySoundA(target.c_str(), nullptr, SND_FILENAME | SND_ASYNC);
    SetProgress();
}

// Carries out one command of the plan. `index` counts from 0 and is shown from 1, so the first of
// seven commands reads as 1 and 7 in the status text. An exception from a command ends the plan.
void CHwComponentUpdate::ExecuteCommand(const CHwUpdateCommand& command, int index, int count) {
    switch (command.m_command) {
    case HwCommand::Load:
    case HwCommand::LoadV04:
    case HwCommand::LoadDar: {
        const CHwModuleSection& module = command.m_module;
        Log("Lade Sektion: " + module.m_strSection);
        SetStatus(Filled("LAB_FIRM_TRANSFER_MODULE", index + 1, count, module.m_strDesc.c_str()));
        Log(" * Dateiname:" + module.m_strFileName);
        Log(" * Beschreibung:" + module.m_strDesc);
        Log(" * ModulID:" + module.m_strId);
        Log(" * Cond:" + std::to_string(module.m_nCond));
        Log(" * FileModVer:" + std::to_string(module.m_nMajor) + "." + std::to_string(module.m_nMinor));
        if (command.m_command == HwCommand::LoadDar) {
            LoadFileDar(module);
        } else if (command.m_command == HwCommand::LoadV04) {
            LoadFile(module, true);
        } else {
            // A plain load depends on the connection first and on the platform second: readers
            // that are neither on USB nor on LPT only get the steps, even if they are TPX readers.
            const ReaderLine line = CReaderPortMgr::GetReaderLine(m_pTarget->m_nReaderId);
            if (line != eReaderLineUsb && line != eReaderLineLpt) {
                StepProgress(360);
            } else if (m_bTpx) {
                LoadFileCcid(module);
            } else {
                LoadFile(module, false);
            }
        }
        break;
    }
    case HwCommand::Delete:
        SetStatus(LangText("LAB_FIRM_DELETE_MODULE"));
        DeleteModule(command.m_strArgument);
        break;
    case HwCommand::Reset:
        SetStatus(LangText("LAB_FIRM_RESET"));
        ResetReader(command.m_nNumber);
        break;
    case HwCommand::SetDad:
        // The address stays in force for all later commands until the next SetDad. It affects
        // LoadFile and DeleteModule; the data load, the reset and the mask reset use fixed
        // addresses.
        m_nDad = static_cast<BYTE>(command.m_nNumber);
        Log("SETDAD: <" + std::to_string(m_nDad) + ">");
        break;
    case HwCommand::Display:
        Log("DISPLAY: <" + command.m_strArgument + ">");
        SetStatus(LangText("LAB_FIRM_CONFIRM"));
        ShowMessageBox(command.m_strArgument, MB_OK | MB_ICONINFORMATION);
        SetProgress();
        break;
    case HwCommand::Sleep:
        Log("SLEEP: <" + std::to_string(command.m_nNumber) + "> ms");
        SetStatus(LangText("LAB_FIRM_WAIT"));
        Sleep(static_cast<DWORD>(command.m_nNumber));
        SetProgress();
        break;
    case HwCommand::Play:
        Play(command.m_strArgument);
        break;
    case HwCommand::StopServiceEx:
    case HwCommand::StartServiceEx:
        ServiceCommand(command);
        break;
    case HwCommand::NoOp:
        SetProgress();
        break;
    // A command this program does not know is shown to the user but does not end the update; the
    // plan goes on with the next one.
    case HwCommand::Unknown: {
        char text[600];
        std::snprintf(text, sizeof text, "Unbekannter Befehl <%s> in [%s]", command.m_strCommand.c_str(),
                      m_strSection.c_str());
        ShowMessageBox(text, MB_OK | MB_ICONERROR);
        break;
    }
    }
}

// Takes the reader away from the service for the time of the update and returns 0 only on success.
// A refused suspension returns before the offer state is changed, so the offer stays as it was and
// can be tried again.
int RunSuspendedHwUpdate(CHwComponentUpdate& update, CHwUpdateTarget& target, CProgressCtrl* progress, CWnd* status,
                         CWnd* percent) {
    // Resumed on every road out, the refused suspension's too: a service that could not give the
    // reader up within its wait keeps it marked suspended, and would keep it from its other users
    // for as long as this program runs.
    struct Resume {
        ReaderId reader;
        ~Resume() { CPcScReaderMgr::SuspendCt(reader, FALSE); }
    } resume{target.m_nReaderId};
    if (!CPcScReaderMgr::SuspendCt(target.m_nReaderId, TRUE)) {
        target.m_nErrorCode = kErrHwServiceLock;
        return kErrHwServiceLock;
    }
    target.m_nOfferState = kOfferRunning;
    try {
        if (update.Update(target, progress, status, percent)) return 0;
    } catch (...) {
        target.m_nOfferState = kOfferFailed;
        if (target.m_nErrorCode == 0) target.m_nErrorCode = -1;
    }
    // A failure without a code becomes -1, so that it cannot be mistaken for success.
    return target.m_nErrorCode != 0 ? target.m_nErrorCode : -1;
}

// A name with a backslash anywhere is taken as a complete path; a bare name belongs to the data
// folder: with C:\Data, reader.pkg becomes C:\Data\reader.pkg.
std::string HwPackagePath(const std::string& localFile) {
    if (localFile.find('\\') != std::string::npos) return localFile;
    return WithBackslash(CEditionDataMgr::GetEditionData().m_strDataDir) + localFile;
}

// Creates the offer if the component has none, so m_offer is not null afterwards. The target holds
// its own offer state, and changes to it have to be written back by the caller.
CHwUpdateTarget TargetOfComponent(CComponentInfo& component) {
    if (!component.m_offer) component.m_offer = std::make_unique<CComponentUpdateInfo>();
    CHwUpdateTarget target;
    target.m_nReaderId = component.m_nReaderId;
    target.m_strHttpName = component.m_strHttpName;
    target.m_strComponentName = component.m_strDisplayName;
    target.m_strInstalledVersion = component.m_strVersion;
    target.m_strPackage = component.m_offer->m_strLocalFile;
    target.m_nOfferState = component.m_offer->m_nState;
    return target;
}

int RunSuspendedHwUpdate(CHwComponentUpdate& update, CComponentInfo& component, CProgressCtrl* progress,
                         CWnd* status, CWnd* percent) {
    CHwUpdateTarget target = TargetOfComponent(component);
    const int code = RunSuspendedHwUpdate(update, target, progress, status, percent);
    // The new state is written back to the component, relying on the offer that TargetOfComponent
    // has ensured. After a refused suspension no update took place, so the component's state is
    // not touched.
    if (code != kErrHwServiceLock) component.m_offer->m_nState = target.m_nOfferState;
    return code;
}
