// The device manager's fetches into memory over CHttpGet: TransferFileRaw (calling home: only a
// 200 counts, no credentials) and the update list's fetch with the status loop that answers 401 and
// 407 with credentials, stored ones first and silently, then the user's from the credential dialog.
// Bodies read into memory are capped. Downloads into files are file_download.h.
#pragma once

#include <string>

#include "common/data/mem_block.h"
#include "devcenter/updates/online/http_client.h"
#include "platform/base/win_types.h"
#include "platform/ui/ui_types.h"

// The visible part of the credential dialog (CHttpAuthDlg): shown with the status that asked and
// the fields filled in; IDOK with the fields read back, anything else when the user declined.
class ICredentialDialog {
public:
    virtual ~ICredentialDialog() = default;
    virtual int Ask(int status, std::string& user, std::string& password, BOOL& remember) = 0;
};

// What the credential dialog does for one 401 or 407 of `request`: the stored credentials for that
// proxy or server; with attempt 0 they are taken at once, unseen; later the dialog asks, and what
// the user confirmed is saved (the texts when "remember" was ticked, else empty ones). False when
// the user declined or credentials must not be sent (a request over plain HTTP).
bool ObtainCredentials(ICredentialDialog& dialog, const CHttpGet& request, int status, int attempt,
                       HttpCredentials& credentials);

// Sends the request until its answer is 200 (the body then went to the sink), answering 401 and
// 407 through the dialog. Any other final status, or credentials declined, raises the suite's
// exception with `statusErrorCode` and the status as first value.
void RunStatusLoop(CHttpGet& request, const CHttpGet::BodySink& sink, ICredentialDialog* dialog, int statusErrorCode);

// Appends the body of a 200 answer to the block. Raises the suite's exception 30000 with
// "TransferFileRaw" and the status for any other status, with "BodyLimit" and the cap for a body
// above the cap, and CInternetException when the transfer fails or outlasts the kind's bound.
BOOL TransferFileRaw(const std::string& url, CMemBlock& block, HttpTransfer kind);

// The update list's fetch: appends the body to the block and returns TRUE, or FALSE with an error
// code and its text for the error dialog (30004 status, 30001 and 30000 other failures, an
// internet error number for a failed transfer). Never raises.
BOOL HttpGetWithCredentials(const std::string& url, CMemBlock& block, std::string& errorText, DWORD& code,
                            ICredentialDialog& dialog);

// Reads a body into memory up to the cap of the limits; the suite's exception past it.
class CappedBody {
public:
    CappedBody();
    CHttpGet::BodySink Sink();
    const std::string& Bytes() const { return m_bytes; }
    bool Exceeded() const { return m_exceeded; }
    std::size_t Cap() const { return m_cap; }

private:
    std::string m_bytes;
    std::size_t m_cap;
    bool m_exceeded = false;
};
