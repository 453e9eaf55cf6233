/*
 * Tests the calling-home helpers on texts built in memory. A page gets its digest from
 * PageDigestComment, is altered in one place, and must then fail with the text of the check it
 * breaks. Parameters, query encoding and client values are tested on literal strings. Only the
 * address test writes to the registry, under a root of its own.
 */
#include "devcenter/updates/online/calling_home_page.h"

#include <gtest/gtest.h>

#include "common/data/exception_ext.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry.h"
#include "testing/temp_root.h"

namespace {

const std::string kSigned = "<HTML><BODY>size_x=<400> hi</BODY></HTML>";

std::string DigestHex() {
    const std::string comment = PageDigestComment(kSigned);
    // Drops the 12 characters of the start marker and the 11 of the end marker, 23 together, which
    // leaves the bare digits.
    return comment.substr(12, comment.size() - 23);
}

// The text of the suite exception the page check raises; empty when it passes.
std::string CheckFailure(const std::string& page) {
    // Only the suite's exception is turned into text; another type would leave the function and
    // fail the test.
    try {
        CheckPageDigest(page);
        return {};
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), 30000);
        return e.GetText();
    }
}

TEST(CallingHomePage, DigestCommentIsCheckedAsHexWhateverItsCaseAndBlanks) {
    const std::string hex = DigestHex();
    ASSERT_EQ(hex.size(), 40u);
    std::string lower = hex;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string spaced;
    // Puts a blank after every pair, the last one included: 40 digits become 60 characters.
    for (std::size_t i = 0; i < hex.size(); i += 2) spaced += hex.substr(i, 2) + " ";
    // The three intact forms must pass. A wrong digit count or a changed page gives "ISC", a
    // marker with too few dashes "CFSC-1" or "CFSC-2". The page with a small "</html>" has both
    // markers but no closing tag the check accepts, so it also ends with "ISC".
    const struct {
        const char* what;
        std::string page;
        std::string failure;
    } cases[] = {
        {"as written", kSigned + "\n<!----------" + hex + "---------->", ""},
        {"lower case", kSigned + "<!----------" + lower + "---------->", ""},
        {"blanks between pairs", kSigned + "<!----------" + spaced + "---------->", ""},
        {"one digit more", kSigned + "<!----------" + hex + "0---------->", "ISC"},
        {"one digit less", kSigned + "<!----------" + hex.substr(1) + "---------->", "ISC"},
        {"one pair less", kSigned + "<!----------" + hex.substr(2) + "---------->", "ISC"},
        {"changed page", "<HTML><BODY>size_x=<800> hi</BODY></HTML><!----------" + hex + "---------->", "ISC"},
        {"no comment start", kSigned + "<!-- " + hex + "---------->", "CFSC-1"},
        {"no comment end", kSigned + "<!----------" + hex + "-->", "CFSC-2"},
        {"no </HTML>", "<html>x</html><!----------" + hex + "---------->", "ISC"},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckFailure(c.page), c.failure) << c.what;
    // Text after the digest comment does no harm and is not part of the result.
    EXPECT_EQ(CheckPageDigest(kSigned + "<!----------" + hex + "---------->trailer"), kSigned);
}

TEST(CallingHomePage, ParametersTakeTheirDefaultsAndLimits) {
    const auto bare = ReadPageParameters("<HTML></HTML>");
    EXPECT_EQ(bare.restart, 60);
    EXPECT_EQ(bare.growStep, 5);
    EXPECT_EQ(bare.autoclose, 0);
    EXPECT_FALSE(bare.WantsWindow());
    // Each value sits at an edge: "300px" has a unit, autoclose is empty, 59 is one below the
    // minimum and 0 stands for the default step.
    const auto page = ReadPageParameters(
        "<!-- size_x=<400> size_y=<300px> autoclose=<> restart=<59> grow_xy=<0> screen_mode=<tbgrow> -->");
    EXPECT_EQ(page.sizeX, 400);
    EXPECT_EQ(page.sizeY, 300);
    EXPECT_EQ(page.autoclose, 0);
    EXPECT_EQ(page.restart, 60);
    EXPECT_EQ(page.growStep, 5);
    EXPECT_TRUE(page.WantsWindow());
    // The mode must match as a whole and in lower case.
    for (const char* mode : {"none", "Grow", "", "shows"})
        EXPECT_FALSE(ReadPageParameters(std::string("screen_mode=<") + mode + ">").WantsWindow()) << mode;
    // A value without its closing ">" counts as missing, and of two equal names the first is
    // taken.
    EXPECT_EQ(GetPageParameter("restart=<300", "restart"), "");
    EXPECT_EQ(GetPageParameter("restart=<300> restart=<900>", "restart"), "300");
}

TEST(CallingHomePage, QueryValuesArePercentEncoded) {
    CSuVersion version;
    version.Parse("4.2.7 SP 1");
    // Bytes whose Base64 holds "+" and "/" and needs padding.
    const std::string readers("\xfb\xff\xbf<R>", 6);
    // The first three bytes split into the six-bit values 62, 63, 62 and 63, which Base64 writes
    // as "+/+/".
    EXPECT_EQ(EncodeBase64NoPadding(readers), "+/+/PFI+");
    // Two bytes encode to "YWI=", and the padding is cut off.
    EXPECT_EQ(EncodeBase64NoPadding("ab"), "YWI");
    EXPECT_EQ(BuildCallingHomeQuery(version, readers, "1"), "su=4.2.7%20SP%201&data=%2B%2F%2B%2FPFI%2B&cl=1");
    const struct {
        const char* line;
        const char* value;
    } clients[] = {{"devcenter /CH /PNP", "1"}, {"devcenter /CH /RESTART", "2"}, {"/CH /PNP /RESTART", "2"},
                   {"devcenter /CH", ""}, {"devcenter /ch /pnp", ""}};
    for (const auto& c : clients) EXPECT_EQ(CallingHomeClientValue(c.line), c.value) << c.line;
}

TEST(CallingHomePage, OnlyAnHttpsAddressIsUsed) {
    // Must stand before the first registry access: the next line expects that no address has been
    // set.
    testing_support::ScopedRoot root;
    EXPECT_EQ(CallingHomeServerUrl(), kDefaultCallingHomeUrl);
    CRegistry user(HKEY_CURRENT_USER);
    // Nothing is contacted here, since the function only reads and checks the text.
    ASSERT_TRUE(user.WriteString(CEditionDataMgr::kProductKey, kCallingHomeUrlValue, "https://127.0.0.1:1/ch"));
    EXPECT_EQ(CallingHomeServerUrl(), "https://127.0.0.1:1/ch");
    ASSERT_TRUE(user.WriteString(CEditionDataMgr::kProductKey, kCallingHomeUrlValue, "http://127.0.0.1:1/ch"));
    try {
        CallingHomeServerUrl();
        ADD_FAILURE() << "a plain HTTP address was taken";
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), 30000);
        EXPECT_EQ(e.GetText(), "CH-URL");
    }
}

}  // namespace
