#include "devcenter/shell/kavira_status_monitor_app.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/su_version.h"
#include "common/data/xml_file.h"
#include "common/system/cmd_line_options.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/service_manager.h"
#include "devcenter/shell/application_mode.h"
#include "devcenter/shell/command_line.h"
#include "devcenter/updates/hardware/hw_component_update.h"
#include "devcenter/updates/modstore/vinta_a_modul_store.h"
#include "devcenter/updates/transfer/transfer_file_container.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"
#include "devcenter/shell/java_archive_copy.h"
#include "devcenter/shell/main_wnd_mode_c0.h"
#include "devcenter/shell/run_mutex.h"
#include "devcenter/shell/tfi_install_dlg.h"
#include "devcenter/shell/trf_file_prop_dlg.h"
#include "devcenter/shell/kavira_status_monitor_dlg.h"
#include "devcenter/shell/info_dlg.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/shell/trf_file_type.h"
#include "devcenter/shell/fixed_usb_port_dlg.h"
#include "devcenter/shell/wait_for_ct_dlg.h"
#include "devcenter/updates/modstore/mod_store_version_reader.h"
#include "devcenter/updates/modstore/module_manager_dlg.h"
#include "devcenter/updates/modstore/module_store_info_file.h"
#include "devcenter/updates/hardware/prop_sheet_hw_wz_upd.h"
#include "devcenter/updates/online/su_calling_home_dlg.h"
#include "common/system/registry_values.h"
#include "platform/base/file_operations.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/base/text_case.h"
#include "platform/client/processes/elevated_start.h"
#include "platform/client/objects/synch.h"
#include "platform/ui/message_box.h"
#include "platform/ui/messages.h"
#include "platform/ui/ui_thread.h"

int ApplicationMode = kModeNormal;

namespace {


constexpr const char* kTitle = "Kavira Ger\xe4temanager";

// The options in the order they are tried; the first one that is a word of the line decides.
constexpr const char* kOptions[] = {"/CH",       "/SCSVR", "/C0",  "/TEST",     "/A0",      "/C1",
                                    "/V0",       "/V1",    "/TRFPROP", "/TRFREG", "/TRFAUTO", "/FIRMUPDATE",
                                    "/FU",       "/TRF",   "/MS",  "/ZKA"};

// The program's own file: its Windows path when it lies in the machine's root, else its own path.
std::string OwnProgram() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (const auto windows = platform::ToWindowsPath(self)) return *windows;
    return self.string();
}

// What a reader list or a service wait runs while it goes: the window messages of the user
// interface, when it is the UI thread's (a worker thread has no windows to keep answering).
void PumpUiMessages() {
    if (platform::ui::IsUiThread()) platform::ui::PumpWaitingMessages();
}

}  // namespace

void InstallUiMessagePumps() {
    CPcScReaderMgr::SetMessagePump(PumpUiMessages);
    CServiceManager::SetMessagePump(PumpUiMessages);
}

std::string DispatchedOption(const std::vector<std::string>& words) {
    const CDevCenterCommandLine line(words);
    for (const char* option : kOptions)
        if (line.Has(option)) return option;
    return {};
}

CKaviraStatusMonitorApp::CKaviraStatusMonitorApp() : CWinApp("Kavira Ger\xe4temanager") {
    SetModuleManagerElevation({[this] { return ShowNotElevatedNotice(); },
                               [this] { return RestartElevatedForModuleUpdate(); }});
}

CKaviraStatusMonitorApp::~CKaviraStatusMonitorApp() {
    SetModuleManagerElevation({});
    // The run's mutex goes with the process; an object that ends sooner (a test's) lets it go now.
    if (m_runMutex) CloseHandle(m_runMutex);
}

void CKaviraStatusMonitorApp::SetArguments(int argc, char** argv) {
    m_words.assign(argv + 1, argv + argc);
    m_haveArguments = true;
}

