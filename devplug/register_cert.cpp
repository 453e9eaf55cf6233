/*
 * Adds a certificate from a file to a named system store of the local machine. The steps run in
 * one try block: open the store, read the file, build a context from its bytes, add it. A failing
 * step goes through Fail, which logs the cause and throws; the handler logs the code, text and
 * last error, and the cleanup after it runs on success and failure alike.
 */
#include "devplug/register_cert.h"

#include <string>

#include "common/data/exception_ext.h"
#include "common/data/file_exception.h"
#include "common/data/mem_block.h"
#include "devplug/call_log.h"
#include "devplug/log_header.h"
#include "platform/base/error.h"
#include "platform/crypt/cert_store.h"

namespace devplug {
namespace {

// Logs the cause at level 0 and throws `code`; the thread's last error survives the logging.
[[noreturn]] void Fail(int code, const char* line, const std::string& text, LONG value) {
    // The handler in RegisterCert prints the last error, so it is saved around the logging, which
    // might change it.
    DWORD error = GetLastError();
    ErrorLine(line);
    SetLastError(error);
    ThrowExceptionExt(code, text, value);
}

}  // namespace

int RegisterCert(const char* certificateFile, const char* storeName, std::uint32_t disposition,
                 DevplugLogCallback callback) {
    CCallLog call(callback);
    // Both handles live outside the try block and start as null, so that the cleanup can tell what
    // was actually acquired.
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT context = nullptr;
    int result = 0;
    const std::string path = certificateFile != nullptr ? certificateFile : "";
    const std::string name = storeName != nullptr ? storeName : "";
    try {
        WriteLogHeader(call.Log());
        Line("RegisterCert:");
        Line(" - CertFile: <" + path + ">");
        Line(" - Store:    <" + name + ">");
        store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name.c_str());
        if (store == nullptr)
            Fail(kErrorOpenStore, "# FEHLER: Kann CertStore nicht oeffnen!", "", static_cast<LONG>(GetLastError()));
        Line("CertStore oeffnen...OK");
        CMemBlock bytes;
        CFileException fileError;
        if (path.empty() || !bytes.LoadFromFile(path, &fileError)) {
            // An empty path never reaches the loader, so fileError holds no cause and an error is
            // supplied here; otherwise the file's system error is made the thread's last error for
            // the handler to print.
            SetLastError(path.empty() ? ERROR_INVALID_PARAMETER : static_cast<DWORD>(fileError.m_lOsError));
            Fail(kErrorReadFile, "# FEHLER: Kann Zertifikatsdatei nicht oeffnen!", path, fileError.m_cause);
        }
        Line("Zertifikat lesen...OK (" + std::to_string(bytes.GetLength()) + " Bytes)");
        context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, bytes.GetData(),
                                               bytes.GetLength());
        if (context == nullptr)
            Fail(kErrorCertContext, "# FEHLER: Kann Zertifikatskontext nicht erstellen!", path,
                 static_cast<LONG>(GetLastError()));
        Line("Erstelle Zertifikatskontext...OK");
        Line("Fuege nun Zertifikat mit Typ <" + std::to_string(disposition) + "> dem Store hinzu");
        // The disposition goes through unchanged and decides what happens when the certificate is
        // already in the store. The null last argument asks for no copy of the stored context, so
        // there is none to free.
        if (!CertAddCertificateContextToStore(store, context, disposition, nullptr))
            Fail(kErrorAddCert, "# FEHLER: Kann Zertifikat nicht zum Store hinzufuegen", "",
                 static_cast<LONG>(GetLastError()));
        Line("Zertifikat hinzugefuegt...OK");
        result = 1;
    } catch (const CExceptionExt& e) {
        // Fetched before the first line is logged, for the same reason as in Fail.
        DWORD error = GetLastError();
        ErrorLine("# FEHLER ID  : " + std::to_string(e.GetCode()));
        Line(std::string("- INFO: <") + e.GetText() + ">");
        Line("# FEHLER CODE:  0x " + Hex8(error));
    } catch (...) {
        ErrorLine("# FEHLER: Unbekannte Ausnahme (...)");
    }
    // The context was created on its own, not by the store, so it needs its own release, done
    // before the store is closed.
    if (context != nullptr) CertFreeCertificateContext(context);
    if (store != nullptr) CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
    return result;
}

}  // namespace devplug
