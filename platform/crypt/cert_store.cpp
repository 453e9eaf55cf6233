/*
 * Keeps certificates in the machine's registry, one key per certificate named by its SHA-1
 * thumbprint, with the serialized bytes in a single value. Callers work with two heap objects
 * behind opaque handles: a store, which wraps an open registry key and whether it may be written,
 * and a certificate context, which owns a copy of the encoded bytes. Adding joins the two: it
 * hashes the context's bytes, looks for the key, applies the disposition and writes. Each handle
 * goes back to its own close or free function, and a context does not depend on a store. Failures
 * are reported through the thread's last error.
 */
#include "platform/crypt/cert_store.h"

#include <cryptopp/sha.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/crypt/certificate_der.h"
#include "platform/registry/registry.h"

namespace {

constexpr const char* kStoresKey = "SOFTWARE\\Microsoft\\SystemCertificates\\";

// Property numbers of a stored certificate's serialized properties.
constexpr DWORD kSha1HashProperty = 3;
constexpr DWORD kCertificateProperty = 32;

// The object behind an HCERTSTORE. CertOpenStore allocates it and CertCloseStore closes the key
// and deletes it.
struct Store {
    HKEY certificates = nullptr;  // ...\<store>\Certificates
    bool writable = false;
};

// The object behind a PCCERT_CONTEXT: the public record, then the bytes its pbCertEncoded points
// to. The record must stay first, since callers hold its address and freeing casts that back to
// the whole.
struct Context {
    CERT_CONTEXT context{};
    std::vector<BYTE> encoded;
};

// Writes the lowest byte first whatever the host's byte order: 32 becomes 20 00 00 00.
void PutDword(std::vector<BYTE>& out, DWORD value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// The serialized form the store keeps: each property as its number, 1, its length and its bytes.
std::vector<BYTE> SerializedBlob(const std::vector<BYTE>& encoded, const std::vector<BYTE>& hash) {
    // The hash record takes 12 + 20 bytes and the certificate record 12 plus its length, so an
    // 800-byte certificate gives a blob of 844 bytes.
    std::vector<BYTE> blob;
    for (auto [id, data] : {std::pair{kSha1HashProperty, &hash}, std::pair{kCertificateProperty, &encoded}}) {
        PutDword(blob, id);
        PutDword(blob, 1);
        PutDword(blob, static_cast<DWORD>(data->size()));
        blob.insert(blob.end(), data->begin(), data->end());
    }
    return blob;
}

std::vector<BYTE> Sha1(const BYTE* bytes, DWORD length) {
    std::vector<BYTE> digest(CryptoPP::SHA1::DIGESTSIZE);
    CryptoPP::SHA1().CalculateDigest(digest.data(), bytes, length);
    return digest;
}

}  // namespace

namespace platform::crypt {

std::string Thumbprint(const BYTE* encoded, DWORD length) {
    std::string text;
    // Two hex digits and the terminating zero. The padded format keeps leading zeros, so byte 0x0A
    // adds "0A" and the text length stays fixed.
    char digits[3];
    for (BYTE b : Sha1(encoded, length)) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    return text;
}

}  // namespace platform::crypt

HCERTSTORE CertOpenStore(const char* provider, DWORD /*encodingType*/, HCRYPTPROV_LEGACY /*cryptProvider*/,
                         DWORD flags, const void* parameter) {
    const auto* name = static_cast<const char*>(parameter);
    // The name is one key of the registry path: no other key is reached through it.
    if (provider != CERT_STORE_PROV_SYSTEM_A || (flags & CERT_SYSTEM_STORE_LOCAL_MACHINE) == 0 || name == nullptr ||
        *name == '\0' || std::string(name).find('\\') != std::string::npos) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    const std::string path = std::string(kStoresKey) + name + "\\Certificates";
    auto store = std::make_unique<Store>();
    // Starting from "access denied" sends a read-only request, which skips the block below,
    // straight to the read-only open.
    LSTATUS result = ERROR_ACCESS_DENIED;
    if ((flags & CERT_STORE_READONLY_FLAG) == 0) {
        if (flags & CERT_STORE_OPEN_EXISTING_FLAG)
            result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &store->certificates);
        else
            result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &store->certificates, nullptr);
        // Set only when the full-access open succeeded; CertAddCertificateContextToStore checks it
        // before writing.
        store->writable = result == ERROR_SUCCESS;
    }
    // Reached for a read-only request or when full access was refused. Other errors, such as a
    // missing key under the open-existing flag, are not retried.
    if (result == ERROR_ACCESS_DENIED) {
        LSTATUS readOnly = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &store->certificates);
        // For a user who was refused the right to create a missing store, the error stays "access
        // denied" instead of becoming "file not found".
        if (readOnly != ERROR_FILE_NOT_FOUND) result = readOnly;
    }
    if (result != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(result));
        return nullptr;
    }
    // Ownership passes to the caller here; on the failure paths above the unique_ptr frees the
    // Store.
    return store.release();
}

