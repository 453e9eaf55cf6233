// GetFile: a download into a local file with progress, cancel, size check and retry, for the update
// package and for the component files of the online update. The page that runs it gives progress,
// message pumping, its cancel flag and the error dialog through DownloadPage; the two kinds differ
// only in their codes and texts. A body longer than the expected size stops at once.
#pragma once

#include <cstdint>
#include <string>

#include "devcenter/updates/online/http_fetch.h"
#include "platform/base/win_types.h"

struct DownloadKind {
    int other;       // any other exception
    int framework;   // a framework (standard library) exception
    int status;      // any other status, or credentials refused
    int size;        // the file's length is not the expected size
    int cancelled;   // the user stopped the download
    const char* sizeKey;
    const char* cancelText;  // a language key, or (component files) the text itself
    bool cancelTextIsKey;
    const char* suiteKey;    // the text of a suite exception, with its first value
    const char* otherPlace;  // "ERR_EXCEPTION_2" is filled with it
};
extern const DownloadKind kPackageDownload;
extern const DownloadKind kComponentDownload;

class DownloadPage {
public:
    virtual ~DownloadPage() = default;
    // At the start (0 bytes) and after each piece; `elapsedSeconds` is at least 1.
    virtual void ShowProgress(std::uint64_t bytes, std::uint64_t expected, std::uint64_t elapsedSeconds) = 0;
    virtual void PumpMessages() = 0;
    virtual bool IsCancelled() = 0;
    virtual void ClearCancel() = 0;
    // The error dialog (CInternetErrorDlg): IDOK retries, kUseBrowser hands over to the browser.
    virtual int ShowError(DWORD code, const std::string& text) = 0;
    virtual void UseBrowser() = 0;
};
inline constexpr int kUseBrowser = 8;

// TRUE when the file was written completely with the expected size. After a failure the error
// dialog decides: retry (from the start: new file, new request), the browser, or give up (FALSE).
// `localPath` is a Windows path of this machine.
BOOL GetFile(const DownloadKind& kind, DownloadPage& page, ICredentialDialog* dialog, const std::string& url,
             const std::string& localPath, std::uint64_t expectedSize);

// The package page's progress: the bar's position (0 to 100) and its "DLG_PP_WZUPD2_MSG_1" text.
int PackageProgressPosition(std::uint64_t bytes, std::uint64_t expected);
std::string PackageProgressText(std::uint64_t bytes, std::uint64_t expected, std::uint64_t elapsedSeconds);
