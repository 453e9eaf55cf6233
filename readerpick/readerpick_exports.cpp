// The C exports of readerpick, as the signature API loads them by name. No exception leaves them.
#include "readerpick/zka_reader_selection.h"

#define READERPICK_API extern "C" __attribute__((visibility("default")))

// `third` is not used and its buffer stays as it was.
READERPICK_API int GetZkaReader(const char* callerVersion, char* readerName, char* /*third*/) {
    try {
        return CZkaReaderSelection::GetZkaReader(callerVersion, readerName);
    } catch (...) {
        return 0;
    }
}

READERPICK_API int ShowLoadCertErrDlg() {
    try {
        return CZkaReaderSelection::ShowLoadCertErrDlg();
    } catch (...) {
        return 1;
    }
}
