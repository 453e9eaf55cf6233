#include "devcenter/pages/support_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "common/data/file_version_info.h"
#include "devcenter/pages/file_list_registry.h"
#include "testing/devcenter/pages_test_root.h"
#include "devcenter/pages/prop_page_support.h"
#include "platform/client/processes/shell_open.h"
#include "platform/ui/ui_application.h"
#include "testing/devcenter/installed_components.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace fs = std::filesystem;
namespace t = platform::ui::testing;

TEST(SupportQueryTest, ValuesArePercentEncodedSoTheyNeverAddPairs) {
    // A reader name holding "&", "=", "'" and markup stays one value; "&" before a name and "=" starts a pair.
    const QueryPairs pairs = SplitQueryItems("&OSTYPE=Windows 10&READER_1=A&B <i>='x'&&L=DE");
    EXPECT_EQ(pairs, (QueryPairs{{"OSTYPE", "Windows 10"}, {"READER_1", "A&B <i>='x'&"}, {"L", "DE"}}));
    const std::string query = EncodeQuery(pairs);
    EXPECT_EQ(query, "OSTYPE=Windows%2010&READER_1=A%26B%20%3Ci%3E%3D%27x%27%26&L=DE");
    EXPECT_EQ(DecodeQuery(query), pairs);
}

TEST(SupportQueryTest, PageFromCraftedAddressMatchesGolden) {
    const SupportPageTexts texts{"C:\\K\\img", "Daten \xFC" "ber <Ihr> System", "Senden", "\xA9 M"};
    const std::string tpl =
        "<img src='<PICPATH>\\a.gif'><form action='%FORM_URL%'>%DATA_WARNING%\r\n"
        "<table>%FORM_DATA%</table>%FORM_DATA%<input type=submit value='%BUT_SUBMIT%'></form>%LAB_COPYRIGHT%";
    const std::string url =
        "https://s.example/x.php?OSTYPE=Windows%2010&READER_1=A%26B%20%3Ci%3E%3D%27x%27%26&L=DE";
    const std::string rows =
        "<TR><TD><input type=hidden value='Windows 10' name='OSTYPE'></TD></TR>\r\n"
        "<TR><TD><input type=hidden value='A&amp;B &lt;i&gt;=&#39;x&#39;&amp;' name='READER_1'></TD></TR>\r\n"
        "<TR><TD><input type=hidden value='DE' name='L'></TD></TR>\r\n";
    EXPECT_EQ(BuildSupportPage(tpl, url, texts),
              "<img src='C:\\K\\img\\a.gif'><form action='https://s.example/x.php'>Daten &uuml;ber <Ihr> System\r\n"
              "<table>" + rows + "</table>" + rows + "<input type=submit value='Senden'></form>\xA9 M");
    // Without "?": no form address, and every part of the address is a field.
    EXPECT_EQ(BuildSupportPage("[%FORM_URL%]%FORM_DATA%", "a=1&b", texts),
              "[]<TR><TD><input type=hidden value='1' name='a'></TD></TR>\r\n"
              "<TR><TD><input type=hidden value='' name='b'></TD></TR>\r\n");
}

class SupportPageTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        PrepareEnglishPagesRoot(root(), true);
        cache_ = root() / "user-cache";
        setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
        previous_ = platform::SetShellLauncher([this](const std::vector<std::string>& argv) {
            opened_.push_back(argv.back());
            return true;
        });
    }
    void TearDown() override {
        platform::SetShellLauncher(previous_);
        unsetenv("XDG_CACHE_HOME");
    }

    fs::path cache_;
    platform::ShellLauncher previous_;
    std::vector<std::string> opened_;
    t::UiTestDriver ui_;
};