BOOL CKaviraStatusMonitorApp::InitInstance() {
    if (!m_haveArguments) m_words = SplitIntoWords(m_lpCmdLine);
    ApplicationMode = kModeNormal;
    m_exitCode = 0;
    InstallModStoreVersionReader();
    InstallUiMessagePumps();
    if (!StartProgramLanguage()) {
        // A calling-home run asks the user nothing: started by the service with nobody to answer,
        // a box would keep it (and its mutex) for good.
        if (DispatchedOption(m_words) != "/CH")
            MessageBoxA(nullptr, "Can't open Language file", "Kavira Device Manager", MB_OK | MB_ICONERROR);
        return FALSE;
    }
    // Reading the edition data makes the maker, data and log folders; the temporary folder is ours.
    const CEditionData edition = CEditionDataMgr::GetEditionData();
    CreateDirectoryA(edition.m_strTempDir.c_str(), nullptr);
    Dispatch();
    return FALSE;
}

void CKaviraStatusMonitorApp::Dispatch() {
    const std::string option = DispatchedOption(m_words);
    const CDevCenterCommandLine line(m_words);
    if (option == "/CH") return CallingHome();
    if (option == "/SCSVR" || option == "/TEST") return;
    if (option == "/C0") return SelfReplacement();
    if (option == "/A0") ApplicationMode = kModeAbout;
    if (option == "/C1") ApplicationMode = kModeAfterSelfReplacement;
    if (option == "/V0") ApplicationMode = kModeUpdateCheck;
    if (option == "/V1") return WaitForReaderThenStart();
    if (option == "/TRFPROP") {
        ApplicationMode = kModeCommand;
        SetApplicationName("APP_NAME_TRF_PROP");
        CTrfFilePropDlg dialog(CDevCenterCommandLine(m_words).ValueOf("/TRFPROP"));
        m_pMainWnd = &dialog;
        dialog.DoModal();
        m_pMainWnd = nullptr;
        return;
    }
    if (option == "/TRFREG") return TransferFileRegistration();
    if (option == "/TRFAUTO") return TransferFile(true);
    if (option == "/FIRMUPDATE") return FirmwareUpdate();
    if (option == "/FU") return FixedUsbPorts();
    if (option == "/TRF") return TransferFile(false);
    if (option == "/MS") return ModuleStoreInfo();
    if (option == "/ZKA") return JavaBridgeCopy();
    NormalStart();
}

void CKaviraStatusMonitorApp::SetApplicationName(const char* key) {
    m_pszAppName = Text(key);
    platform::ui::SetAppName(m_pszAppName);
}

bool CKaviraStatusMonitorApp::CreateRunMutex(const char* kind) {
    bool alreadyRunning = false;
    m_runMutex = TakeRunMutex(kind, alreadyRunning);
    return !alreadyRunning;
}

bool CKaviraStatusMonitorApp::ElevateIfNeeded() {
    if (!COsTypeInfo::NeedsElevation()) return false;
    // The elevated instance makes the run's mutex itself.
    if (m_runMutex) {
        CloseHandle(m_runMutex);
        m_runMutex = nullptr;
    }
    platform::StartElevated(OwnProgram(), JoinCommandLine(m_words));
    // Every caller here ends whether or not the elevated start worked.
    m_exitCode = 0;
    return true;
}

int CKaviraStatusMonitorApp::ShowNotElevatedNotice() {
    return ShowInfoDialog(Text("DLG_INFO_NOT_ELEVATED_DLG_TITLE"), Text("DLG_INFO_NOT_ELEVATED_HEADER"),
                          Text("DLG_INFO_NOT_ELEVATED_GROUP"), Text("DLG_INFO_NOT_ELEVATED_MSG"),
                          Text("DLG_INFO_NOT_ELEVATED_URL"), "", TRUE);
}

