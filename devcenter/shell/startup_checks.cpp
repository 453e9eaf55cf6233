// The start-up checks of the main window: common installation problems explained in notices. None of
// them stops the start; the service's answers that do not come make the checks find nothing.
#include <algorithm>
#include <cstdio>

#include "cardsvc/threads/pcsc_service_started_event.h"
#include "common/cardaccess/control_rights.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/registry_values.h"
#include "devcenter/shell/kavira_status_monitor_dlg.h"
#include "devcenter/shell/lang_text.h"
#include "devcenter/statustree/pcsc_service.h"
#include "devcenter/updates/hardware/driver_installers.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "devcenter/shell/info_dlg.h"
#include "platform/base/library.h"
#include "platform/base/user_identity.h"
#include "platform/client/processes/process.h"
#include "platform/client/objects/synch.h"
#include "platform/ui/message_box.h"

namespace {

using registry_values::Root;


// Decides whether CheckServices offers a repair or only tells the user that an administrator is
// needed.
bool IsPrivileged() { return platform::IsPrivilegedUser(platform::CurrentUserId()); }

// Days since 1 January of year 0 (proleptic), for comparing dates.
long DayNumber(int year, int month, int day) { return year * 372L + month * 31L + day; }
// Good for ordering, not for counting days: each month gets 31 places and each year 372. 31 March
// 2008 gives 747100 and 1 April 747101; 31 December 2007 gives 747007 and 1 January 2008 gives
// 747008.
long DayNumber(const SYSTEMTIME& t) { return DayNumber(t.wYear, t.wMonth, t.wDay); }

std::string VersionText(const CSuVersion& version) { return version.Format(); }

}  // namespace

// CheckServices comes first because it may install and start cardsvc before the readers are asked
// for. Each try block holds one check, so an exception there drops the rest of that check and the
// next one still runs.
void CKaviraStatusMonitorDlg::RunStartupChecks() {
    CheckServices();
    CheckPreConnectedReaders();
    CheckProductionBatch();
    try {
        CheckScPnp();
    } catch (...) {
    }
    CheckRemoteAndVirtual();
    try {
        CheckDisplayContrast();
    } catch (...) {
    }
    try {
        CheckUsbDriver();
    } catch (...) {
    }
}

// Two independent parts: a missing cardsvc service is offered for installation, then the account
// of scardsvr is compared with the expected one. Declining the first still leads to the second.
void CKaviraStatusMonitorDlg::CheckServices() {
    if (CEditionDataMgr::IsRemoteSession()) return;
    // Installing the service and changing the smart-card service's account need an administrator:
    // others are told what one must do.
    const bool privileged = IsPrivileged();
    CKaviraPcScService service;
    SERVICE_STATUS status{};
    // The error code is read directly after the failed query, before another call can change it.
    // Only "does not exist" counts as missing; a query that fails otherwise brings no offer, nor
    // does a non-zero RunServiceApp.
    if (!service.QueryStatus(nullptr, "cardsvc", status) && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST &&
        registry_values::GetDword(Root::Machine, CEditionDataMgr::kProductKey, "RunServiceApp", 0) == 0) {
        if (!privileged) {
            AfxMessageBox(Text("ERR_NO_CARDSVC_SERVICE_ADMIN"), MB_OK | MB_ICONWARNING);
        } else if (AfxMessageBox(Text("ERR_NO_CARDSVC_SERVICE"), MB_YESNO | MB_ICONERROR) == IDYES) {
            const std::string program = std::string(platform::kSystemFolder) + "\\cardsvc.exe";
            platform::SpawnOptions options;
            options.detachStdio = true;
            // Closing the handle does not end the installer; it runs on by itself.
            if (HANDLE installer = platform::SpawnProcess(program, {program, "/Service"}, nullptr, options)) {
                CloseHandle(installer);
            }
            // The installer is not waited for by handle: these two seconds are its time to
            // register the service before the start is tried.
            Sleep(2000);
            service.Start(nullptr, "cardsvc", FALSE);
        }
    }
    // Windows 2000 has no LocalService account, so LocalSystem is the expected one there.
    const std::string expected =
        COsTypeInfo::GetOsType() == OS_WIN2000 ? ".\\LocalSystem" : "NT AUTHORITY\\LocalService";
    auto config = service.QueryConfig(nullptr, "scardsvr");
    // Without a readable configuration or account name there is nothing to compare, so no notice
    // appears. The comparison is of text, not of pointers, because one side is a std::string.
    if (!config || !(*config)->lpServiceStartName || expected == (*config)->lpServiceStartName) return;
    if (!privileged) {
        AfxMessageBox(Text("ERR_SCARDSVR_WRONG_ACCOUNT_ADMIN"), MB_OK | MB_ICONWARNING);
        return;
    }
    if (AfxMessageBox(Text("ERR_SCARDSVR_WRONG_ACCOUNT"), MB_YESNO | MB_ICONERROR) != IDYES) return;
    // The account is changed before the restart because a running service keeps its old account
    // until it starts again. If the change fails, the restart is not tried.
    if (service.ChangeAccount(nullptr, "scardsvr", expected.c_str(), "") && service.Restart(nullptr, "scardsvr")) {
        AfxMessageBox(Text("MSG_SCARDSVR_CHANGE_ACCOUNT"), MB_OK | MB_ICONINFORMATION);
        return;
    }
    // Saved at once, since fetching and formatting the texts below could replace it.
    const DWORD error = GetLastError();
    char text[2048];
    std::snprintf(text, sizeof text, Text("ERR_SCARDSVR_CHANGE_ACCOUNT").c_str(),
                  CServiceManager::ErrorText(error).c_str(), static_cast<unsigned>(error));
    AfxMessageBox(text, MB_OK | MB_ICONERROR);
}

