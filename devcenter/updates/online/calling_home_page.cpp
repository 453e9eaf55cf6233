/*
 * Builds the address and query that calling home sends, then checks and reads the page that comes
 * back. CheckPageDigest cuts out the signed text and compares its SHA-1 with the digest comment;
 * PageDigestComment writes that comment by the same rule, so the two must change together.
 * Parameters are found by plain text search, without parsing the HTML. The functions share
 * constants but keep no state between calls.
 */
#include "devcenter/updates/online/calling_home_page.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include <cctype>
#include <cstdlib>

#include "common/data/exception_ext.h"
#include "common/data/mem_block_crypt.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry.h"
#include "devcenter/updates/online/internet_errors.h"

namespace {

// Ten dashes on each side set the digest comment apart from ordinary HTML comments: "<!--" alone
// does not match.
constexpr char kCommentStart[] = "<!----------";
constexpr char kCommentEnd[] = "---------->";
constexpr char kSignedEnd[] = "</HTML>";

CMemBlock Sha1Of(const std::string& text) {
    CMemBlockCrypt block(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
    return block.GetSha1();
}

// Reads digits up to the first other character: "300px" gives 300, while an empty text gives 0.
int LeadingNumber(const std::string& text) { return std::atoi(text.c_str()); }

}  // namespace

std::string CallingHomeServerUrl() {
    std::string url;
    CRegistry(HKEY_CURRENT_USER).ReadString(CEditionDataMgr::kProductKey, kCallingHomeUrlValue, url);
    if (url.empty()) url = kDefaultCallingHomeUrl;
    if (url.size() < 8 || url.compare(0, 8, "https://") != 0) ThrowExceptionExt(kErrInternetGeneral, "CH-URL", 0);
    return url;
}

std::string CallingHomeClientValue(const std::string& commandLine) {
    // Searched first so that it wins when both words are present. Both searches are case-sensitive
    // and match anywhere in the line.
    if (commandLine.find("RESTART") != std::string::npos) return "2";
    if (commandLine.find("PNP") != std::string::npos) return "1";
    return {};
}

std::string EncodeBase64NoPadding(const std::string& bytes) {
    std::string encoded;
    // The source pumps all its input in the constructor, so the result is complete after this
    // statement. Each filter owns the one attached to it, which is why the plain new needs no
    // delete. The final false turns line breaks off.
    CryptoPP::StringSource source(bytes, true,
                                  new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), false));
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return encoded;
}

std::string PercentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would be invalid for isalnum and would give a negative
    // index into kHex.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string BuildCallingHomeQuery(const CSuVersion& suiteVersion, const std::string& readerList,
                                  const std::string& clientValue) {
    // Base64 comes first and percent-encoding second, because "+" and "/" from the Base64 text
    // have meanings of their own in a URL.
    return "su=" + PercentEncode(suiteVersion.Format()) + "&data=" + PercentEncode(EncodeBase64NoPadding(readerList)) +
           "&cl=" + PercentEncode(clientValue);
}

std::string CheckPageDigest(const std::string& pageText) {
    const auto start = pageText.find(kCommentStart);
    if (start == std::string::npos) ThrowExceptionExt(kErrInternetGeneral, "CFSC-1");
    // sizeof counts the closing zero, hence the minus one: the digest starts 12 characters after
    // the marker's first.
    const auto digestStart = start + sizeof kCommentStart - 1;
    const auto end = pageText.find(kCommentEnd, digestStart);
    if (end == std::string::npos) ThrowExceptionExt(kErrInternetGeneral, "CFSC-2");
    std::string digestText = pageText.substr(digestStart, end - digestStart);
    for (char& c : digestText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    CMemBlock expected;
    expected.SetHexString(digestText);
    // A page without "</HTML>" has no signed text a digest could stand for.
    const auto close = pageText.find(kSignedEnd);
    if (close == std::string::npos) ThrowExceptionExt(kErrInternetGeneral, "ISC");
    // The signed text includes the closing tag itself; whatever follows the tag is neither hashed
    // nor returned.
    const std::string signedText = pageText.substr(0, close + sizeof kSignedEnd - 1);
    if (!(Sha1Of(signedText + kPageGuardText) == expected)) ThrowExceptionExt(kErrInternetGeneral, "ISC");
    return signedText;
}

std::string PageDigestComment(const std::string& signedText) {
    // The contract's form: 40 hex digits without blanks.
    static const char kHex[] = "0123456789ABCDEF";
    const CMemBlock digest = Sha1Of(signedText + kPageGuardText);
    std::string hex;
    for (DWORD i = 0; i < digest.GetLength(); ++i) {
        // High half first: the byte 0xA7 becomes "A7". The 20 bytes of a SHA-1 give 40 digits.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return std::string(kCommentStart) + hex + kCommentEnd;
}

std::string GetPageParameter(const std::string& pageText, const std::string& name) {
    const auto marker = pageText.find(name + "=<");
    if (marker == std::string::npos) return {};
    // The 2 skips "=<". In "size_x=<400>" the value starts at 6 + 2 = 8 and the ">" stands at 11,
    // so three characters are returned.
    const auto valueStart = marker + name.size() + 2;
    const auto valueEnd = pageText.find('>', valueStart);
    if (valueEnd == std::string::npos) return {};
    return pageText.substr(valueStart, valueEnd - valueStart);
}

bool CallingHomePageParameters::WantsWindow() const {
    return screenMode == "grow" || screenMode == "tbgrow" || screenMode == "tbshow" || screenMode == "show";
}

CallingHomePageParameters ReadPageParameters(const std::string& pageText) {
    CallingHomePageParameters p;
    p.sizeX = LeadingNumber(GetPageParameter(pageText, "size_x"));
    p.sizeY = LeadingNumber(GetPageParameter(pageText, "size_y"));
    p.autoclose = LeadingNumber(GetPageParameter(pageText, "autoclose"));
    p.restart = LeadingNumber(GetPageParameter(pageText, "restart"));
    // A missing parameter reads as 0 and so ends up at 60 too; 59 is raised, 300 stays.
    if (p.restart < 60) p.restart = 60;
    p.growStep = LeadingNumber(GetPageParameter(pageText, "grow_xy"));
    if (p.growStep == 0) p.growStep = 5;
    p.screenMode = GetPageParameter(pageText, "screen_mode");
    return p;
}
