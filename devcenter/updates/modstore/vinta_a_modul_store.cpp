/*
 * Prepares a module store for one card reader and loads its modules into that reader. SetupEx
 * settles the hardware string and store path, opens the store, reads its version.xml into m_xml
 * and merges what the reader reports. ExecuteUpdate works on that m_xml and m_pStore, so it needs
 * a completed, non-probe SetupEx first, and it clears both once the modules are loaded. Errors
 * reach these two as exceptions; they log them, clean up and raise them again as CExceptionExt.
 * RunModuleStoreUpdate drives the whole sequence and turns the outcome into a state and an error
 * code.
 */
#include "devcenter/updates/modstore/vinta_a_modul_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/data/mem_block.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/updates/transfer/folder_bound_name.h"
#include "devcenter/updates/modstore/mod_store_errors.h"
#include "devcenter/updates/modstore/mod_store_description_page.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"
#include "devcenter/updates/transfer/transfer_file_installer.h"
#include "platform/base/library.h"
#include "platform/base/local_time.h"
#include "platform/base/root.h"
#include "platform/base/version_stamp.h"
#include "platform/client/processes/trusted_program.h"
#include "platform/ui/dialog.h"
#include "platform/ui/message_box.h"
#include "platform/ui/messages.h"
#include "platform/ui/progress_ctrl.h"
#include "standins/rdrcore32/rdrcore32.h"

