// The walk over the USB device interface class that counts linked Lumen readers.
#include "cardsvc/frame/reg_sc_reader_tree.h"

#include <string>

namespace {
constexpr const char* kUsbInterfaces =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

// A null name is treated as empty and so matches no reader.
BOOL CRegScReaderTree::OnSubKey(const char* subKeyName, int /*depth*/) {
    const std::string name = subKeyName != nullptr ? subKeyName : "";
    if (name.find("##?#USB#VID_4E2B&PID_9102") != std::string::npos) {
        DWORD linked = 0;
        const std::string control = std::string(kUsbInterfaces) + "\\" + name + "\\#\\Control";
        // A reader counts only when its Linked value can be read and is not zero.
        if (ReadDword(control.c_str(), "Linked", linked) && linked != 0) ++count_;
    }
    return TRUE;
}

int CRegScReaderTree::CountLinkedReaders() {
    // OnSubKey only adds to the count, so it is reset here to let a repeated call start afresh.
    count_ = 0;
    Enumerate(kUsbInterfaces, 2);
    return count_;
}
