// What calling home sends and how it checks what comes back: the address (the user's setting, HTTPS
// only), the query with its values percent-encoded, the digest comment of the page and the page's
// parameters. The window that shows the page and the run around it belong to the program. The
// digest guards against damage on the way only (its guard text is the same in every copy); that
// the page comes from the maker's server is what HTTPS with a verified certificate shows.
#pragma once

#include <string>

#include "common/data/su_version.h"

// The guard text appended to the page before its digest: shared with the server, 39 characters.
inline constexpr char kPageGuardText[] = "Kavira calling-home page guard, v1 2026";
// The user's setting of the server address (HKEY_CURRENT_USER, under the product key) and its default.
inline constexpr char kCallingHomeUrlValue[] = "CH-URL";
inline constexpr char kDefaultCallingHomeUrl[] = "https://www.varnox.example/ch/index.php";
// The maker's driver download page, which the error dialog's browser button opens.
inline constexpr char kDriverDownloadPage[] = "https://www.varnox.example/treiber";

// The server address: the setting, or the default when it is missing or empty. Raises the suite's
// exception 30000 "CH-URL" when it is not an https address.
std::string CallingHomeServerUrl();

// "1" when the command line holds "PNP", "2" when it holds "RESTART" (which wins), else empty.
std::string CallingHomeClientValue(const std::string& commandLine);

// Base64 (standard alphabet) without padding or line breaks.
std::string EncodeBase64NoPadding(const std::string& bytes);
// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX.
std::string PercentEncode(const std::string& text);

// "su=...&data=...&cl=..." with the values percent-encoded (the server decodes them).
std::string BuildCallingHomeQuery(const CSuVersion& suiteVersion, const std::string& readerList,
                                  const std::string& clientValue);

// The page text up to and including the first "</HTML>" when the digest comment after it is
// the SHA-1 of that text followed by the guard text; else the suite's exception 30000 with
// "CFSC-1" (no comment start), "CFSC-2" (no comment end) or "ISC" (digest wrong).
std::string CheckPageDigest(const std::string& pageText);
// The digest comment a server writes after "</HTML>" for that signed text.
std::string PageDigestComment(const std::string& signedText);

// The value of "name=<value>" in the page (empty when missing or empty).
std::string GetPageParameter(const std::string& pageText, const std::string& name);

struct CallingHomePageParameters {
    int sizeX = 0;
    int sizeY = 0;
    int autoclose = 0;
    int restart = 60;
    int growStep = 5;
    std::string screenMode;
    // Whether the screen mode asks for a window: "grow", "tbgrow", "tbshow" or "show".
    bool WantsWindow() const;
};
CallingHomePageParameters ReadPageParameters(const std::string& pageText);
