#include "quillet/api/zka_sig_library.h"

#include "quillet/api/zka_sig_object_list.h"
#include "quillet/config/zka_sig_config.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/display/csa_password_dialog.h"
#include "quillet/display/virtual_display.h"
#include "quillet/object/zka_sig.h"
#include "quillet/pcsc/reader_observer.h"

void ZkaSigLibraryLoad() {
    try {
        // Made now, so that they outlive the start object whose end destroys the objects through them.
        ZkaSigObjectList::Instance();
        C_ZkaSigLog::Instance();
        PrepareReaderObservers();
        SetUpApiLogFromConfig();
    } catch (...) {
        // Without a log the API still works.
    }
}

void ZkaSigLibraryUnload() {
    try {
        // Waits for the user end first, as cancelled, so that nothing waits on a dialog that goes.
        CVDsp::CloseAll();
        CPwdEnterDlg::CancelAll();
        C_ZKASIG::CLEAR();
        C_ZkaSigConfig::Release();
        ReleaseReaderObservers();
    } catch (...) {
    }
}