BOOL CertCloseStore(HCERTSTORE store, DWORD /*flags*/) {
    if (store == nullptr) return TRUE;
    auto* owned = static_cast<Store*>(store);
    RegCloseKey(owned->certificates);
    delete owned;
    return TRUE;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD length) {
    if (encoded == nullptr || (encodingType & X509_ASN_ENCODING) == 0) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    std::span<const std::uint8_t> bytes(encoded, length);
    std::optional<std::vector<std::uint8_t>> certificate;
    // A plain certificate is tried first, whatever other encodings are allowed; the search inside
    // a signed-data needs the PKCS #7 flag.
    if (platform::crypt::IsCertificate(bytes))
        certificate.emplace(bytes.begin(), bytes.end());
    else if (encodingType & PKCS_7_ASN_ENCODING)
        certificate = platform::crypt::FindCertificate(bytes);
    if (!certificate) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    auto context = std::make_unique<Context>();
    // The context keeps its own bytes, so the caller's buffer may go away after the call. The
    // pointer and length below are taken after the move, from the vector that lives as long as the
    // context.
    context->encoded = std::move(*certificate);
    context->context.dwCertEncodingType = X509_ASN_ENCODING;
    context->context.pbCertEncoded = context->encoded.data();
    context->context.cbCertEncoded = static_cast<DWORD>(context->encoded.size());
    // The context is the first member: its address is the owner's.
    static_assert(offsetof(Context, context) == 0);
    // Gives up ownership; CertFreeCertificateContext must get this same pointer to delete the
    // whole Context.
    return &context.release()->context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    // Valid only for pointers made by CertCreateCertificateContext. Null is harmless, as delete
    // ignores it.
    delete reinterpret_cast<const Context*>(context);
    return TRUE;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* added) {
    if (added != nullptr) *added = nullptr;
    if (store == nullptr || context == nullptr || disposition < CERT_STORE_ADD_NEW ||
        disposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
        SetLastError(E_INVALIDARG);
        return FALSE;
    }
    auto* owned = static_cast<Store*>(store);
    const std::string thumbprint = platform::crypt::Thumbprint(context->pbCertEncoded, context->cbCertEncoded);
    HKEY existing = nullptr;
    const bool exists = RegOpenKeyExA(owned->certificates, thumbprint.c_str(), 0, KEY_QUERY_VALUE, &existing) ==
                        ERROR_SUCCESS;
    if (existing != nullptr) RegCloseKey(existing);
    // Dispositions not answered in this block, the replacing ones and ADD_ALWAYS, fall through and
    // write the entry again.
    if (exists) {
        // The thumbprint names the certificate: an entry under it is this very certificate, so no
        // "newer" one can replace it.
        if (disposition == CERT_STORE_ADD_USE_EXISTING) return TRUE;
        if (disposition == CERT_STORE_ADD_NEW || disposition == CERT_STORE_ADD_NEWER ||
            disposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
            SetLastError(CRYPT_E_EXISTS);
            return FALSE;
        }
    }
    // Tested after the lookup, so a read-only store can still report an existing certificate; the
    // refusal concerns a write that is really needed.
    if (!owned->writable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::vector<BYTE> encoded(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
    const std::vector<BYTE> blob = SerializedBlob(encoded, Sha1(encoded.data(), static_cast<DWORD>(encoded.size())));
    HKEY key = nullptr;
    // Opens the key if it is there already, so adding and replacing share this path.
    LSTATUS result = RegCreateKeyExA(owned->certificates, thumbprint.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result == ERROR_SUCCESS) {
        result = RegSetValueExA(key, "Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
        RegCloseKey(key);
    }
    if (result != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(result));
        return FALSE;
    }
    return TRUE;
}
