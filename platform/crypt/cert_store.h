// The machine's certificate stores as the system keeps them in the registry
// (HKLM\SOFTWARE\Microsoft\SystemCertificates\<store>\Certificates\<SHA-1 thumbprint>, the
// certificate in the value "Blob"), in the shape of the Windows certificate functions the suite
// calls: open a local-machine system store, make a certificate context from encoded bytes, add it
// with a disposition, free and close. Not a certificate verifier: nothing of a certificate is
// checked beyond its structure, and no other store location or provider exists.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

using HCERTSTORE = void*;
using HCRYPTPROV_LEGACY = std::uintptr_t;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    void* pCertInfo;  // not decoded here: always none
    HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// The one provider: a system store by name (the parameter is the store's name).
#define CERT_STORE_PROV_SYSTEM_A (reinterpret_cast<const char*>(static_cast<std::uintptr_t>(9)))
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x00000001;

// Add dispositions.
inline constexpr DWORD CERT_STORE_ADD_NEW = 1;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;
inline constexpr DWORD CERT_STORE_ADD_NEWER = 6;
inline constexpr DWORD CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES = 7;

// Errors of the certificate functions (HRESULTs, as the thread's last error).
inline constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr DWORD E_INVALIDARG = 0x80070057;

// A local-machine system store of that name (no "\" in it), made when it does not exist. A user
// who may not change the machine's registry gets the existing store read-only (an add then fails
// with ERROR_ACCESS_DENIED), and no store where none exists yet. None with the last error set.
HCERTSTORE CertOpenStore(const char* provider, DWORD encodingType, HCRYPTPROV_LEGACY cryptProvider, DWORD flags,
                         const void* parameter);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);

// A context of the certificate the bytes are (X.509) or, with PKCS #7 among the encoding types,
// carry as the first certificate of a signed-data; CRYPT_E_ASN1_BADTAG for anything else.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD length);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// Adds the certificate under its thumbprint: with ADD_NEW (and the NEWER kinds, for an identical
// certificate) an existing entry fails with CRYPT_E_EXISTS, USE_EXISTING keeps it, the others
// replace it. `added` receives nothing (no duplicate contexts are handed out).
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* added);

namespace platform::crypt {

// The SHA-1 thumbprint of the encoded certificate in 40 upper-case hex digits.
std::string Thumbprint(const BYTE* encoded, DWORD length);

}  // namespace platform::crypt
