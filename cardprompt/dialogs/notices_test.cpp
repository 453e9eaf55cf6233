// The notices: the secoder notice's support link from its data (percent-encoded), the link opened,
// the "don't show again" choice, one notice per user at a time; the information window.
#include <thread>

#include "cardprompt/dialogs/no_param_dlg.h"
#include "cardprompt/dialogs/secoder_info_dlg.h"
#include "cardprompt/dialogs/secoder_notice_lock.h"
#include "cardprompt/dialogs/secoder_support_link.h"
#include "platform/client/processes/shell_open.h"
#include "testing/cardprompt/prompt_dialog_fixture.h"

namespace {

using namespace prompt_testing;
using platform::ui::testing::Click;
using platform::ui::testing::ClickAt;
using platform::ui::testing::GrabWindow;
using registry_values::Root;

using NoticesTest = PromptDialogTest;

// The first data byte becomes p, the second t, and whatever follows becomes r as two-digit hex
// joined by underscores. A missing p or t is given as 255, a missing response as an empty r, so
// all parameters are present even without data.
TEST(SecoderSupportLinkTest, DataGivesReaderTypePlatformAndResponse) {
    struct Case {
        const char* what;
        std::vector<BYTE> data;
        std::string query;
    };
    const Case cases[] = {
        {"four bytes", {0x01, 0x02, 0x90, 0x00}, "lang_id=EN&t=2&p=1&r=90_00"},
        {"one byte", {0x05}, "lang_id=EN&t=255&p=5&r="},
        {"none", {}, "lang_id=EN&t=255&p=255&r="},
        {"two bytes", {0x07, 0x08}, "lang_id=EN&t=8&p=7&r="},
        {"a longer response", {0x01, 0x02, 0x6A, 0x82, 0x01}, "lang_id=EN&t=2&p=1&r=6A_82_01"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SecoderSupportAddress("https://h", "EN", ParseSecoderNoticeData(c.data)),
                  "https://h/vrnx_support/secoder.php?" + c.query)
            << c.what;
    // The space, ampersand, equals sign and hash become %20, %26, %3D and %23, so the whole id
    // stays one value of lang_id.
    EXPECT_EQ(SecoderSupportAddress("https://h", "E N&x=1#", ParseSecoderNoticeData({})),
              "https://h/vrnx_support/secoder.php?lang_id=E%20N%26x%3D1%23&t=255&p=255&r=")
        << "a language id cannot add parameters";
}

TEST_F(NoticesTest, SecoderNoticeLinksAndRemembersTheChoice) {
    // The server is stored with a trailing slash, yet the expected address has a single slash
    // before the path.
    ASSERT_TRUE(registry_values::WriteText(Root::Machine, kProductKey, "SupportServer", "https://support.test/"));
    std::vector<std::vector<std::string>> opened;
    // The replacement launcher records its arguments and reports success, so no browser is started
    // by the link clicks.
    platform::SetShellLauncher([&](const std::vector<std::string>& argv) {
        opened.push_back(argv);
        return true;
    });
    // The unchecked pass has to come first: it expects no stored value, and the checked pass
    // writes one.
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check);
        CSecoderInfoDlg notice({0x01, 0x02, 0x90, 0x00});
        // Registered before DoModal, which does not return until the dialog ends; the callback
        // therefore has to close it with OK.
        ui_.OnNextDialog([&](CDialog& dialog) {
            EXPECT_EQ(notice.GetSupportAddress(), "https://support.test/vrnx_support/secoder.php?lang_id=EN&t=2&p=1&r=90_00");
            EXPECT_EQ(dialog.GetWindowText(), "Kavira - Secoder");
            EXPECT_EQ(notice.GetHeader().GetTitleText(), "Secoder not available");
            EXPECT_EQ(notice.GetCheckBox().m_nChecked, 0);
            EXPECT_TRUE(Click(dialog, IDC_SECODER_LINK));
            if (check) {
                ClickAt(notice.GetCheckBox(), 3, 3);
                EXPECT_EQ(notice.GetCheckBox().m_nChecked, 1);
                Keep(GrabWindow(dialog), "secoder_notice.png");
            }
            Click(dialog, IDOK);
        });
        EXPECT_EQ(notice.DoModal(), IDOK);
        // Starts at 7 so that the 0 expected below must have come from the registry.
        DWORD value = 7;
        // Closing without the tick writes nothing, so the read fails; with the tick the value
        // exists and is 0, which means no further warning.
        EXPECT_EQ(registry_values::ReadDword(Root::User, kProductKey, "SecoderWarnDlg", value), check ? TRUE : FALSE);
        if (check) {
            EXPECT_EQ(value, 0u);
        }
    }
    // An empty function takes the recorder out again, as it refers to the local vector.
    platform::SetShellLauncher({});
    // One link click in each of the two passes.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], (std::vector<std::string>{platform::kDesktopOpener,
                                                   "https://support.test/vrnx_support/secoder.php?lang_id=EN&t=2&p=1&r=90_00"}));
}

// The lock belongs to the object: it is held until the object is destroyed, not until the
// acquiring function ends.
TEST_F(NoticesTest, OneSecoderNoticeAtATime) {
    auto first = std::make_unique<CSecoderNoticeLock>();
    EXPECT_TRUE(first->Acquire());
    // Starts as true so that the false below can come from nothing but the refused Acquire.
    bool second = true;
    // The second try runs on its own thread while this one still holds the lock; join finishes it
    // before the result is read.
    std::thread([&] { second = CSecoderNoticeLock().Acquire(); }).join();
    EXPECT_FALSE(second) << "the first notice is still up";
    // Destroying the first lock frees it, and the next attempt on a new thread succeeds.
    first.reset();
    std::thread([&] { second = CSecoderNoticeLock().Acquire(); }).join();
    EXPECT_TRUE(second);
}

TEST_F(NoticesTest, InformationWindowShowsSettingsAndPlaysTheTestSound) {
    struct Case {
        PromptSoundConfig sound;
        const char* text;
    };
    // The first flag switches key sounds, the second selects the internal speaker.
    for (const Case& c : {Case{{false, false}, "No Sound"}, Case{{true, true}, "Internal speaker"},
                          Case{{true, false}, "Sound card"}}) {
        // The recorded sounds belong to the fixture, so they are cleared to count one pass at a
        // time.
        sounds_.clear();
        CNoParamDlg info(Context(), c.sound);
        ui_.OnNextDialog([&](CDialog& dialog) {
            EXPECT_EQ(dialog.GetWindowText(), "Kavira UI Manager");
            EXPECT_EQ(dialog.GetDlgItemText(IDC_NO_PARAM_SOUND), c.text);
            // rfind with start 0 can match at the beginning alone, so this checks the prefix and
            // leaves the version number open.
            EXPECT_EQ(dialog.GetDlgItemText(IDC_NO_PARAM_VERSION).rfind("V ", 0), 0u);
            const std::string language = dialog.GetDlgItemText(IDC_NO_PARAM_LANGUAGE);
            // File name and suffix are checked but not the count, so adding texts to the language
            // file does not break the test.
            EXPECT_NE(language.find("KVSU_EN.lan ("), std::string::npos) << language;
            EXPECT_NE(language.find(" entries)"), std::string::npos) << language;
            EXPECT_TRUE(Click(dialog, IDC_NO_PARAM_TEST_SOUND));
            Click(dialog, IDOK);
        });
        info.DoModal();
        // The sound is requested in the "No Sound" case too, since the button hands it to the
        // context without looking at the settings.
        EXPECT_EQ(sounds_, std::vector<std::string>{"VRNX_NumKey"});
    }
}

}  // namespace
