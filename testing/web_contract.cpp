/*
 * Builds the pages, lists and signed packages that a test web server hands out, and takes apart
 * what a client sent back. The writers put their text under the server's document root through
 * WriteDocument. QueryValues splits a logged request line, and DecodeBase64 can then unpack a
 * value from it.
 */
#include "testing/web_contract.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include "devcenter/updates/online/calling_home_page.h"
#include "platform/crypt/code_signature.h"

namespace testing_support {

std::string CallingHomePageText(const CallingHomePageSpec& spec) {
    std::string page = "<HTML><HEAD><TITLE>Calling home</TITLE></HEAD>\n<!-- ";
    // A parameter a with value 1 is written as "a=<1> ". The map yields the names in sorted order,
    // and nothing is escaped.
    for (const auto& [name, value] : spec.parameters) page += name + "=<" + value + "> ";
    page += "-->\n<BODY>" + spec.body;
    for (const auto& command : spec.commandLinks) page += "<p><a href=\"" + command + "\">" + command + "</a></p>";
    page += "</BODY></HTML>";
    // The digest covers the page up to and including "</HTML>". The line breaks around the comment
    // are added afterwards and are not part of it.
    std::string comment = PageDigestComment(page);
    // '0' becomes '1' and anything else becomes '0', so the character differs from the right one
    // in either case.
    if (spec.wrongDigest) comment[12] = comment[12] == '0' ? '1' : '0';
    return page + "\n" + comment + "\n";
}

void WriteCallingHomePage(const TestWebServer& server, const CallingHomePageSpec& spec) {
    server.WriteDocument(kCallingHomePath, CallingHomePageText(spec));
}

void WriteVersionsDat(const TestWebServer& server, const std::string& text) {
    server.WriteDocument(kUpdateListPath, text);
}

bool WriteSignedPackage(const TestWebServer& server, const std::string& relativePath,
                        const std::vector<std::uint8_t>& bytes, std::span<const std::uint8_t> signerCredentials) {
    const std::vector<std::uint8_t> signature = platform::SignProgram(signerCredentials, bytes);
    // Signing comes before any writing, so a failure leaves neither file behind.
    if (signature.empty()) return false;
    server.WriteDocument(relativePath, std::string(bytes.begin(), bytes.end()));
    server.WriteDocument(relativePath + platform::kSignatureSuffix, std::string(signature.begin(), signature.end()));
    return true;
}

namespace {

std::string PercentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "a%20b" becomes "a b". A '%' with fewer than two characters after it is copied as it
        // stands, and so is '+'. Two characters that are no hex number make stoi throw.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> QueryValues(const std::string& requestLine) {
    std::map<std::string, std::string> values;
    const auto start = requestLine.find('?');
    if (start == std::string::npos) return values;
    const auto end = requestLine.find(' ', start);
    const std::string query = requestLine.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    std::size_t position = 0;
    // Splitting comes before decoding, so an encoded %26 or %3D stays inside its value.
    // "a=1&b=x%26y" gives a as "1" and b as "x&y". Names stay undecoded, a part without '=' is
    // dropped, and the last of equal names wins.
    while (position <= query.size()) {
        auto next = query.find('&', position);
        if (next == std::string::npos) next = query.size();
        const std::string pair = query.substr(position, next - position);
        const auto equals = pair.find('=');
        if (equals != std::string::npos) values[pair.substr(0, equals)] = PercentDecode(pair.substr(equals + 1));
        position = next + 1;
    }
    return values;
}

std::string DecodeBase64(const std::string& text) {
    std::string padded = text;
    while (padded.size() % 4 != 0) padded += '=';
    std::string decoded;
    // The source owns the decoder and the decoder its sink, so neither is deleted here; true pumps
    // all the text through at once. "QUI" is first padded to "QUI=" and decodes to "AB".
    CryptoPP::StringSource source(padded, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(decoded)));
    return decoded;
}

}  // namespace testing_support