// One reader in the list is enough, and the notice is asked for once however many there are.
void CKaviraStatusMonitorDlg::CheckPreConnectedReaders() {
    CPcScReaderMgr readers;
    readers.Setup(FALSE, FALSE, 1);
    if (readers.GetCount() > 0) ShowPreConnectedReadersNotice(0);
}

// Looks for readers of model class 6 whose product date and test date both fall into fixed
// windows, ends included. Made on 31 March and tested on 10 June 2008 matches; made on 1 April
// does not, whatever the test date.
void CKaviraStatusMonitorDlg::CheckProductionBatch() {
    CPcScReaderMgr readers;
    readers.Setup(FALSE, FALSE, 2);
    for (DWORD i = 0; i < readers.GetCount(); ++i) {
        const CPcScReaderObj* reader = readers.GetReader(i);
        if (reader->m_nModelClass != 6) continue;
        const long made = DayNumber(CPcScReaderMgr::ParseDate(reader->m_trxInfo.m_strProductDate));
        const long tested = DayNumber(CPcScReaderMgr::ParseDate(reader->m_trxInfo.m_strTestDate));
        if (made >= DayNumber(2008, 1, 1) && made <= DayNumber(2008, 3, 31) && tested >= DayNumber(2008, 2, 1) &&
            tested <= DayNumber(2008, 6, 10))
            ShowPreConnectedReadersNotice(1);
    }
}

void CKaviraStatusMonitorDlg::CheckScPnp() {
    // OK turns smart-card Plug and Play off for the whole machine, which only an administrator may
    // (the service refuses everyone else): the notice is for administrators only.
    if (!control_rights::CurrentUserMayMakeRequest("ENABLE_SC_PNP")) return;
    CPcScSysConfig config;
    // Only a setting of exactly 1, read successfully, leads to the question; with other values
    // there is nothing to turn off.
    if (!CPcScReaderMgr::GetSysConfig(config) || config.m_nWinEnableScPnp != 1) return;
    if (ShowNotice("SCPNP", "DlgInfoScPnp", TRUE) == IDOK) CPcScReaderMgr::EnableScPnp(0);
}

// The notices do not exclude one another: one run can show several. A virtual machine name in the
// registry holds back only the general remote-session notice, not the two about the service and
// the versions.
void CKaviraStatusMonitorDlg::CheckRemoteAndVirtual() {
    const BOOL remote = CEditionDataMgr::IsRemoteSession();
    const std::string vmName = registry_values::GetText(
        Root::Machine, "SOFTWARE\\Microsoft\\Virtual Machine\\Guest\\Parameters", "VirtualMachineName", "");
    if (vmName.empty() && remote) ShowNotice("WTS", "DlgInfoWts", FALSE);
    if (remote && CPcScReaderMgr::IsPnpIdAvailable()) {
        CNamedEventPcScServiceStarted started;
        // Only a result of 1 counts as the service having started; other results show nothing.
        if (started.Wait(1) == 1) ShowNotice("WTS_CARDSVC", "DlgInfoWtsKvPcSc", FALSE);
        CPcScSysConfig config;
        const CSuVersion own = CEditionDataMgr::GetSuiteVersion();
        // Without the configuration the client's version is unknown, so no difference is reported.
        // The message takes this side's version first and the client's second, and the language
        // text must keep that order.
        if (CPcScReaderMgr::GetSysConfig(config) && !config.m_clientSuVersion.IsEqual(own)) {
            char message[2048];
            std::snprintf(message, sizeof message, Text("DLG_INFO_WTS_DIFF_SU_MSG").c_str(), VersionText(own).c_str(),
                          VersionText(config.m_clientSuVersion).c_str());
            ShowNotice("WTS_DIFF_SU", "DlgInfoWtsDiffSu", FALSE, message);
        }
    }
    if (CEditionDataMgr::IsVirtualMachine()) ShowNotice("VM", "DlgInfoVmSession", FALSE);
}

// Has no condition of its own, so it is asked for in remote sessions as well.
void CKaviraStatusMonitorDlg::CheckDisplayContrast() { ShowNotice("DSPCONTRAST", "DlgInfoDisplayContrast", FALSE); }

void CKaviraStatusMonitorDlg::CheckUsbDriver() {
    if (CEditionDataMgr::IsRemoteSession()) return;
    std::string imagePath;
    // Finding the value is enough to take the driver as installed; the path itself is not looked
    // at.
    if (registry_values::ReadText(Root::Machine, "SYSTEM\\CurrentControlSet\\services\\rdrwire", "ImagePath",
                                  imagePath))
        return;
    // OK installs the driver package (the installer asks for the administrator's consent).
    if (ShowNotice("REINSTALL_USB", "DlgInfoUsbDriverNotInstalled", TRUE) == IDOK) InstallUsbDriverPackage();
}
