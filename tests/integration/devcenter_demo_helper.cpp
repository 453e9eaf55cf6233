// The demo's step of the device manager: runs the program's normal start offscreen with a user stand-in
// that reads each notice of the start and closes it (declining what it offers to change), lists the main window's pages (the active one
// marked) and keeps a picture of the window in the file named by the first argument, then opens each page
// of the window in turn and keeps its picture beside that file. Ends with 1 when the window never came or
// a picture could not be kept.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "devcenter/shell/info_dlg.h"
#include "devcenter/shell/kavira_status_monitor_app.h"
#include "devcenter/shell/kavira_status_monitor_dlg.h"
#include "devcenter/statustree/pcsc_service.h"
#include "devcenter/statustree/prop_page_status_ex.h"
#include "devcenter/test/prop_page_test.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/messages.h"
#include "platform/ui/report_ctrl.h"
#include "platform/ui/ui_types.h"
#include "testing/latin1_text.h"
#include "testing/ui/ui_test_driver.h"

namespace {

// Whether every picture asked for was kept.
bool g_allKept = true;

// Keeps the window's picture in `file`: the path, or "(not saved)".
std::string Keep(CDialog& window, const std::string& file) {
    if (platform::ui::testing::SaveScreenshot(window, file)) return file;
    g_allKept = false;
    return "(not saved)";
}

// The test page's run on the reader the page lists first: its result lines and the report's summary.
void RunReaderTest(CPropPageTest& page) {
    auto* combo = dynamic_cast<CComboBox*>(page.GetDlgItem(IDC_TEST_READER));
    for (int round = 0; round < 100 && combo && (combo->GetCount() == 0 || combo->GetItemData(0) == static_cast<DWORD_PTR>(-1));
         ++round)
        platform::ui::WaitForMessages(100);
    if (!combo || combo->GetCount() == 0) return;
    std::cout << "test of \"" << Latin1ToUtf8(combo->GetLBText(combo->GetCurSel())) << "\":\n";
    page.Start();
    if (auto* list = dynamic_cast<CReportCtrl*>(page.GetDlgItem(IDC_TEST_RESULTS)))
        for (int row = 0; row < list->GetItemCount(); ++row)
            std::cout << "  " << std::string(3 - std::min<size_t>(3, list->GetItemText(row, 0).size()), ' ')
                      << list->GetItemText(row, 0) << "  " << Latin1ToUtf8(list->GetItemText(row, 1)) << "\n";
    const CReaderSystemTest& test = page.GetTest();
    std::cout << "report " << test.GetReportPath() << ": " << test.GetErrorCount()
              << " error(s)" << (test.GetEndCode() ? ", ended with " + std::to_string(test.GetEndCode()) : "") << "\n";
}

// A file name's part from a page's caption (ISO-8859-1): letters and digits in lower case, umlauts
// spelled out, every other run of characters one "-".
std::string FileWord(const std::string& caption) {
    std::string out;
    for (unsigned char c : caption) {
        const char* umlaut = c == 0xE4 || c == 0xC4 ? "ae" : c == 0xF6 || c == 0xD6 ? "oe" : c == 0xFC || c == 0xDC ? "ue"
                             : c == 0xDF                                           ? "ss"
                                                                                   : nullptr;
        if (umlaut) {
            out += umlaut;
        } else if (c < 0x80 && std::isalnum(c)) {
            out += static_cast<char>(std::tolower(c));
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "page" : out;
}

// Opens every page of the sheet as a user would, by its tab, lets it fill (its timers and the service's
// answers) and keeps its picture in the folder, named by the page's place and caption; then goes back to
// the page that was open.
void KeepEveryPage(CDialog& window, CPropertySheet& sheet, const std::filesystem::path& folder) {
    const int first = sheet.GetActiveIndex();
    std::cout << "each page, opened by its tab:\n";
    for (int page = 0; page < sheet.GetPageCount(); ++page) {
        const std::string caption = sheet.GetTabControl()->GetItemText(page);
        char number[16];
        std::snprintf(number, sizeof number, "%02d", page + 1);
        const std::filesystem::path file = folder / ("devcenter_page_" + std::string(number) + "_" + FileWord(caption) + ".png");
        if (!platform::ui::testing::ClickTab(sheet, page)) {
            g_allKept = false;
            std::cout << "  " << Latin1ToUtf8(caption) << ": (the tab could not be opened)\n";
            continue;
        }
        // What a page starts on showing (its first poll, the service's answers) arrives within a moment.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
        while (std::chrono::steady_clock::now() < end) platform::ui::WaitForMessages(50);
        std::cout << "  " << Latin1ToUtf8(caption) << ": " << Keep(window, file.string()) << "\n";
    }
    platform::ui::testing::ClickTab(sheet, first);
}

}  // namespace

// The Status page: its tree of the demo's readers as text, and its picture beside the window's.
void ShowStatusTree(CDialog& window, CPropertySheet& sheet, const std::string& shot) {
    for (int index = 0; index < sheet.GetPageCount(); ++index) {
        auto* status = dynamic_cast<CPropPageStatusEx*>(sheet.GetPage(index));
        if (status == nullptr) continue;
        const int active = sheet.GetActiveIndex();
        if (!platform::ui::testing::ClickTab(sheet, index)) {
            g_allKept = false;
            std::cout << "the Status page: (the tab could not be opened)\n";
            return;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (status->BuildsDone() == 0 && std::chrono::steady_clock::now() < end) platform::ui::WaitForMessages(50);
        std::cout << "the Status page's tree:\n";
        std::istringstream tree(StatusTreeText(*status->GetTree()));
        for (std::string line; std::getline(tree, line);) std::cout << "  " << Latin1ToUtf8(line) << "\n";
        const std::string picture = shot.substr(0, shot.rfind('.')) + "_status.png";
        std::cout << "screenshot: " << Keep(window, picture) << "\n";
        platform::ui::testing::ClickTab(sheet, active);
        return;
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: devcenter_demo_helper <screenshot.png> [command line words]\n";
        return 2;
    }
    const std::string shot = argv[1];
    platform::ui::testing::UiTestDriver user;
    bool shown = false;
    // The stand-in declines what the start offers to change (installing or reconfiguring services).
    for (int i = 0; i < 4; ++i) user.AnswerNextMessageBox(IDNO);
    for (int i = 0; i < 12; ++i) {
        user.OnNextDialog([&](CDialog& dialog) {
            if (auto* window = dynamic_cast<CKaviraStatusMonitorDlg*>(&dialog)) {
                shown = true;
                std::cout << "main window \"" << Latin1ToUtf8(dialog.GetWindowText()) << "\", pages:\n";
                CPropertySheet& sheet = window->GetSheet();
                for (int page = 0; page < sheet.GetPageCount(); ++page)
                    std::cout << (page == sheet.GetActiveIndex() ? "  * " : "    ")
                              << Latin1ToUtf8(sheet.GetTabControl()->GetItemText(page)) << "\n";
                std::cout << "screenshot: " << Keep(dialog, shot) << "\n";
                ShowStatusTree(dialog, sheet, shot);
                if (auto* test = dynamic_cast<CPropPageTest*>(sheet.GetPage(sheet.GetActiveIndex())))
                    RunReaderTest(*test);
                KeepEveryPage(dialog, sheet, std::filesystem::path(shot).parent_path());
            } else if (auto* result = dynamic_cast<CTestResultDlg*>(&dialog)) {
                std::cout << "test result: " << Latin1ToUtf8(result->GetDlgItemText(IDC_TEST_RESULT_TEXT)) << "\n";
            } else {
                std::cout << "notice \"" << Latin1ToUtf8(dialog.GetWindowText()) << "\": " << Latin1ToUtf8(dialog.GetDlgItemText(IDC_INFO_HEADER))
                          << "\n";
            }
            // A notice that offers to change something is declined; the others are read and closed.
            CWnd* cancel = dialog.GetDlgItem(IDCANCEL);
            platform::ui::testing::Click(dialog, cancel && cancel->IsWindowVisible() ? IDCANCEL : IDOK);
        });
    }
    // The start's requests to the PC/SC service start it when it is installed and stopped (its
    // control requests come through the service's COM class); the demo stops it again afterwards.
    const bool wasRunning = CKaviraPcScService().GetState() == SERVICE_RUNNING;
    CKaviraStatusMonitorApp app;
    app.SetArguments(argc - 1, argv + 1);
    const int code = app.Run(argc - 1, argv + 1);
    if (!wasRunning && CKaviraPcScService().GetState() == SERVICE_RUNNING) {
        CKaviraPcScService service;
        std::cout << "the PC/SC service, started by the window's requests, "
                  << (service.Stop(nullptr, "cardsvc", FALSE) ? "stopped again" : "could not be stopped") << "\n";
    }
    for (const auto& box : user.MessageBoxes()) std::cout << "message: " << Latin1ToUtf8(box.text) << "\n";
    return shown && g_allKept ? code : 1;
}
