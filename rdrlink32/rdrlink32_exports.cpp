// The eight exports of the reader library and the process-wide reader objects behind them. The
// objects and the table are made when the library is loaded and go, in the reverse order, when it
// is unloaded: a reader still open then is given up and its read path stopped and joined. No
// exception leaves an export.
#include <memory>
#include <vector>

#include "common/cardaccess/ctapi_entry_points.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "rdrlink32/lines/ct_api_bcs_kb.h"
#include "rdrlink32/lines/ct_api_bcs_lpt.h"
#include "rdrlink32/lines/ct_api_bcs_usb.h"
#include "rdrlink32/platforms/port_dlg.h"
#include "rdrlink32/reader/reader_obj_table.h"
#include "rdrlink32/terminal/ct_request_obj.h"

namespace {

constexpr int kUsbReaders = 32;
constexpr WORD kFirstUsbPort = 52;
constexpr WORD kLastUsbPort = 83;

class CReaderLibrary {
public:
    CReaderLibrary() {
        keyboard_ = std::make_unique<CCtApiBcsKb>();
        parallel_ = std::make_unique<CCtApiBcsLpt>();
        for (int n = 1; n <= kUsbReaders; ++n) usb_.push_back(std::make_unique<CCtApiBcsUsb>(static_cast<WORD>(n)));
        std::vector<CCtApiBase*> usb;
        for (auto& reader : usb_) usb.push_back(reader.get());
        table_.Build(keyboard_.get(), parallel_.get(), usb);
    }
    ~CReaderLibrary() {
        for (auto it = usb_.rbegin(); it != usb_.rend(); ++it) it->reset();
        parallel_.reset();
        keyboard_.reset();
        table_.Clear();
    }
    CReaderObjTable& Table() { return table_; }

private:
    CReaderObjTable table_;
    std::unique_ptr<CCtApiBcsKb> keyboard_;
    std::unique_ptr<CCtApiBcsLpt> parallel_;
    std::vector<std::unique_ptr<CCtApiBcsUsb>> usb_;
};

CReaderLibrary& Library() {
    static CReaderLibrary library;
    return library;
}

// Made at load, not at the first call, so that every process's objects exist from the start.
[[maybe_unused]] const bool kLoaded = (Library(), true);

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CtApiResultValue reader_init(WORD ctn, WORD pn) {
    try {
        CCtApiBase* reader = Library().Table().FindByPort(pn);
        if (reader == nullptr) return ERR_INVALID;
        const signed char result = reader->CtInit(ctn, pn);
        if (result == CT_OK && pn >= kFirstUsbPort && pn <= kLastUsbPort) {
            const DWORD n = pn - 51u;
            if (CReaderPortMgr::GetMaxCount(eReaderLineUsb) < n) CReaderPortMgr::SetMaxCount(eReaderLineUsb, n);
        }
        return result;
    } catch (...) {
        return ERR_HTSI;
    }
}

__attribute__((visibility("default"))) CtApiResultValue reader_data(WORD ctn, BYTE* dad, BYTE* sad, WORD lenc,
                                                                    BYTE* command, WORD* lenr, BYTE* response) {
    try {
        if (dad == nullptr || sad == nullptr || lenr == nullptr || (lenc != 0 && command == nullptr) ||
            (*lenr != 0 && response == nullptr)) {
            if (lenr != nullptr) *lenr = 0;
            return ERR_INVALID;
        }
        signed char result = CT_OK;
        CCtRequestObj request(ctn, *dad, *sad, lenc, command, *lenr, response, result);
        CCtApiBase* reader = Library().Table().FindByCtn(ctn);
        if (reader == nullptr) return ERR_INVALID;
        // The call's own result: a command that could not be run (its lock not had) is no success.
        return reader->LockedCtData(request);
    } catch (...) {
        return ERR_HTSI;
    }
}

__attribute__((visibility("default"))) CtApiResultValue reader_close(WORD ctn) {
    try {
        CCtApiBase* reader = Library().Table().FindByCtn(ctn);
        if (reader == nullptr) return ERR_INVALID;
        return reader->CtClose();
    } catch (...) {
        return ERR_HTSI;
    }
}

__attribute__((visibility("default"))) BYTE GetCtapiVersion() { return 2; }

__attribute__((visibility("default"))) LONG GetPid(LONG readerId) {
    try {
        Library().Table().LogOwnerPids();
        CCtApiBase* reader = Library().Table().FindByReaderId(static_cast<DWORD>(readerId));
        if (reader == nullptr) return -1;
        reader->CheckActiveProcess();
        return static_cast<LONG>(reader->GetOwnerPid());
    } catch (...) {
        return -1;
    }
}

__attribute__((visibility("default"))) LONG IsReaderInstalled(LONG readerId) {
    try {
        return CReaderPortMgr::ReaderExists(static_cast<ReaderId>(readerId)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// The port assignment dialog, modally: 1 when it closed with OK and the assignment was stored; 0
// when it could not be shown (no desktop: nothing is written), when the caller may not change the
// assignment, or when a write failed.
__attribute__((visibility("default"))) LONG ConfigurePorts() {
    try {
        CPortDlg dialog;
        return dialog.DoModal() == IDOK && dialog.Stored() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// The five values go to the PIN-pad platform library unchanged. They are pointer-sized: among them
// are the image and the progress callback, which 32-bit values could not carry here.
__attribute__((visibility("default"))) CtApiResultValue FwTPx(LONG readerId, std::intptr_t v1, std::intptr_t v2,
                                                              std::intptr_t v3, std::intptr_t v4, std::intptr_t v5) {
    try {
        if (CReaderPortMgr::IsTpxPlatformReader(static_cast<ReaderId>(readerId)) != 1) return 0;
        auto* reader = dynamic_cast<CCtApiBcsUsb*>(Library().Table().FindByReaderId(static_cast<DWORD>(readerId)));
        if (reader == nullptr) return ERR_INVALID;
        return reader->RunHoldingReader([&] { return reader->Platform().RunFirmwareUpdate({v1, v2, v3, v4, v5}); });
    } catch (...) {
        return ERR_HTSI;
    }
}

}  // extern "C"
