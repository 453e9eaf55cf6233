// A scripted reader selection library for the signature API's tests: GetZkaReader hands out the reader
// and result the test set, ShowLoadCertErrDlg only counts its calls.
#include <cstring>
#include <string>

#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

int gResult = 0;
std::string gReader;
int gGetCalls = 0;
int gDialogCalls = 0;

}  // namespace

FAKE_API void FakeReaderPickSet(int result, const char* reader) {
    gResult = result;
    gReader = reader != nullptr ? reader : "";
    gGetCalls = gDialogCalls = 0;
}

// Calls of GetZkaReader (which = 0) or ShowLoadCertErrDlg (which = 1) since the last FakeReaderPickSet.
FAKE_API int FakeReaderPickCalls(int which) { return which == 0 ? gGetCalls : gDialogCalls; }

FAKE_API int GetZkaReader(const char* /*callerVersion*/, char* readerName, char* /*third*/) {
    ++gGetCalls;
    if (gResult != 0) std::strncpy(readerName, gReader.c_str(), 1023);
    return gResult;
}

FAKE_API int ShowLoadCertErrDlg() {
    ++gDialogCalls;
    return 1;
}