TEST_F(SupportPageTest, FormIsWrittenInTheUsersFolderAndOpenedOrTheMissingTemplateIsShown) {
    CPropertySheet sheet("Support");
    CPropPageSupport page;
    sheet.AddPage(&page);
    ui_.OnNextDialog([&](CDialog& d) {
        CDialog& p = page;
        EXPECT_EQ(p.GetDlgItemText(IDC_SUPPORT_FORM), "The template suprd.tpl is missing.");
        EXPECT_FALSE(t::Click(p, IDC_SUPPORT_FORM));
        std::ofstream(root() / "c" / "Kavira" / "suprd.tpl") << "<form action='%FORM_URL%'>%FORM_DATA%</form>";
        page.OnSetActive();
        EXPECT_EQ(p.GetDlgItemText(IDC_SUPPORT_FORM), "Send a support request");
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            t::SaveScreenshot(d, std::string(folder) + "/support_page.png");
        EXPECT_TRUE(t::Click(p, IDC_SUPPORT_FORM));
    });
    sheet.DoModal();
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], (cache_ / "kavira" / "suprd.htm").string());
    std::ifstream written(opened_[0]);
    const std::string html(std::istreambuf_iterator<char>(written), {});
    EXPECT_NE(html.find("name='OSTYPE'"), std::string::npos) << html;
    EXPECT_NE(html.find("value='EN' name='L'"), std::string::npos) << html;
}

}  // namespace

namespace {

// The components the set-up program registered and the extra files of the device manager's key go
// into the support and version-check addresses as pairs.
class SupportInfoTest : public testing_support::TempRootTest {
protected:
    // Chooses the off-screen desktop for the pages' set-up.
    t::UiTestDriver ui_;

    void SetUp() override {
        PrepareEnglishPagesRoot(root(), true);
        ASSERT_TRUE(testing_support::WriteSuiteComponents());
        // A program with the build's version stamp, a file without one, and a value without text.
        fs::copy_file(KAVIRA_STAMPED_LIBRARY, root() / "c" / "Kavira" / "cardsvc.exe");
        std::ofstream(root() / "c" / "Kavira" / "readme.txt") << "no version";
        const char* key = CFileListRegistry::kKey;
        registry_values::WriteText(registry_values::Root::Machine, key, "Service", "C:\\Kavira\\cardsvc.exe");
        registry_values::WriteText(registry_values::Root::Machine, key, "ReadMe", "c:\\kavira\\ReadMe.txt");
        registry_values::WriteText(registry_values::Root::Machine, key, "Empty", "");
    }
};

TEST_F(SupportInfoTest, ComponentsAndExtraFilesBecomePairs) {
    std::string items;
    AppendComponentsQuery(items);
    EXPECT_EQ(items, "&BASE=7.4.3 SP 1&DEVCENTER=7.4.2&QUILLET=2.1.0");

    CFileListRegistry files;
    ASSERT_EQ(files.Load(), 2);
    const std::string stamped = GetFileVersionText("C:\\Kavira\\cardsvc.exe");
    ASSERT_FALSE(stamped.empty());
    EXPECT_EQ(stamped.find_first_of(" ,"), std::string::npos) << stamped;
    items.clear();
    AppendFilesQuery(items);
    // Value order is the registry's; each file by its name in capitals.
    EXPECT_NE(items.find("&CARDSVC.EXE=" + stamped), std::string::npos) << items;
    EXPECT_NE(items.find("&README.TXT=-"), std::string::npos) << items;
    EXPECT_EQ(items.find("Empty"), std::string::npos) << items;

    // The version check keeps "%20" (after "Windows" and in the service pack's version), each pair
    // its own: a file's name with a dot is a name, not part of the value before it.
    const std::string url = BuildEditionVersionCheckUrl();
    EXPECT_EQ(url.rfind(CEditionDataMgr::GetEditionData().m_strEditionVersionUrl + "?OSTYPE=Windows%20", 0), 0u) << url;
    EXPECT_NE(url.find("&BASE=7.4.3%20SP%201&DEVCENTER=7.4.2&QUILLET=2.1.0&"), std::string::npos) << url;
    const QueryPairs pairs = DecodeQuery(url.substr(url.find('?') + 1));
    EXPECT_NE(std::find(pairs.begin(), pairs.end(), std::make_pair(std::string("README.TXT"), std::string("-"))),
              pairs.end());
    // The support address carries them too, components behind the ports and files last.
    const std::string support = BuildSupportPageUrl();
    EXPECT_NE(support.find("&BASE=7.4.3%20SP%201&"), std::string::npos) << support;
    const std::string last = DecodeQuery(support.substr(support.find('?') + 1)).back().first;
    EXPECT_TRUE(last == "CARDSVC.EXE" || last == "README.TXT") << support;
}

}  // namespace
