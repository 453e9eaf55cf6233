/*
 * Downloads a file to a local path and lets the user decide after each failure whether to try
 * again. GetFile runs the loop; DownloadOnce makes one attempt and reports every failure as an
 * exception, which GetFile turns into a number and a text for the page's error dialog. The body
 * arrives piece by piece in a callback that writes it, reports progress and lets the page handle
 * its messages. DownloadKind supplies the numbers and texts, so both kinds of download share this
 * path.
 */
#include "devcenter/updates/online/file_download.h"

#include <cstdio>
#include <memory>

#include "common/data/exception_ext.h"
#include "devcenter/updates/online/internet_errors.h"
#include "devcenter/updates/online/internet_exception.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"
#include "platform/base/clock.h"
#include "platform/base/root.h"

// The values are matched to the fields by position, so a new field in DownloadKind must be added
// at the same place in both tables.
const DownloadKind kPackageDownload{kErrPackageOther,   kErrPackageFramework,         kErrPackageStatus,
                                    kErrPackageSize,    kErrPackageCancelled,         "DLG_PP_WZUPD2_ERR_3",
                                    "DLG_PP_WZUPD2_ERR_CANCEL", true,                 "DLG_PP_WZUPD2_ERR_1",
                                    "GetFile ()"};
const DownloadKind kComponentDownload{kErrComponentOther, kErrComponentFramework,   kErrComponentStatus,
                                      kErrComponentSize,  kErrComponentCancelled,   "DLG_PP_WZUPD4_ERR_1",
                                      "Abbruch durch Anwender", false,              "DLG_PP_WZUPD4_ERR_2",
                                      "GetFile()"};

namespace {

// unique_ptr does not call its deleter for a null pointer, so fclose gets only files that were
// opened.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// One attempt; raises on every failure.
void DownloadOnce(const DownloadKind& kind, DownloadPage& page, ICredentialDialog* dialog, const std::string& url,
                  const std::string& localPath, std::uint64_t expectedSize) {
    const std::uint64_t startMs = platform::GetClock().SteadyMs();
    page.ShowProgress(0, expectedSize, 1);
    // A cancel left over from an earlier attempt would otherwise end a retry at its first piece.
    page.ClearCancel();
    const auto path = platform::MapWindowsPath(localPath);
    // Opening with "wb" empties an existing file, so a retry never appends to the remains of the
    // attempt before. It also comes before the request: a path that cannot be written costs no
    // transfer.
    std::unique_ptr<std::FILE, FileCloser> file(path ? std::fopen(path->c_str(), "wb") : nullptr);
    if (!file) ThrowExceptionExt(kind.other, "GetFile: the file cannot be written", 0);
    std::uint64_t bytes = 0;
    bool cancelled = false;
    bool tooLong = false;
    bool writeFailed = false;
    CHttpGet request(url, HttpTransfer::Download, expectedSize);
    RunStatusLoop(
        request,
        [&](const char* data, std::size_t count) {
            // The assignment yields true and the negation turns it into false, which stops the
            // transfer. The flag keeps the reason for the checks after the loop.
            if (page.IsCancelled()) return !(cancelled = true);
            // The piece that would pass the expected size is not written at all. With 10 bytes
            // expected and 8 written, a piece of 3 ends the transfer and the file keeps 8.
            if (bytes + count > expectedSize) return !(tooLong = true);
            if (std::fwrite(data, 1, count, file.get()) != count) return !(writeFailed = true);
            bytes += count;
            const std::uint64_t elapsed = (platform::GetClock().SteadyMs() - startMs) / 1000;
            page.ShowProgress(bytes, expectedSize, elapsed < 1 ? 1 : elapsed);
            // A click on cancel can be handled here; it takes effect when the next piece arrives.
            page.PumpMessages();
            return true;
        },
        dialog, kind.status);
    if (cancelled) ThrowExceptionExt(kind.cancelled, "cancelled", 0);
    if (writeFailed) ThrowExceptionExt(kind.other, "GetFile: the file cannot be written", 0);
    // Buffered bytes are written out now, so that a full disk is reported as a write failure and
    // not met while closing.
    if (std::fflush(file.get()) != 0) ThrowExceptionExt(kind.other, "GetFile: the file cannot be written", 0);
    const long length = std::ftell(file.get());
    file.reset();
    if (tooLong || static_cast<std::uint64_t>(length) != expectedSize) {
        const std::string name = localPath.substr(localPath.find_last_of('\\') + 1);
        // After an early stop the full length is unknown, so the text says "> 10" where 10 bytes
        // were expected. Otherwise it gives the measured length.
        const std::string actual = tooLong ? "> " + std::to_string(expectedSize) : std::to_string(length);
        throw CExceptionExt(kind.size,
                            FillLanguageText(kind.sizeKey, {name, std::to_string(expectedSize), actual}).c_str(),
                            static_cast<LONG>(expectedSize), static_cast<LONG>(length));
    }
}

// A size error already carries its finished text from DownloadOnce. The remaining errors of this
// type share one text, filled with the exception's first value.
std::string ErrorText(const DownloadKind& kind, const CExceptionExt& e) {
    if (e.GetCode() == kind.size) return e.GetText();
    if (e.GetCode() == kind.cancelled)
        return kind.cancelTextIsKey ? FillLanguageText(kind.cancelText, {}) : std::string(kind.cancelText);
    return FillLanguageText(kind.suiteKey, {std::to_string(e.GetValue1())});
}

}  // namespace

