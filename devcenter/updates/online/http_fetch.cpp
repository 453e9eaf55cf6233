/*
 * Sends HTTP requests, answers refusals with credentials and gathers bodies in memory before
 * handing them on. A body is appended to the caller's block only after the cap and status checks,
 * so a refused or oversized answer adds nothing. One fetch sends once and raises on failure; the
 * other repeats the request through the status loop and turns failures into a code and a text. The
 * loop returns normally when the sink stops a transfer, so its callers must check for an exceeded
 * cap.
 */
#include "devcenter/updates/online/http_fetch.h"

#include "common/data/exception_ext.h"
#include "devcenter/updates/online/internet_data.h"
#include "devcenter/updates/online/internet_errors.h"
#include "devcenter/updates/online/internet_exception.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"

namespace {

constexpr const char* kStatusText = "HTTP status";

}  // namespace

CappedBody::CappedBody() : m_cap(GetHttpLimits().memoryBodyCap) {}

// The sink points back at this object, which must stay alive and in place until Send returns.
CHttpGet::BodySink CappedBody::Sink() {
    return [this](const char* bytes, std::size_t count) {
        // A piece that would cross the cap is dropped whole and ends the transfer; a body of
        // exactly the cap passes. With a cap of 4096 and 4000 bytes held, 97 more make 4097 and
        // are refused.
        if (m_bytes.size() + count > m_cap) {
            m_exceeded = true;
            return false;
        }
        m_bytes.append(bytes, count);
        return true;
    };
}

bool ObtainCredentials(ICredentialDialog& dialog, const CHttpGet& request, int status, int attempt,
                       HttpCredentials& credentials) {
    // Credentials would travel in the clear, to an observer as much as to the server.
    if (!request.IsHttps()) return false;
    const bool proxy = status == 407;
    const std::string address = proxy ? request.ProxyTarget() : request.ServerTarget();
    // A 407 with no known proxy has no target to bind credentials to, so it counts as declined.
    if (address.empty()) return false;
    const std::string target = CredentialTarget(proxy, address);
    CInternetData stored;
    stored.Load();
    // Credentials saved for another proxy or server are neither sent nor shown here; those moved
    // from the older store (bound to none) are shown for the user to confirm, never sent unseen.
    std::string user = stored.IsFor(target) || stored.m_strTarget.empty() ? stored.m_strUser : std::string();
    std::string password = stored.IsFor(target) || stored.m_strTarget.empty() ? stored.m_strPassword : std::string();
    // With nothing stored for the target, the silent attempt still goes out with empty
    // credentials; the next refusal brings up the dialog.
    if (attempt == 0) {
        if (!stored.IsFor(target)) user.clear(), password.clear();
        credentials = {user, password};
        return true;
    }
    BOOL remember = FALSE;
    if (dialog.Ask(status, user, password, remember) != IDOK) return false;
    // Saved before the credentials are tried. Without the tick the texts are saved empty, so a
    // further refusal shows empty fields.
    CInternetData saved;
    saved.m_strUser = remember ? user : std::string();
    saved.m_strPassword = remember ? password : std::string();
    saved.m_strTarget = target;
    saved.Save();
    credentials = {user, password};
    return true;
}

void RunStatusLoop(CHttpGet& request, const CHttpGet::BodySink& sink, ICredentialDialog* dialog, int statusErrorCode) {
    // Counts 401 and 407 together: once a proxy has used the silent attempt, a 401 from the server
    // goes straight to the dialog.
    int attempt = 0;
    for (;;) {
        const long status = request.Send(sink);
        if (status == 200 || request.StoppedBySink()) return;
        HttpCredentials credentials;
        if ((status != 401 && status != 407) || dialog == nullptr ||
            !ObtainCredentials(*dialog, request, static_cast<int>(status), attempt, credentials))
            ThrowExceptionExt(statusErrorCode, kStatusText, status);
        if (status == 401)
            request.SetServerCredentials(credentials);
        else
            request.SetProxyCredentials(credentials);
        ++attempt;
    }
}

BOOL TransferFileRaw(const std::string& url, CMemBlock& block, HttpTransfer kind) {
    CHttpGet request(url, kind);
    CappedBody body;
    const long status = request.Send(body.Sink());
    // Checked before the status, because a transfer cut off at the cap still reports 200 and would
    // pass as complete.
    if (body.Exceeded()) ThrowExceptionExt(kErrInternetGeneral, "BodyLimit", static_cast<LONG>(body.Cap()));
    if (status != 200) ThrowExceptionExt(kErrInternetGeneral, "TransferFileRaw", status);
    block.Append(CMemBlock(reinterpret_cast<const BYTE*>(body.Bytes().data()), static_cast<DWORD>(body.Bytes().size())));
    return TRUE;
}

BOOL HttpGetWithCredentials(const std::string& url, CMemBlock& block, std::string& errorText, DWORD& code,
                            ICredentialDialog& dialog) {
    try {
        CHttpGet request(url, HttpTransfer::UpdateList);
        CappedBody body;
        RunStatusLoop(request, body.Sink(), &dialog, kErrHttpGetStatus);
        if (body.Exceeded()) ThrowExceptionExt(kErrInternetGeneral, "BodyLimit", static_cast<LONG>(body.Cap()));
        block.Append(CMemBlock(reinterpret_cast<const BYTE*>(body.Bytes().data()), static_cast<DWORD>(body.Bytes().size())));
        return TRUE;
    } catch (const CExceptionExt& e) {
        // With the default cap, an oversized list gives code 30000 and a text filled with 30000
        // and 16777216.
        code = static_cast<DWORD>(e.GetCode());
        const std::string value1 = std::to_string(e.GetValue1());
        if (e.GetCode() == kErrHttpGetStatus)
            errorText = FillLanguageText("DLG_PP_WZUPD1_ERR_1", {value1});
        else if (e.GetCode() == kErrHttpGetStatusQuery)
            errorText = FillLanguageText("DLG_PP_WZUPD1_ERR_2", {value1});
        else
            errorText = FillLanguageText("DLG_PP_WZUPD1_ERR_3", {std::to_string(e.GetCode()), value1});
    } catch (const CInternetException& e) {
        code = e.GetError();
        errorText = e.GetErrorMessage();
    } catch (const std::exception& e) {
        code = kErrHttpGetFramework;
        errorText = e.what();
    } catch (...) {
        code = kErrInternetGeneral;
        errorText = FillLanguageText("DLG_PP_WZUPD1_ERR_4", {"1"});
    }
    return FALSE;
}
