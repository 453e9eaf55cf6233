/*
 * Decides at the start whether to hand over to an elevated copy, open the dialog or install at
 * once. Every path of InitInstance returns FALSE, as the work is done by then and no main message
 * loop is needed. The elevated copy gets the same command line and so takes the same choice again.
 */
#include "sigtools/jvmdeploy/jvm_deploy_app.h"

#include "common/system/os_type_info.h"
#include "common/system/process_paths.h"
#include "platform/base/current_ids.h"
#include "platform/client/processes/elevated_start.h"
#include "sigtools/jvmdeploy/command_line_parser.h"
#include "sigtools/jvmdeploy/java_runtime_enumerator.h"
#include "sigtools/jvmdeploy/jvm_deploy_ex_dlg.h"

const char* CJvmDeployApp::Usage() {
    return "usage: jvmdeploy [/s] [/d]\n"
           "Copies the signature API's Java bridge (zkasig.jar and its library) from the suite's install folder\n"
           "into every Java runtime registered in the root KAVIRA_ROOT (else /var/lib/kavira).\n"
           "/s\tno error box for a copy that fails\n"
           "/d\ta dialog that lists the runtimes to choose from\n";
}

CJvmDeployApp::CJvmDeployApp() : CWinApp("jvmdeploy") {}

BOOL CJvmDeployApp::InitInstance() {
    if (COsTypeInfo::NeedsElevation()) {
        char program[1024];
        // Once the elevated copy runs, this one has nothing left to do; when it cannot start, the
        // setup goes on without elevation.
        if (GetProcessExePath(GetCurrentProcessId(), program, sizeof program) != 0 &&
            platform::StartElevated(program, m_lpCmdLine))
            return FALSE;
    }

    CCommandLineParser parser(m_lpCmdLine);
    parser.Parse();
    // Tested before "/s": with both options the dialog opens, and its own enumerator is not
    // silenced.
    if (parser.HasOption("d")) {
        CJvmDeployExDlg dialog;
        dialog.DoModal();
        return FALSE;
    }
    CJavaRuntimeEnumerator enumerator;
    if (parser.HasOption("s")) enumerator.SetSilent(TRUE);
    // The result is dropped; a failure shows only in the boxes.
    enumerator.InstallBridge();
    return FALSE;
}