namespace {

constexpr const char* kProductKey = CEditionDataMgr::kProductKey;
const std::string kDashes(66, '-');

// Eight upper-case digits with leading zeros: 10 gives 0000000A.
std::string Hex8(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// The day has no leading zero but the month and the time do, as in 5.03.2024 07:08:09.
std::string LocalTimeText(std::time_t when) {
    const SYSTEMTIME t = platform::ToLocalTime(std::chrono::system_clock::from_time_t(when));
    char text[64];
    std::snprintf(text, sizeof text, "%d.%02d.%d %02d:%02d:%02d", t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute,
                  t.wSecond);
    return text;
}

std::string StampVersion(const std::filesystem::path& file) {
    auto stamp = platform::ReadVersionStamp(file);
    if (!stamp) return {};
    const auto& v = stamp->fileVersion;
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

// Whether a container holds an opened file (its own check raises in throw mode).
bool IsLoaded(CTransferFileContainer* container) {
    if (container == nullptr) return false;
    try {
        return container->IsOpen() != FALSE;
    } catch (...) {
        return false;
    }
}

// The file version of a library as the loader finds it by its Windows name; empty when unreadable.
std::string LibraryVersion(const char* name) {
    platform::Library library(name);
    char file[1024] = {};
    if (!library.IsLoaded() || GetModuleFileNameA(library.Get(), file, sizeof file) == 0) return {};
    const std::string path = file;
    // A drive letter means a Windows name, which has to be mapped to a host path before the file
    // can be read. Any other form is used as a host path directly.
    if (path.size() > 1 && path[1] == ':') {
        auto mapped = platform::MapWindowsPath(path);
        return mapped ? StampVersion(*mapped) : std::string();
    }
    return StampVersion(path);
}

// The reader library's result check: a call that failed (other than -25) is 10323; a reader result
// of 4 is the user's cancel at the reader (1003); any other reader result not 0 is 10322.
void CheckReaderResult(const char* call, int ret, const std::uint32_t* result) {
    if (ret != 0 && ret != -25) ThrowExceptionExt(kErrModStoreReaderCall, call, ret);
    // Callers that pass no result pointer get only the check of the call itself; for them a return
    // of -25 goes by without an error.
    if (result != nullptr && *result != 0) {
        if (*result == CReader::kResultCancelled) ThrowExceptionExt(kErrUserCancelAtReader, call, 0);
        ThrowExceptionExt(kErrModStoreReaderResult, call, static_cast<LONG>(*result));
    }
}

}  // namespace

// The floating progress window of an update without a progress control of its caller.
class CProgressWnd : public CDialog {
public:
    static constexpr int kBar = 1098;
    static constexpr int kText = 1099;
    CProgressWnd()
        : CDialog({0,
                   "",
                   220,
                   48,
                   {
                       {ControlKind::Static, kText, "", 7, 6, 206, 12},
                       {ControlKind::ProgressBar, kBar, "", 7, 24, 206, 12},
                   },
                   kDlgToolWindow | kDlgVisible}) {}
    // Null when the control isn't there, so callers test the pointer before using it.
    CProgressCtrl* Bar() const { return dynamic_cast<CProgressCtrl*>(GetDlgItem(kBar)); }
};

CVintaAModulStore::CVintaAModulStore() = default;

// The page folder goes with the object, so a page address from ShowDescription is good only while
// the object lives. remove_all reports through the error code, which keeps a folder that can't be
// deleted from throwing out of the destructor.
CVintaAModulStore::~CVintaAModulStore() {
    EndProgress();
    if (m_log.is_open()) m_log.close();
    if (!m_strPageFolder.empty()) {
        std::error_code ec;
        if (auto folder = platform::MapWindowsPath(m_strPageFolder)) std::filesystem::remove_all(*folder, ec);
    }
}

// A reference has to be returned even when no store is loaded. The shared static vector serves for
// that and is emptied on each such call, so nothing a caller put into it stays. References into
// m_xml end with ResetModuleStore.
std::vector<std::unique_ptr<CVintaAModule>>& CVintaAModulStore::Modules() {
    static std::vector<std::unique_ptr<CVintaAModule>> none;
    return m_xml ? m_xml->m_modules : (none.clear(), none);
}

std::vector<std::unique_ptr<CVintaAModuleGroup>>& CVintaAModulStore::Groups() {
    static std::vector<std::unique_ptr<CVintaAModuleGroup>> none;
    return m_xml ? m_xml->m_groups : (none.clear(), none);
}

std::vector<std::unique_ptr<CVintaATemplate>>& CVintaAModulStore::Templates() {
    static std::vector<std::unique_ptr<CVintaATemplate>> none;
    return m_xml ? m_xml->m_templates : (none.clear(), none);
}

const CSuVersion& CVintaAModulStore::GetLocalVersion() const {
    static const CSuVersion none;
    return m_xml ? m_xml->m_version : none;
}

DWORD CVintaAModulStore::GetLocalStructId() const { return m_xml ? m_xml->m_nStructId : 0; }

const std::string& CVintaAModulStore::GetCallbackParam() const {
    static const std::string none;
    return m_xml ? m_xml->m_strCallbackParam : none;
}

// m_readerRecord is filled by MergeReaderModules, so the answer means something only after a
// SetupEx that got that far.
BOOL CVintaAModulStore::IsStoreNewerThanReader() const {
    return GetLocalVersion().IsGreater(m_readerRecord.GetVersion());
}

CVintaAModuleGroup* CVintaAModulStore::FindGroup(const std::string& id) { return m_xml ? m_xml->FindGroup(id) : nullptr; }

CVintaAModule* CVintaAModulStore::FindModule(DWORD moduleId, DWORD variant) {
    return m_xml ? m_xml->FindModule(moduleId, variant) : nullptr;
}

CVintaAModule* CVintaAModulStore::FindModuleByTreeItem(ModStoreTreeItem item) {
    // Item 0 matches nothing, not even a module whose own tree handle is 0.
    for (auto& module : Modules())
        if (item != 0 && module->m_hTreeItem == item) return module.get();
    return nullptr;
}

CVintaAModuleGroup* CVintaAModulStore::FindGroupByTreeItem(ModStoreTreeItem item) {
    // A group can own two tree items, its own and m_hTreeItemNone; either one leads back to it.
    for (auto& group : Groups())
        if (item != 0 && (group->m_hTreeItem == item || group->m_hTreeItemNone == item)) return group.get();
    return nullptr;
}

// --- Log ---

void CVintaAModulStore::WriteLogHeader() {
    // SetupEx and ExecuteUpdate each begin a section here, and the file is opened for appending,
    // so earlier runs stay in it. When the folder can't be mapped or the file can't be opened, the
    // log stays closed and Log drops its lines without an error.
    if (m_log.is_open()) m_log.close();
    const CEditionData edition = CEditionDataMgr::GetEditionData();
    if (auto folder = platform::MapWindowsPath(edition.m_strLogDir)) {
        m_log.open(*folder / "FirmUpdate.log", std::ios::app | std::ios::binary);
    }
    Log("");
    Log(kDashes);
    Log("Modul Manager - Start");
    std::error_code ec;
    // With the error code, a link that can't be read gives an empty path instead of an exception,
    // and a missing version only leaves out its line.
    const std::string own = StampVersion(std::filesystem::read_symlink("/proc/self/exe", ec));
    if (!own.empty()) Log("Kavira Ger\xE4temanager Version: " + own);
    Log("rdrcore32.dll Version: " + LibraryVersion("rdrcore32.dll"));
    Log("Datum: " + LocalTimeText(std::time(nullptr)));
    Log("Leser: " + std::to_string(m_nReaderId));
}

// The file is opened in binary mode, so the Windows line end is written out here. Flushing after
// each line keeps the log complete up to the last step if the process dies during an update.
void CVintaAModulStore::Log(const std::string& line) {
    if (m_log.is_open()) {
        m_log << line << "\r\n";
        m_log.flush();
    }
}

// Does nothing on a closed log, so the closing dashes aren't written twice when several paths end
// up here.
void CVintaAModulStore::CloseLog() {
    if (!m_log.is_open()) return;
    Log(kDashes);
    m_log.close();
}

// Has to run before CloseLog; afterwards Log writes nothing.
void CVintaAModulStore::LogException(const CExceptionExt& e) {
    Log("## Fehler ID: " + std::to_string(e.GetCode()));
    Log("##  -> Info: <" + e.GetText() + ">");
    Log("##  -> Msg:  <" + Hex8(static_cast<DWORD>(e.GetValue1())) + ">");
}

// --- Seams ---

int CVintaAModulStore::AskMissingModule(const std::string& text) {
    return AfxMessageBox(text, MB_OKCANCEL | MB_ICONWARNING);
}

BOOL CVintaAModulStore::SuspendCt(ReaderId readerId, BOOL suspend) { return CPcScReaderMgr::SuspendCt(readerId, suspend); }

void CVintaAModulStore::PauseMs(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void CVintaAModulStore::PumpMessages() { platform::ui::PumpWaitingMessages(); }

// --- Callback library and scripts ---

void CVintaAModulStore::RunCallback(int step, void* parameter) {
    // Without a loaded version.xml or without a handler name in it the step is skipped and counts
    // as passed.
    const std::string name = m_xml ? m_xml->m_strCallbackHandler : std::string();
    if (name.empty()) return;
    // Only a library of the suite's installation folder (the name is a bare library name), opened
    // once, with the suite's signature, and loaded from that very descriptor.
    const std::string file = platform::LibraryFileName(name);
    if (file.empty()) {
        Log("## Callback <" + name + "> ist kein Bibliotheksname");
        ThrowExceptionExt(kErrModStoreCallback, name);
    }
    std::string why;
    platform::TrustedProgram library = platform::OpenTrustedProgram(CEditionDataMgr::GetInstallPath(file), why);
    if (!library.fd) {
        Log("## Callback <" + name + ">: " + why);
        ThrowExceptionExt(kErrModStoreCallback, name);
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        // Reading at an explicit offset, the count of bytes so far, leaves the descriptor's own
        // file position alone for the loader that uses it below. A return of 0 is the end of the
        // file.
        const ssize_t got = ::pread(library.fd.Get(), buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
        if (got < 0) ThrowExceptionExt(kErrModStoreCallback, name);
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    // The bytes checked and the library loaded come from one descriptor, so replacing the file
    // under its path in between doesn't change which file is loaded. A result of 0 is the only one
    // accepted; any other value goes into the log and the exception.
    const DWORD signature = CheckTrustedSigner(bytes, library.path);
    if (signature != 0) {
        Log("## Callback <" + name + "> ohne g\xFCltige Signatur (" + std::to_string(signature) + ")");
        ThrowExceptionExt(kErrModStoreCallback, name, static_cast<LONG>(signature));
    }
    HMODULE module = platform::LoadLibraryFromDescriptor(library.fd.Get());
    if (module == nullptr) ThrowExceptionExt(kErrModStoreCallback, name);
    auto callback = reinterpret_cast<CallbackFn>(GetProcAddress(module, kCallbackExport));
    if (callback == nullptr) {
        // The library is released before each way out from here on: when the export is missing,
        // and after the call whatever its result.
        FreeLibrary(module);
        ThrowExceptionExt(kErrModStoreCallback, name);
    }
    const int result = callback(step, this, parameter);
    FreeLibrary(module);
    // The callback's non-zero result becomes the exception's code itself, so a handler can stop a
    // setup or an update with a code of its own choice.
    if (result != 0) ThrowExceptionExt(result, static_cast<const char*>(nullptr));
}

void CVintaAModulStore::RunStoreScript(const std::string& name) {
    Log("Exec Script: <" + name + ">");
    // A store without a script for this point passes; only the log shows the empty name.
    if (name.empty()) return;
    // The interpreter runs a script only from a store with the suite's signature.
    CTransferFileInstaller installer;
    // The script is taken from the file at m_strStorePath, not from the open container. For a
    // multiple store the path must therefore already be that of the single store chosen from it.
    if (!installer.RunScript(m_strStorePath, name.c_str(), FALSE, FALSE)) {
        Log(installer.GetReport());
        ThrowExceptionExt(kErrModStoreScript, name);
    }
}

// Called from catch blocks that go on to raise the original error, so nothing may escape here or
// it would take that error's place. If the failure came before m_xml existed, there is no script
// to run.
void CVintaAModulStore::RunExitScript() {
    try {
        if (m_xml) RunStoreScript(m_xml->m_strScriptExit);
    } catch (...) {
    }
}

// --- Setup ---

void CVintaAModulStore::ResetModuleStore() {
    Log("Reset Modul Store");
    // The script's name and the open state are taken first, because both are lost once the
    // containers are closed and m_xml is reset.
    const std::string after = m_xml ? m_xml->m_strScriptAfter : std::string();
    const bool open = IsLoaded(m_pStore);
    if (IsLoaded(&m_file)) m_file.Close();
    if (IsLoaded(&m_single)) m_single.Close();
    // m_pStore only points at m_file or m_single and owns nothing, so it is cleared together with
    // them.
    m_pStore = nullptr;
    m_xml.reset();
    // Runs only if a store was open, and after it was closed, so a reset of an empty object does
    // nothing but log.
    if (open) RunStoreScript(after);
}

BOOL CVintaAModulStore::SetupEx(ReaderId readerId, const char* hwString, const char* storePath, const char* langId,
                                BOOL probeOnly) {
    try {
        m_nReaderId = readerId;
        WriteLogHeader();
        m_nReaderStructId = 0;
        // The hardware string is taken from the argument, else from the registry value
        // ForceHwString, else from the reader itself. Only the last way needs the reader to be
        // found at this point.
        if (hwString != nullptr && *hwString != '\0') {
            m_strHwString = hwString;
        } else {
            Log("Getting HW ID for <" + std::to_string(readerId) + ">");
            const std::string forced = registry_values::GetText(registry_values::Root::Machine, kProductKey, "ForceHwString", "");
            if (!forced.empty()) {
                m_strHwString = forced;
                Log("Ermittle HW-String aus Registry <" + forced + ">");
            } else {
                CPcScReaderMgr readers;
                readers.Setup(TRUE, FALSE, 2);
                CPcScReaderObj* reader = readers.FindReader(readerId);
                if (reader == nullptr) ThrowExceptionExt(kErrModStoreNoReaderForHw, std::to_string(readerId));
                if (reader->m_nModelClass != 6)
                    ThrowExceptionExt(kErrModStoreWrongClass, reader->m_strReaderName, reader->m_nModelClass);
                m_strHwString = reader->m_trxInfo.m_strHwStr;
            }
        }
        Log("HW-ID: <" + m_strHwString + ">");
        // Null and empty both ask for the default. A hardware string of XYZ-2000 then leads to
        // ctf_xyz.vrnx in the data folder.
        m_strStorePath = storePath != nullptr && *storePath != '\0' ? storePath : GetLocalModStorePath(m_strHwString);
        Log("Local Modul Store: " + m_strStorePath);
        m_strLangId = langId != nullptr && *langId != '\0' ? langId : CEditionDataMgr::GetEditionData().m_strLangId;
        Log("Lang-ID: " + m_strLangId);

        // Declared outside the reading steps because the callback given to ReadModules uses it for
        // each module.
        CReader virtualReader("Itcxa");
        if (virtualReader.CreateVirtualReaderObject("vinta(a)") != 0)
            ThrowExceptionExt(kErrModStoreVirtualReader, "vinta(a)");
        Log("Create Virt. ReaderObj...OK");
        // A probe ends here: the hardware string, path and language are settled, but no store is
        // opened and no callback or script has run.
        if (probeOnly) {
            CloseLog();
            return TRUE;
        }

        switch (m_file.Open(m_strStorePath)) {
        case CVintaAModulStoreFile::kSingleStore:
            Log("Datei ist ein Single Module Store");
            m_pStore = &m_file;
            break;
        case CVintaAModulStoreFile::kMultipleStore:
            Log("Datei ist ein Multiple Module Store");
            m_file.OpenStoreForHardware(m_strHwString, m_single);
            // From here on the path names the chosen single store, since RunStoreScript and the
            // error texts work with it.
            m_strStorePath = m_single.GetFileName();
            m_pStore = &m_single;
            break;
        default:
            ThrowExceptionExt(kErrModStoreNotAStore, m_strStorePath);
        }

        m_xml = std::make_unique<CModStoreVersionXml>(*m_pStore, m_strLangId);
        const CSuVersion installed = CEditionDataMgr::GetSuiteVersion();
        // Caught only to add both version numbers to the log while m_xml still knows the required
        // one; the rethrow hands the same exception to the outer handler.
        try {
            m_xml->ReadSetup(installed, m_strHwString);
        } catch (const CExceptionExt& e) {
            if (e.GetCode() == kErrModStoreSuTooOld) {
                Log("Ben\xF6tigte SU Version: V." + m_xml->m_requiredSuite.Format());
                Log("Installierte SU Version: V." + installed.Format());
                Log("## FEHLER: Die Version der Kavira Base Components ist zu alt.");
                Log("## FEHLER: Bitte aktualisieren sie mind. auf Version V." + m_xml->m_requiredSuite.Format());
            }
            throw;
        }
        Log("Ben\xF6tigte SU Version: V." + m_xml->m_requiredSuite.Format());
        Log("Installierte SU Version: V." + installed.Format());
        RunStoreScript(m_xml->m_strScriptInit);

        // The callback steps mark the finished stages of the setup, from 0 before the groups to 60
        // after the script. A non-zero result at any of them ends the setup.
        RunCallback(0);
        m_xml->ReadGroups();
        RunCallback(10);
        m_xml->ReadTemplates();
        RunCallback(20);
        m_xml->ReadKey();
        // Asks the virtual reader about each module file, so size and loading time are known
        // without touching the real reader. The struct is cleared and its size field set before
        // each call. One unreadable module ends the whole setup, with the binary's name in the
        // error.
        m_xml->ReadModules([&virtualReader](CVintaAModule& module) {
            module.m_info = kv_ModuleInfo();
            module.m_info.m_nObjSize = sizeof(kv_ModuleInfo);
            std::uint32_t seconds = 0;
            if (virtualReader.CtGetModuleInfoFromFile(module.m_pBinary, module.m_nBinaryLen,
                                                      reinterpret_cast<unsigned char*>(&module.m_info), &seconds) != 0)
                ThrowExceptionExt(kErrModStoreModuleInfo, module.m_strBinary);
            module.m_nEstDownloadTime = seconds;
        });
        virtualReader.Disonnect();
        RunCallback(30);

        const DWORD allowDowngrade = registry_values::GetDword(registry_values::Root::Machine, kProductKey, "AllowVintaaDowngrade", 0);
        // Has to come before the version check below, which compares against the record that this
        // call fills.
        MergeReaderModules();
        RunCallback(40);

        // A store older than the reader's record is refused, for example 1.2 against 1.3, unless
        // AllowVintaaDowngrade is set to something other than 0.
        if (m_readerRecord.GetVersion().IsGreater(m_xml->m_version) && allowDowngrade == 0) {
            const std::string reader = m_readerRecord.GetVersion().Format();
            Log("## FEHLER: Die Version des lokalen Module Stores ist zu alt.");
            Log("## FEHLER: Bitte Aktualisieren Sie den Module Store mind. auf Version V." + reader);
            ThrowExceptionExt(kErrModStoreTooOld, "V." + m_xml->m_version.Format() + " / V." + reader);
        }
        RunCallback(50);
        RunStoreScript(m_xml->m_strScriptBefore);
        RunCallback(60);
        CloseLog();
        return TRUE;
    } catch (const CExceptionExt& e) {
        // The order matters: the error is logged while the log is open, then the log is closed,
        // then the exit script runs. Lines written by that script no longer reach the log.
        LogException(e);
        CloseLog();
        RunExitScript();
        throw;
    } catch (const std::exception& e) {
        Log(std::string("## Fehler (e) < ") + e.what() + ">");
        CloseLog();
        RunExitScript();
        // Foreign exceptions leave as CExceptionExt too, so a caller needs to catch only that
        // type.
        ThrowExceptionExt(kErrUnexpectedFramework, e.what());
    } catch (...) {
        Log("## Fehler (...)");
        CloseLog();
        RunExitScript();
        ThrowExceptionExt(kErrUnexpectedOther, "");
    }
}

void CVintaAModulStore::MergeReaderModules() {
    Log("Ermittle Leser Informationen");
    CPcScReaderMgr readers;
    readers.Setup(FALSE, TRUE, 2);
    if (readers.GetListAnswer().empty()) ThrowExceptionExt(kErrModStoreNoPcsc, "");
    CPcScReaderObj* reader = readers.FindReader(m_nReaderId);
    if (reader == nullptr) ThrowExceptionExt(kErrModStoreReaderNotReported, std::to_string(m_nReaderId));

    auto recordFromBlock = [this, reader] {
        CMemBlock& block = reader->m_trxInfo.m_modStoreInfo;
        // A block shorter than 12 bytes is ignored and leaves the record as it was.
        if (block.GetLength() >= ModuleStoreRecord::kSize) m_readerRecord.FromBytes(block.GetData(), block.GetLength());
    };
    bool storeObject = false;
    int missing = 0;
    for (const kv_ModuleInfo& reported : reader->m_trxModules) {
        // Id 1 is the store information and not a loadable module. It is skipped here, or it would
        // be counted as missing from the store.
        if (reported.m_nId == 1) {
            m_readerRecord.FromModuleInfo(reported);
            storeObject = true;
            continue;
        }
        // Id and variant both have to match; the same id in another variant counts as a missing
        // module.
        CVintaAModule* module = FindModule(reported.m_nId, reported.m_nVariant);
        if (module != nullptr) {
            module->m_bInReader = TRUE;
            // ExecuteUpdate deletes everything in the reader first, so a module already installed
            // has to be selected to be there again afterwards.
            module->m_bSelected = TRUE;
            module->m_instInfo = reported;
            Log("Modul merged");
            if (reader->m_trxInfo.m_bSecoderInfo &&
                static_cast<LONG>(reported.m_nId) == reader->m_trxInfo.m_nSecoderFmodId) {
                // A forced module is loaded even when its selection is taken away later.
                module->m_bForce = TRUE;
                Log("Setzte Secorder Modul auf <force_install>");
            }
            continue;
        }
        char ident[64];
        std::snprintf(ident, sizeof ident, "%X, VAR:%u", static_cast<unsigned>(reported.m_nId),
                      static_cast<unsigned>(reported.m_nVariant));
        Log(std::string("## Fehler: Modul (ID:0x") + ident + ") ist im Leser aber nicht im Modul Store");
        ++missing;
        // The name field may be filled to its last byte without a closing zero, so the length is
        // limited to the field.
        const std::string description(reinterpret_cast<const char*>(reported.m_name),
                                      strnlen(reinterpret_cast<const char*>(reported.m_name), sizeof reported.m_name));
        // Going on means losing the module: the update deletes it from the reader and the store
        // has nothing to put back. That is why Cancel ends the setup here, before anything was
        // changed.
        if (m_xml->m_bMissingModWarning) {
            if (AskMissingModule(FillLanguageText("MODMGR_MSG_MISSING_MOD", {description})) == IDCANCEL) {
                Log(" -> User Decision: Cancel");
                ThrowExceptionExt(kErrModStoreUserCancel, description);
            }
            Log(" -> User Decision: Ignore & Continue");
        } else {
            Log(" -> Keine Warnung f\xFCr fehlende Module");
        }
    }
    // The module list takes precedence; the separate information block is used only when no object
    // with id 1 was reported.
    if (!storeObject) recordFromBlock();
    Log("Modul Store im Leser: V." + m_readerRecord.GetVersion().Format() + ", Struct-ID: " +
        std::to_string(m_readerRecord.m_nStructId) + ", Update: " + LocalTimeText(m_readerRecord.m_nUpdateTime) +
        ", fehlende Module: " + std::to_string(missing));
    m_nReaderStructId = m_readerRecord.m_nStructId;
}

// --- Update ---

void CVintaAModulStore::CheckModulesBeforeDelete(CReader& reader, const std::vector<CVintaAModule*>& load) {
    // Everything that can be refused beforehand is checked here, while the reader still has its
    // old modules. An exception from this method leaves them in place.
    std::uint32_t total = 0, free = 0;
    CheckReaderResult("CtGetModuleMemory", reader.CtGetModuleMemory(&total, &free), nullptr);
    // Summed in 64 bits, so several 32-bit sizes can't wrap round to a small number and pass the
    // comparison.
    std::uint64_t needed = 0;
    for (const CVintaAModule* module : load) needed += module->m_info.m_nCodeSize;
    Log("Speicher: " + std::to_string(total) + " Bytes, ben\xF6tigt: " + std::to_string(needed) + " Bytes");
    // Compared with the total and not the free memory, because all modules are deleted before
    // loading. With 600000 bytes needed and 500000 present, the error text is "600000 / 500000".
    if (needed > total)
        ThrowExceptionExt(kErrModStoreNoRoom, std::to_string(needed) + " / " + std::to_string(total),
                          static_cast<LONG>(needed), static_cast<LONG>(total));
    for (CVintaAModule* module : load) {
        std::uint32_t result = 0;
        const int ret = reader.CtCheckModule(m_xml->m_pKey, m_xml->m_nKeyLen, module->m_pBinary, module->m_nBinaryLen,
                                             module->m_pSignature, module->m_nSignatureLen, &result);
        // The result is left out here and handled below, so that a refusal carries the module's
        // name and its own error code instead of the general reader one.
        CheckReaderResult("CtCheckModule", ret, nullptr);
        if (result != 0) {
            Log("## Modul <" + module->m_desc.m_strText + "> abgelehnt (" + std::to_string(result) + ")");
            ThrowExceptionExt(kErrModStoreModuleRefused, module->m_desc.m_strText, static_cast<LONG>(result));
        }
    }
    // The literal is split because a hex escape takes in all hex digits that follow: written in
    // one piece, the f of "ft" would become part of the escape.
    Log("Alle Module gepr\xFC" "ft");
}

BOOL CVintaAModulStore::ExecuteUpdate(CProgressCtrl* progress, CWnd* status, CWnd* percent) {
    bool suspended = false;
    // Resumes at most once. The success path and the catch blocks both call it, and an error after
    // the regular resume must not send a second one; with nothing to resume it reports TRUE.
    auto resume = [this, &suspended]() {
        if (!suspended) return TRUE;
        suspended = false;
        Log("CT Resume");
        return SuspendCt(m_nReaderId, FALSE);
    };
    try {
        if (!m_xml || m_pStore == nullptr) ThrowExceptionExt(kErrModStoreNotAStore, m_strStorePath);
        WriteLogHeader();
        Log("Execute Update - Start");
        RunCallback(70);
        Log("CT Suspend");
        // Resumed on the error road also when the suspension is refused: a service that could not
        // give the reader up within its wait keeps it marked suspended.
        suspended = true;
        if (!SuspendCt(m_nReaderId, TRUE)) ThrowExceptionExt(kErrModStoreSuspend, "CT_SUSPEND");
        RunCallback(80);
        // Ten steps lie outside the module loop and one is made per module. The first sets
        // position 0, so the last reaches modules + 9: with 3 modules, 13 steps run from 0 to 12.
        StartProgress(static_cast<int>(m_xml->m_modules.size()) + 9, progress, status, percent);

        char device[32];
        // Device numbers start at 0 and reader ids at 1: reader 1 is rdrwireu00, reader 12 is
        // rdrwireu11.
        std::snprintf(device, sizeof device, "\\\\.\\rdrwireu%02d", static_cast<int>(m_nReaderId) - 1);
        Log(std::string("Dev: <") + device + ">");
        // Held by pointer so the connection can be ended before the service resumes. On an
        // exception it is destroyed while leaving the try block, so that order also holds in the
        // catch blocks.
        auto reader = std::make_unique<CReader>(device);
        StepProgress(GetLanguageManager().GetText("MODMGR_UI_DEV_CONNECT"));
        if (reader->Connect() != 0) ThrowExceptionExt(kErrModStoreDevice, device);
        RunCallback(90);

        StepProgress(GetLanguageManager().GetText("MODMGR_UI_CONFIRM"));
        const bool silent = CEditionDataMgr::GetSilentModulUpdate() == 1;
        Log(silent ? "Set Silent Mode On" : "Set Silent Mode Off");
        bool previous = false;
        std::uint32_t result = 0;
        CheckReaderResult("CtSetSilentMode", reader->CtSetSilentMode(silent, &previous, &result), &result);

        // These pointers refer to modules owned by m_xml and are dead once ResetModuleStore has
        // run.
        std::vector<CVintaAModule*> load;
        for (auto& module : m_xml->m_modules)
            if (module->m_bSelected || module->m_bForce) load.push_back(module.get());
        CheckModulesBeforeDelete(*reader, load);

        StepProgress(GetLanguageManager().GetText("MODMGR_UI_DEL_ALL_MODULES"));
        // From here the old modules are gone. A later failure leaves the reader with only what has
        // been loaded up to then, so new checks that can fail belong above this call.
        CheckReaderResult("CtDeleteALLModules", reader->CtDeleteALLModules(&result), &result);
        StepProgress(GetLanguageManager().GetText("MODMGR_UI_UPDATE_KEY"));
        Log("Aktualisiere Schl\xFCssel");
        CheckReaderResult("CtKeyUpdate", reader->CtKeyUpdate(m_xml->m_pKey, m_xml->m_nKeyLen, &result), &result);

        // Goes through all modules and not just the selected ones, so that skipped modules also
        // make their progress step and the total stays right.
        for (auto& module : m_xml->m_modules) {
            const std::string& description = module->m_desc.m_strText;
            StepProgress(FillLanguageText("MODMGR_UI_UPDATE_MODULE", {description}));
            Log("Modul <" + description + "> selected: " + std::to_string(module->m_bSelected));
            if (!module->m_bSelected && !module->m_bForce) continue;
            Log("Lade Modul <" + description + ">");
            // A failing script stops the update like a failing load, with the modules before it
            // already in the reader.
            RunStoreScript(module->m_strScriptBefore);
            CheckReaderResult("CtLoadModule",
                              reader->CtLoadModule(module->m_pBinary, module->m_nBinaryLen, module->m_pSignature,
                                                   module->m_nSignatureLen, &result),
                              &result);
            RunStoreScript(module->m_strScriptAfter);
        }

        // Written only after the last module has loaded, so an update that broke off during
        // loading doesn't enter the new store version in the reader.
        const auto record = ModuleStoreRecord::FromVersion(m_xml->m_version, m_xml->m_nStructId,
                                                           static_cast<DWORD>(std::time(nullptr)));
        const auto bytes = record.ToBytes();
        CheckReaderResult("CtSetModulestoreInfo", reader->CtSetModulestoreInfo(bytes.data(), 12), nullptr);
        StepProgress(GetLanguageManager().GetText("MODMGR_UI_SHOW_READER_DATA"));
        Log("Anzeige Leserdaten");
        // Only shows data at the reader; its return value isn't looked at and can't fail the
        // update.
        reader->CtShowAuth();
        // The reader is given back before the service takes it again.
        reader.reset();

        // Clears m_xml and closes the store, so no module, key or description may be used below
        // this line. The store's closing script runs here, while the service is still suspended.
        ResetModuleStore();
        if (!resume()) ThrowExceptionExt(kErrModStoreSuspend, "CT_RESUME");
        for (int i = 0; i < 4; ++i) {
            StepProgress(GetLanguageManager().GetText("MODMGR_UI_FINISH_UPDATE"));
            PauseMs(500);
        }
        StepProgress(GetLanguageManager().GetText("MODMGR_UI_UPDATE_FINISHED"));
        EndProgress();
        RunCallback(100);
        Log("Aktuslisierung erfolgreich!");
        Log("Execute Update - Stop");
        CloseLog();
        return TRUE;
    } catch (const CExceptionExt& e) {
        // The reader is handed back before anything else, so it isn't held while the callback and
        // the exit script run.
        resume();
        LogException(e);
        // The callback takes a non-const pointer, so it gets a copy; the plain throw below still
        // raises the original. Steps 10001 and 10002 pass null, as there is no CExceptionExt to
        // show.
        CExceptionExt copy = e;
        Failed(10000, &copy);
        throw;
    } catch (const std::exception& e) {
        resume();
        Log(std::string("## Fehler (e) < ") + e.what() + ">");
        Failed(10001, nullptr);
        ThrowExceptionExt(kErrUnexpectedFramework, e.what());
    } catch (...) {
        resume();
        Log("## Fehler (...)");
        Failed(10002, nullptr);
        ThrowExceptionExt(kErrUnexpectedOther, "");
    }
}

void CVintaAModulStore::Failed(int step, void* parameter) {
    // The log and the progress window are closed before the callback and the exit script run, so
    // their lines aren't logged and no window stays open beside them.
    CloseLog();
    EndProgress();
    try {
        RunCallback(step, parameter);
    } catch (...) {
        // The update failed already; the callback's own error changes nothing.
    }
    RunExitScript();
}

// --- Progress ---

void CVintaAModulStore::StartProgress(int total, CProgressCtrl* progress, CWnd* status, CWnd* percent) {
    m_pProgress = progress;
    m_pStatus = status;
    m_pPercent = percent;
    m_nStep = 0;
    m_nTotal = total;
    // kNoModStoreProgress is a marker and not a real control, so it has to be sorted out before
    // the pointer is used. Null, on the other hand, asks for the floating window.
    if (progress == kNoModStoreProgress) return;
    if (progress != nullptr) {
        progress->SetRange32(0, total);
    } else {
        m_pFloating = std::make_unique<CProgressWnd>();
        if (m_pFloating->Create(nullptr)) {
            m_pFloating->SetWindowText(GetLanguageManager().GetText("MODMGR_UI_PROGRESS_TITLE"));
            if (CProgressCtrl* bar = m_pFloating->Bar()) bar->SetRange32(0, total);
        }
    }
    // The update runs on the calling thread, so windows are redrawn only when messages are handled
    // at points like this.
    PumpMessages();
}

void CVintaAModulStore::StepProgress(const std::string& text) {
    if (m_pProgress == kNoModStoreProgress) return;
    if (m_pFloating) {
        // The floating bar runs one position ahead: its first step shows 1, where a caller's own
        // bar shows 0.
        if (CProgressCtrl* bar = m_pFloating->Bar()) bar->SetPos(m_nStep + 1);
        m_pFloating->SetDlgItemText(CProgressWnd::kText, FillLanguageText("MODMGR_UI_PROGRESS_PROLOGE", {text}));
    }
    if (m_pProgress != nullptr) m_pProgress->SetPos(m_nStep);
    ++m_nStep;
    if (m_pStatus != nullptr) m_pStatus->SetWindowText(text);
    // A percentage needs the caller's own bar, since it is worked out from that bar's position: 3
    // of 12 gives 25.00%. The cap keeps the last step at 99.00%, and the check of the total avoids
    // a division by zero.
    if (m_pPercent != nullptr && m_pProgress != nullptr && m_nTotal > 0) {
        double value = 100.0 * m_pProgress->GetPos() / m_nTotal;
        if (value > 99.0) value = 99.0;
        char shown[16];
        std::snprintf(shown, sizeof shown, "%3.2f%%", value);
        m_pPercent->SetWindowText(shown);
    }
    PumpMessages();
}

void CVintaAModulStore::EndProgress() {
    // Success, failure and the destructor all come through here; once the marker is set and the
    // window is gone, further calls return at once.
    if (m_pProgress == kNoModStoreProgress && !m_pFloating) return;
    if (m_pFloating) {
        m_pFloating->DestroyWindow();
        m_pFloating.reset();
    }
    // With the marker set, a late StepProgress does nothing instead of using controls the caller
    // may have destroyed.
    m_pProgress = kNoModStoreProgress;
    m_pStatus = nullptr;
    m_pPercent = nullptr;
    PumpMessages();
}

// --- Description pages ---

const std::string& CVintaAModulStore::GetPageFolder() {
    // Made at the first page and kept, so all pages of this object share one folder and the
    // destructor has only one to delete.
    if (!m_strPageFolder.empty()) return m_strPageFolder;
    const std::string temp = CEditionDataMgr::GetEditionData().m_strTempDir;
    auto folder = platform::MapWindowsPath(temp);
    if (!folder) ThrowExceptionExt(kErrModStorePageNotWritten, temp);
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    // A folder of this process's own (0700, a new name each time), never one another user made.
    std::string pattern = (*folder / "vintaa-XXXXXX").string();
    // mkdtemp writes the new name over the X characters in the string itself, so the final name is
    // read from the same string afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) ThrowExceptionExt(kErrModStorePageNotWritten, temp + "vintaa");
    m_strPageFolder = temp + std::filesystem::path(pattern).filename().string();
    return m_strPageFolder;
}

std::string CVintaAModulStore::ShowDescription(ModStoreTreeItem item) {
    // Modules are searched first; a group is looked up only when no module owns the item.
    CVintaAModule* module = FindModuleByTreeItem(item);
    CVintaAModuleGroup* group = module == nullptr ? FindGroupByTreeItem(item) : nullptr;
    const std::string file = module != nullptr ? module->m_desc.m_strFile
                             : group != nullptr ? group->m_desc.m_strFile
                                                : std::string();
    if (file.empty()) return "about:blank";
    // The page's name comes from the store: it stays inside the page folder, one level deep.
    if (!StaysInsideFolder(file)) ThrowExceptionExt(kErrModStorePageNotWritten, file);
    // Separators become underscores, so no subfolder is needed: help\a.htm is written as
    // help_a.htm.tmp.
    std::string flat = file;
    for (char& c : flat)
        if (c == '\\' || c == '/') c = '_';
    const std::string pagePath = GetPageFolder() + "\\" + flat + ".tmp";
    std::string page;
    const BYTE* data = nullptr;
    DWORD size = 0;
    try {
        if (IsLoaded(m_pStore) && m_pStore->ReadFile(file, &data, size) && data != nullptr)
            page.assign(reinterpret_cast<const char*>(data), size);
    } catch (const CExceptionExt&) {
        // A missing entry gives an empty page.
    }
    // Called even when the page is empty, so a store without the entry still gives a page to show.
    const std::string text =
        FillDescriptionPage(page, m_strLangId, CEditionDataMgr::GetEditionData().m_strTempDir, group, module);
    auto linuxPath = platform::MapWindowsPath(pagePath);
    if (!linuxPath) ThrowExceptionExt(kErrModStorePageNotWritten, pagePath);
    // Showing the same page again overwrites the earlier file. A link in its place is refused, and
    // only the current user can read the result.
    const int fd = ::open(linuxPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) ThrowExceptionExt(kErrModStorePageNotWritten, pagePath, errno);
    // A write that took only part of the text counts as failed. The outcome is kept so the
    // descriptor can be closed before the exception leaves.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) ThrowExceptionExt(kErrModStorePageNotWritten, pagePath);
    return "file://" + linuxPath->string();
}

// --- Error texts and the component road ---

std::string ModuleStoreErrorText(const CExceptionExt& e, UINT* icon) {
    const int code = e.GetCode();
    const std::string number = std::to_string(code);
    const std::string& text = e.GetText();
    // Only a store file that can't be opened is shown as information; the other codes get the
    // error icon.
    if (icon != nullptr) *icon = code == kErrModStoreOpen ? MB_ICONINFORMATION : MB_ICONERROR;
    // The order of the inserted values differs between the texts, sometimes the number first and
    // sometimes the text, so it has to agree with the placeholders of each language text.
    switch (code) {
    case kErrUserCancelAtReader:
    case kErrModStoreUserCancel: return FillLanguageText("MODMGR_ERR_USER_CANCEL", {});
    case kErrModStoreVirtualReader:
    case kErrModStoreDevice: return FillLanguageText("MODMGR_ERR_DEV", {number});
    case kErrModStoreOpen: return FillLanguageText("MODMGR_ERR_TRF_OPEN", {text, number});
    case kErrModStoreNoVersionXml: return FillLanguageText("MODMGR_ERR_WRONG_FILE", {text, number});
    case kErrModStoreNoSetup:
    case kErrModStoreBadVersion:
    case kErrModStoreNoGroups:
    case kErrModStoreNoGroupId:
    case kErrModStoreNoTemplates:
    case kErrModStoreNoKey:
    case kErrModStoreNoBinary:
    case kErrModStoreNoSignature:
    case kErrModStoreModuleInfo:
    case kErrModStoreScript: return FillLanguageText("MODMGR_ERR_LOCAL_MOD_STORE_CORRUPT", {number});
    case kErrModStoreSuTooOld: return FillLanguageText("MODMGR_ERR_WRONG_SU_VERSION", {text, number});
    case kErrModStoreNoPcsc:
    case kErrModStoreReaderNotReported: return FillLanguageText("MODMGR_ERR_PCSC", {number});
    case kErrModStoreTooOld: return FillLanguageText("MODMGR_ERR_LOCAL_MOD_STORE_TOO_OLD", {number});
    case kErrModStoreReaderResult:
    case kErrModStoreReaderCall: return FillLanguageText("MODMGR_ERR_CT_ERR", {number});
    case kErrModStoreNoStoreForHw:
    case kErrModStoreWrongHw:
    case kErrModStoreNoHwString: return FillLanguageText("MODMGR_ERR_VINTAA_WRONG_HW_STRING", {number, text});
    case kErrModStoreModuleRefused: return FillLanguageText("MODMGR_ERR_MODULE_REFUSED", {text, number});
    case kErrModStoreNoRoom: return FillLanguageText("MODMGR_ERR_NO_ROOM", {text, number});
    // Codes not listed above end here, including those a callback library returned as its own.
    default: return FillLanguageText("MODMGR_ERR_INTERNAL", {number, text});
    }
}

void GetModuleStoreErrorText(const CExceptionExt& exception) {
    UINT icon = MB_ICONERROR;
    const std::string text = ModuleStoreErrorText(exception, &icon);
    AfxMessageBox(text, MB_OK | icon);
}

BOOL RunModuleStoreUpdate(CComponentInfo& component, CProgressCtrl* progress, CWnd* status, CWnd* percent,
                          int* errorCode) {
    CComponentUpdateInfo none;
    // Without an offer the states below go into a local object and are dropped, so the rest needs
    // no null checks.
    CComponentUpdateInfo& offer = component.m_offer ? *component.m_offer : none;
    std::string path = offer.m_strLocalFile;
    // A bare file name is looked up in the data folder; a name with a backslash is taken as a full
    // path.
    if (path.find('\\') == std::string::npos) path = CEditionDataMgr::GetEditionData().m_strDataDir + "\\" + path;
    int code = 0;
    // The state is 3 while the update runs, 4 after success and 5 after an error.
    offer.m_nState = 3;
    try {
        CVintaAModulStore store;
        store.SetupEx(component.m_nReaderId, nullptr, path.c_str(), nullptr, FALSE);
        // Has to be worked out before ExecuteUpdate, which drops m_xml and makes GetLocalStructId
        // return 0. Struct id 7 in the store and 5 in the reader give 2; the signed types allow a
        // negative number for an older store.
        const LONG added = static_cast<LONG>(store.GetLocalStructId()) - static_cast<LONG>(store.GetReaderStructId());
        store.ExecuteUpdate(progress, status, percent);
        component.m_nNewModules = added;
        offer.m_nState = 4;
    } catch (const CExceptionExt& e) {
        offer.m_nState = 5;
        // A caller that asked for no progress display gets no message box either and has to rely
        // on the error code.
        if (progress != kNoModStoreProgress) GetModuleStoreErrorText(e);
        code = e.GetCode();
    }
    if (errorCode != nullptr) *errorCode = code;
    return code == 0 ? TRUE : FALSE;
}
