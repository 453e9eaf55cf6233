// The device manager's port page as another local user sees it: "[--as-uid <n>] <report file>"
// shows the page in a sheet, writes what it found (one "name value" per line), tries what a user
// would (choose in a box, click both links) and ends. Exit code: 0 done, 90 the user could not be
// taken, 91 no language file.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/system/su_lang_mgr.h"
#include "devcenter/pages/prop_page_port.h"
#include "platform/ui/label.h"
#include "platform/ui/ui_application.h"
#include "testing/as_uid.h"
#include "testing/ui/ui_test_driver.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!testing_support::TakeUserFromArguments(args)) return 90;
    if (args.empty() || !platform::ui::EnsureUiApplication()) return 92;
    if (!StartLanguageManager()) return 91;
    std::ofstream report(args[0]);
    namespace t = platform::ui::testing;
    t::UiTestDriver ui;
    CPropertySheet sheet("Ports");
    CPropPagePort page;
    sheet.AddPage(&page);
    ui.OnNextDialog([&](CDialog& d) {
        CDialog& p = page;
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            t::SaveScreenshot(d, std::string(folder) + "/port_page_read_only.png");
        report << "box-enabled " << (p.GetDlgItem(IDC_PORT_BOX_1)->IsWindowEnabled() ? 1 : 0) << "\n";
        report << "apply-link " << (dynamic_cast<CLabel*>(p.GetDlgItem(IDC_PORT_APPLY))->IsLink() ? 1 : 0) << "\n";
        report << "apply-tip " << dynamic_cast<CLabel*>(p.GetDlgItem(IDC_PORT_APPLY))->GetToolTip() << "\n";
        report << "defaults-tip " << dynamic_cast<CLabel*>(p.GetDlgItem(IDC_PORT_DEFAULTS))->GetToolTip() << "\n";
        report << "choose " << (t::ChooseComboItem(p, IDC_PORT_BOX_1, 0) ? 1 : 0) << "\n";
        report << "click-apply " << (t::Click(p, IDC_PORT_APPLY) ? 1 : 0) << "\n";
        report << "click-defaults " << (t::Click(p, IDC_PORT_DEFAULTS) ? 1 : 0) << "\n";
        t::Click(sheet, IDCANCEL);
    });
    sheet.DoModal();
    report << "boxes " << ui.MessageBoxes().size() << "\n";
    return 0;
}