BOOL CKaviraStatusMonitorApp::RestartElevatedForModuleUpdate() {
    // The elevated instance makes the run's mutex itself; when it does not start, this run keeps its own.
    const bool normalRun = m_runMutex != nullptr;
    if (m_runMutex) {
        CloseHandle(m_runMutex);
        m_runMutex = nullptr;
    }
    if (!platform::StartElevated(OwnProgram(), JoinCommandLine(m_words))) {
        if (normalRun) CreateRunMutex(kRunMutexNormal);
        return FALSE;
    }
    // The elevated program takes over: this run ends with its window.
    m_exitCode = 0;
    if (auto* window = dynamic_cast<CDialog*>(m_pMainWnd)) window->EndDialog(IDCANCEL);
    return TRUE;
}

void CKaviraStatusMonitorApp::NormalStart() {
    RegisterTransferFileType(FALSE);
    // The remote-desktop client's add-in: its path, written once.
    const char* addInKey = "Software\\Microsoft\\Terminal Server Client\\Default\\AddIns\\vrnxwts";
    std::string addIn;
    if (!registry_values::ReadText(registry_values::Root::User, addInKey, "Name", addIn))
        registry_values::WriteText(registry_values::Root::User, addInKey, "Name",
                                   CEditionDataMgr::GetInstallPath("vrnx_wts.dll"));
    SetApplicationName("APP_NAME_NORMAL");
    if (!CreateRunMutex(kRunMutexNormal)) {
        MessageBoxA(nullptr, Text("ERR_DEVCENTER_ALREADY_RUNNING").c_str(), m_pszAppName.c_str(),
                    MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
        return;
    }
    CKaviraStatusMonitorDlg dialog;
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
}

void CKaviraStatusMonitorApp::WaitForReaderThenStart() {
    CWaitForCtDlg wait;
    m_pMainWnd = &wait;
    if (wait.DoModal() == IDOK) ApplicationMode = kModeUpdateCheckAfterReader;
    m_pMainWnd = nullptr;
    NormalStart();
}

void CKaviraStatusMonitorApp::CallingHome() {
    // One calling-home run at a time: a second one ends at once.
    if (!CreateRunMutex(kRunMutexCallingHome)) return;
    // The run reads its mode words ("PNP", "RESTART") from the line as it was given.
    std::string line;
    for (const std::string& word : m_words) line += (line.empty() ? "" : " ") + word;
    RunCallingHome(line);
}

void CKaviraStatusMonitorApp::SelfReplacement() {
    CMainWndModeC0 window;
    m_pMainWnd = &window;
    window.DoModal();
    m_pMainWnd = nullptr;
    // The run ends with 0 whether or not the copy worked; the box has told the user.
    m_exitCode = 0;
}

void CKaviraStatusMonitorApp::TransferFileRegistration() {
    RegisterTransferFileType(TRUE);
    if (!CDevCenterCommandLine(m_words).Has("/S")) AfxMessageBox(Text("TRF_HANDLER_REG"), MB_OK | MB_ICONINFORMATION);
}

void CKaviraStatusMonitorApp::TransferFile(bool silent) {
    RegisterTransferFileType(FALSE);
    if (ElevateIfNeeded()) return;
    ApplicationMode = kModeCommand;
    SetApplicationName("APP_NAME_SW_INSTALL");
    const std::string option = silent ? "/TRFAUTO" : "/TRF";
    const std::string file = CDevCenterCommandLine(m_words).ValueOf(option);
    CTransferFileHeader descriptor;
    try {
        CTransferFileContainer container;
        container.Open(file, TRUE);
        container.GetDescriptor(descriptor);
        container.Close();
    } catch (const CExceptionExt& e) {
        m_exitCode = e.GetCode();
        AfxMessageBox(ExceptionText(e), MB_OK | MB_ICONERROR);
        return;
    }
    if (silent && descriptor.m_nType == 1) {
        // A hardware package for the reader of the port, without a window: the exit code is the
        // update's (0 when it worked).
        const ReaderId reader = CReaderPortMgr().GetReaderOfPort(static_cast<CtPortNumber>(CDevCenterCommandLine(m_words).GetPort()));
        m_exitCode = HardwareUpdate(reader, file, true);
        return;
    }
    if (descriptor.m_nType == 0) {
        // A software package, also unattended, runs its script only from the install dialog's Start:
        // the user at the screen sees what it installs.
        CTfiInstallDlg dialog(file);
        m_pMainWnd = &dialog;
        dialog.DoModal();
        m_pMainWnd = nullptr;
        return;
    }
    if (descriptor.m_nType == 1) return HardwareUpdateWizard(file);
    if (silent) m_exitCode = kErrTrfWrongType;
    AfxMessageBox(Text("TRF_UNKNOWN_TYP"), MB_OK | MB_ICONERROR);
}

void CKaviraStatusMonitorApp::HardwareUpdateWizard(const std::string& file) {
    // A newer module store in the package becomes the local one (the user is asked first).
    CopyModuleStoreToDataFolder(file, FALSE);
    // The user chooses the reader in the wizard; the record starts as the first USB reader's.
    CComponentInfo component;
    FillReaderComponentInfo(component, 2);
    component.m_offer = std::make_unique<CComponentUpdateInfo>();
    component.m_offer->m_strLocalFile = file;
    CPropSheetHwWzUpd wizard(&component, FALSE, TRUE, FALSE);
    m_pMainWnd = &wizard;
    const int result = wizard.DoModal();
    m_pMainWnd = nullptr;
    if (result == IDCANCEL) return;
    // What the wizard's end left queued is handled before the process ends.
    platform::ui::PumpWaitingMessages();
    Sleep(200);
    platform::ui::PumpWaitingMessages();
}

void CKaviraStatusMonitorApp::FirmwareUpdate() {
    RegisterTransferFileType(FALSE);
    const CDevCenterCommandLine line(m_words);
    if (line.Has("/NOADMIN")) return FirmwareUpdateByService();
    if (ElevateIfNeeded()) return;
    ApplicationMode = kModeCommand;
    SetApplicationName("APP_NAME_SW_INSTALL");
    try {
        CReaderPortMgr ports;
        const ReaderId reader = ports.GetReaderOfPort(static_cast<CtPortNumber>(line.GetPort()));
        CSuVersion driver, firmware;
        if (reader == eReaderTypeNone || !CReaderPortMgr::GetVersions(reader, driver, firmware)) {
            m_exitCode = 10341;
            return;
        }
        m_exitCode = HardwareUpdate(reader, line.ValueOf("/FIRMUPDATE"), line.Has("/NOUI"));
    } catch (...) {
        // The updates report their own failures; whatever else escapes them ends the run with -1.
        m_exitCode = -1;
    }
}

int CKaviraStatusMonitorApp::HardwareUpdate(ReaderId reader, const std::string& package, bool silent) {
    CComponentInfo component;
    FillReaderComponentInfo(component, reader);
    if (!component.m_offer) component.m_offer = std::make_unique<CComponentUpdateInfo>();
    component.m_offer->m_strLocalFile = package;
    if (CReaderPortMgr::GetModelClass(reader) == eModelTrxFamily) {
        // A module-store reader: its modules are replaced from the store.
        int code = 0;
        RunModuleStoreUpdate(component, silent ? kNoModStoreProgress : nullptr, nullptr, nullptr, &code);
        return code;
    }
    // Any other reader: its firmware loader (or its platform's firmware function).
    CSuVersion driver, firmware;
    if (reader == eReaderTypeNone || !CReaderPortMgr::GetVersions(reader, driver, firmware)) return 10341;
    if (!silent) {
        // The update's progress and result in the wizard's run and result pages; it closes by itself
        // after a success.
        CPropSheetHwWzUpd wizard(&component, FALSE, FALSE, TRUE);
        m_pMainWnd = &wizard;
        const int shown = wizard.DoModal();
        m_pMainWnd = nullptr;
        if (shown != -1) return wizard.m_pageRun.GetErrorCode();
    }
    CHwComponentUpdate update;
    update.SetSilent(silent ? TRUE : FALSE);
    const int code = RunSuspendedHwUpdate(update, component, nullptr, nullptr, nullptr);
    if (code == kErrHwServiceLock && !silent) AfxMessageBox(Text("DLG_PP_WZHW2_ERR_LOCK"), MB_OK | MB_ICONERROR);
    return code;
}

void CKaviraStatusMonitorApp::FirmwareUpdateByService() {
    // The service starts this program elevated on the user's behalf, without a window of its own.
    std::vector<std::string> words;
    for (const std::string& word : m_words)
        words.push_back(platform::EqualNoCase(word, "/NOADMIN") ? "/NOUI" : word);
    CXmlFile request;
    request.AddElem("PARAMETER");
    request.AddChildElem("EXE", OwnProgram());
    request.AddChildElem("PARAM", JoinCommandLine(words));
    std::string text = request.GetDoc();
    if (!CPcScReaderMgr::InfoRequest("FIRMWARE_UPDATE", text)) {
        m_exitCode = 1015;
        return;
    }
    CXmlFile answer(text);
    if (!answer.FindElem("FIRMWARE_UPDATE")) {
        m_exitCode = -1000;
        return;
    }
    m_exitCode = std::atoi(answer.GetChildText("PROCESS_EXIT_CODE").c_str());
}

void CKaviraStatusMonitorApp::ModuleStoreInfo() {
    std::vector<const char*> argv{"devcenter"};
    for (const std::string& word : m_words) argv.push_back(word.c_str());
    CCmdLineOptions options;
    options.Parse(static_cast<int>(argv.size()), argv.data());
    if (options.HasOption("-h")) {
        MessageBoxA(nullptr,
                    "Usage: devcenter /MS -o <output file name> -v <version modul store> -s <struct id version> [-d]",
                    kTitle, MB_OK | MB_ICONERROR);
        return;
    }
    std::string output = options.GetValue("-o", 0, "modstore.bin");
    std::string versionText = options.GetValue("-v", 0, "1.0.0");
    std::string structText = options.GetValue("-s", 0, "2");
    DWORD structId = static_cast<DWORD>(std::strtoul(structText.c_str(), nullptr, 10));
    // Missing values are asked for; only then is the result told.
    const bool asked = output.empty() || versionText.empty() || structId == 0;
    if (asked) {
        CSuVersion asked;
        asked.Parse(versionText.empty() ? "1.0.0" : versionText);
        CCreateModStroreInfoDlg parameters(&asked, &output, &structId);
        if (parameters.DoModal() != IDOK) return;
        versionText = asked.Format();
        structText = std::to_string(structId);
    }
    if (options.HasOption("-d")) {
        char text[2048];
        std::snprintf(text, sizeof text,
                      "Param for creating ModulStore Version Modul\n\nVersion File:\t%s\nVersion ModStore:\t%s\n"
                      "Struct Id:\t\t%s",
                      output.c_str(), versionText.c_str(), structText.c_str());
        if (MessageBoxA(nullptr, text, kTitle, MB_OKCANCEL) != IDOK) return;
    }
    CSuVersion version;
    version.Parse(versionText);
    const BOOL written = CreateModuleStoreInfoFile(version, structId, output);
    if (asked)
        MessageBoxA(nullptr, written ? "#Datei wurde erfolgreich erstellt!" : "#Fehler beim Erstellen der Datei", kTitle,
                    MB_OK | (written ? MB_ICONINFORMATION : MB_ICONERROR));
}

void CKaviraStatusMonitorApp::FixedUsbPorts() {
    CTpxFixedUsbPortDlg dialog;
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
}

void CKaviraStatusMonitorApp::JavaBridgeCopy() {
    if (ElevateIfNeeded()) return;
    CopyJavaArchive(TRUE);
}