BOOL GetFile(const DownloadKind& kind, DownloadPage& page, ICredentialDialog* dialog, const std::string& url,
             const std::string& localPath, std::uint64_t expectedSize) {
    for (;;) {
        DWORD code = 0;
        std::string text;
        try {
            DownloadOnce(kind, page, dialog, url, localPath, expectedSize);
            return TRUE;
        } catch (const CExceptionExt& e) {
            code = static_cast<DWORD>(e.GetCode());
            text = ErrorText(kind, e);
        } catch (const CInternetException& e) {
            // Internet errors keep their own number and message; the kind's codes are not used for
            // them.
            code = e.GetError();
            text = e.GetErrorMessage();
        } catch (const std::exception& e) {
            code = static_cast<DWORD>(kind.framework);
            text = e.what();
        } catch (...) {
            code = static_cast<DWORD>(kind.other);
            text = FillLanguageText("ERR_EXCEPTION_2", {kind.otherPlace});
        }
        // The dialog opens after the handlers, when the attempt's file and request are already
        // gone. Nothing stays open while the user decides.
        const int answer = page.ShowError(code, text);
        if (answer == IDOK) continue;
        if (answer == kUseBrowser) page.UseBrowser();
        // The display goes back to the start when the user gives up or takes the browser. The
        // local file is not removed.
        page.ShowProgress(0, expectedSize, 1);
        return FALSE;
    }
}

int PackageProgressPosition(std::uint64_t bytes, std::uint64_t expected) {
    // The division drops the remainder: 1 of 3 bytes gives 33. An expected size of 0 gives 0
    // instead of a division by zero.
    return expected == 0 ? 0 : static_cast<int>(bytes * 100 / expected);
}

// The text takes the total in whole KB, the percentage and the rate in KB per second. For 524288
// of 1048576 bytes after 2 seconds these are 1024, 50.0 and 256.0.
std::string PackageProgressText(std::uint64_t bytes, std::uint64_t expected, std::uint64_t elapsedSeconds) {
    char percent[32], rate[32];
    std::snprintf(percent, sizeof percent, "%.1f", expected == 0 ? 0.0 : static_cast<double>(bytes) * 100.0 / static_cast<double>(expected));
    std::snprintf(rate, sizeof rate, "%.1f",
                  static_cast<double>(bytes) / static_cast<double>(elapsedSeconds < 1 ? 1 : elapsedSeconds) / 1024.0);
    return FillLanguageText("DLG_PP_WZUPD2_MSG_1", {std::to_string(expected / 1024), percent, rate});
}
