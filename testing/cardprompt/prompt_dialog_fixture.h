// The prompt dialogs' test fixture: a fresh root with the English language file loaded, a recording
// of the sounds the dialogs ask for, the fake clock for their timers and the UI test driver.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cardprompt/dialogs/prompt_dialog_context.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "platform/ui/messages.h"
#include "platform/ui/ui_application.h"
#include "testing/fake_clock.h"
#include "testing/language_files.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace prompt_testing {

inline constexpr char kProductKey[] = "Software\\VARNOX\\Kavira Base Components";

class PromptDialogTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        // The templates are laid out for the small dialog font of the reader's own desktop (six
        // pixels to four dialog units across); the toolkit's default here is twice that, which
        // would make the prompts wider than the test screen.
        ASSERT_TRUE(platform::ui::EnsureUiApplication());
        QApplication::setFont(QFont(QApplication::font().family(), 7));
        ASSERT_TRUE(testing_support::StartEnglish(root()));
    }

    PromptDialogContext Context(int readerId = 1) {
        return {readerId, "Pinpad Reader 53", [this](const std::string& name) { sounds_.push_back(name); }};
    }
    // Moves the platform clock on second by second, running the timers that fall due.
    void Seconds(int count) {
        for (int i = 0; i < count; ++i) {
            clock_.Advance(1000);
            platform::ui::PumpWaitingMessages();
        }
    }
    // Kept when KAVIRA_SCREENSHOT_DIR names a folder.
    static void Keep(const QImage& image, const std::string& name) {
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            image.save(QString::fromStdString(std::string(folder) + "/" + name));
    }

    platform::ui::testing::UiTestDriver ui_;
    testing_support::FakeClock clock_;
    std::vector<std::string> sounds_;
};

// One TLV item with a one-byte tag and length.
inline std::vector<BYTE> Tlv(BYTE tag, const std::vector<BYTE>& value) {
    std::vector<BYTE> item{tag, static_cast<BYTE>(value.size())};
    item.insert(item.end(), value.begin(), value.end());
    return item;
}
inline std::vector<BYTE> Join(std::initializer_list<std::vector<BYTE>> items) {
    std::vector<BYTE> all;
    for (const auto& item : items) all.insert(all.end(), item.begin(), item.end());
    return all;
}
inline std::vector<BYTE> ReaderTag(DWORD readerType) {
    return Tlv(0x41, {static_cast<BYTE>(readerType), static_cast<BYTE>(readerType >> 8), static_cast<BYTE>(readerType >> 16),
                      static_cast<BYTE>(readerType >> 24)});
}

}  // namespace prompt_testing
