// The machine's certificate stores: what a certificate is, where an added one is kept and how the
// add dispositions treat one that is there already.
#include "platform/crypt/cert_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/crypt/certificate_der.h"
#include "platform/registry/registry.h"
#include "testing/temp_root.h"

namespace {

// A file that cannot be opened yields an empty vector, not an error.
std::vector<BYTE> ReadSample(const char* name) {
    std::ifstream file(std::string(KAVIRA_CERTIFICATES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

constexpr DWORD kBothEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Both samples must lead to the same certificate bytes, and each refused case breaks one
// structural rule of the parser.
TEST(CertificateDer, RecognisedByStructureOnly) {
    const std::vector<BYTE> x509 = ReadSample("x509.der");
    const std::vector<BYTE> pkcs7 = ReadSample("pkcs7.p7b");
    // Stops at once if the sample could not be read; the edits and the 40-byte prefix below need
    // real content.
    ASSERT_FALSE(x509.empty());
    EXPECT_EQ(platform::crypt::FindCertificate(x509), x509);
    EXPECT_EQ(platform::crypt::FindCertificate(pkcs7), x509) << "the signed-data's certificate";
    std::vector<BYTE> trailing = x509;
    trailing.push_back(0);
    std::vector<BYTE> longer = x509;
    // With a header of the form 30 82 hi lo, index 3 is the low byte of the length.
    longer[3] += 1;  // the outer length claims a byte more than there is
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
    } refused[] = {
        {"text", {'n', 'o', ' ', 'c', 'e', 'r', 't'}},
        {"empty", {}},
        {"truncated", std::vector<BYTE>(x509.begin(), x509.begin() + 40)},
        {"a byte after the certificate", trailing},
        {"a length beyond the bytes", longer},
        {"an empty sequence", {0x30, 0x00}},
        {"an indefinite length", {0x30, 0x80, 0x00, 0x00}},
    };
    // The case's description is printed on failure, since the bytes alone would not tell which
    // rule was missed.
    for (const auto& c : refused) EXPECT_FALSE(platform::crypt::FindCertificate(c.bytes)) << c.what;
}

class CertStoreTest : public testing_support::TempRootTest {
protected:
    // Reads the entry through the registry functions instead of the store's own, so the test
    // checks where and how it is kept. An absent key gives an empty blob.
    static std::vector<BYTE> StoredBlob(const std::string& store, const std::string& thumbprint) {
        HKEY key = nullptr;
        const std::string path = "SOFTWARE\\Microsoft\\SystemCertificates\\" + store + "\\Certificates\\" + thumbprint;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
        DWORD type = 0;
        std::vector<BYTE> blob;
        platform::QueryRegistryValue(key, "Blob", type, blob);
        RegCloseKey(key);
        return blob;
    }
};

// Adds one certificate to a new store, checks the stored bytes, then repeats the add with other
// dispositions against the entry now present.
TEST_F(CertStoreTest, AddedUnderItsThumbprintWithTheDispositions) {
    const std::vector<BYTE> x509 = ReadSample("x509.der");
    // Without the open-existing flag a missing store is created.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT context = CertCreateCertificateContext(kBothEncodings, x509.data(), static_cast<DWORD>(x509.size()));
    ASSERT_NE(context, nullptr);
    EXPECT_TRUE(CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_NEW, nullptr));

    const std::string thumbprint = platform::crypt::Thumbprint(x509.data(), static_cast<DWORD>(x509.size()));
    // An ASSERT, because the thumbprint is the key name used for the lookup that follows.
    ASSERT_EQ(thumbprint.size(), 40u);
    const std::vector<BYTE> blob = StoredBlob("Root", thumbprint);
    // The hash property (3, 20 bytes), then the certificate property (32) with the encoded bytes.
    ASSERT_EQ(blob.size(), 12u + 20 + 12 + x509.size());
    // Each property number is stored low byte first, so for small numbers its first byte is the
    // number itself.
    EXPECT_EQ(blob[0], 3);
    // The two 32s have separate origins: the index is the 12-byte header plus the 20-byte hash,
    // the value is the certificate property's number.
    EXPECT_EQ(blob[32], 32);
    // Offset 44 is the second record's start at 32 plus its own 12-byte header.
    EXPECT_TRUE(std::equal(x509.begin(), x509.end(), blob.begin() + 44));

    // The rows run in order on the same entry; none removes it, so each one meets an existing
    // certificate. Dispositions 0 and 8 lie just outside the accepted range of 1 to 7.
    struct Case {
        DWORD disposition;
        BOOL result;
        DWORD error;
    } again[] = {
        {CERT_STORE_ADD_NEW, FALSE, CRYPT_E_EXISTS},
        {CERT_STORE_ADD_NEWER, FALSE, CRYPT_E_EXISTS},
        {CERT_STORE_ADD_USE_EXISTING, TRUE, 0},
        {CERT_STORE_ADD_REPLACE_EXISTING, TRUE, 0},
        {CERT_STORE_ADD_ALWAYS, TRUE, 0},
        {0, FALSE, E_INVALIDARG},
        {8, FALSE, E_INVALIDARG},
    };
    for (const auto& c : again) {
        // Clears what the previous row left behind, so an expected error must come from this call.
        SetLastError(0);
        EXPECT_EQ(CertAddCertificateContextToStore(store, context, c.disposition, nullptr), c.result) << c.disposition;
        // The error column counts for failing rows only; the 0 in the successful ones is not
        // compared.
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error) << c.disposition;
        }
    }
    // The context and the store are released separately, as neither owns the other.
    CertFreeCertificateContext(context);
    CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
}

TEST_F(CertStoreTest, RefusedInputs) {
    const std::vector<BYTE> pkcs7 = ReadSample("pkcs7.p7b");
    // A signed-data counts only when PKCS #7 is among the encodings asked for.
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, pkcs7.data(), static_cast<DWORD>(pkcs7.size())), nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
    PCCERT_CONTEXT context = CertCreateCertificateContext(kBothEncodings, pkcs7.data(), static_cast<DWORD>(pkcs7.size()));
    ASSERT_NE(context, nullptr);
    // The context holds the certificate taken out of the signed-data, not the container, so its
    // length equals that of the plain sample.
    EXPECT_EQ(context->cbCertEncoded, ReadSample("x509.der").size());
    CertFreeCertificateContext(context);
    // A store name is one key: none reaches another part of the registry.
    for (const char* name : {"", "..\\..\\Kavira", "Root\\Certificates"}) {
        // The names cover an empty one, a climb out of the stores' path and a subkey of a real
        // store; each must fail before the registry is touched.
        EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name), nullptr) << name;
        EXPECT_EQ(GetLastError(), E_INVALIDARG);
    }
}

}  // namespace
