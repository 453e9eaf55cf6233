// The server side of the device manager's web contract, written into a test web server's document
// root: the calling-home page with its digest comment and parameters, the update list and signed
// packages. What the client makes of them is the client's tests' business.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "testing/web_server.h"

namespace testing_support {

// The path of the calling-home page on the server.
inline constexpr char kCallingHomePath[] = "ch/index.php";
// The paths of the update list and of the edition check, where the device manager looks without
// settings of its own.
inline constexpr char kUpdateListPath[] = "component_updates/versions.dat";
inline constexpr char kEditionCheckPath[] = "check";

struct CallingHomePageSpec {
    std::string body = "<p>Hello from the maker</p>";
    // Page parameters written as name=<value> in a comment; a missing name is left out.
    std::map<std::string, std::string> parameters;
    // Links whose address is a page command ("CMD:EXIT", ...), each as an anchor.
    std::vector<std::string> commandLinks;
    bool wrongDigest = false;
};

// The page's full text: the document up to "</HTML>" followed by the digest comment.
std::string CallingHomePageText(const CallingHomePageSpec& spec);
void WriteCallingHomePage(const TestWebServer& server, const CallingHomePageSpec& spec);

// The update list (kUpdateListPath) with the given text.
void WriteVersionsDat(const TestWebServer& server, const std::string& text);
// A package and its detached signature ("<path>.sig") made with the signer's credentials.
bool WriteSignedPackage(const TestWebServer& server, const std::string& relativePath,
                        const std::vector<std::uint8_t>& bytes, std::span<const std::uint8_t> signerCredentials);

// The values of a request line's query ("GET /ch/index.php?su=..&data=.. HTTP/1.1"),
// percent-decoded.
std::map<std::string, std::string> QueryValues(const std::string& requestLine);
std::string DecodeBase64(const std::string& text);

}  // namespace testing_support
