// The /FU dialog against the USB reader driver and simulated readers: what the dialog switches and
// deletes is what the driver reads when a reader arrives, and what the driver writes is what the
// dialog shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/shell/fixed_usb_port_dlg.h"
#include "platform/ui/button.h"
#include "platform/ui/report_ctrl.h"
#include "testing/language_files.h"
#include "testing/sim_usb_root.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::testing::Click;
using platform::ui::testing::UiTestDriver;
using registry_values::Root;
using Row = std::pair<std::string, std::string>;

class FixedUsbPortDriverTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing_support::StartEnglish(root()));
        ASSERT_TRUE(sim_.Start()) << sim_.Error();
    }
    static std::vector<Row> Rows(CDialog& d) {
        EXPECT_TRUE(Click(d, IDC_FU_REFRESH));
        auto& list = *dynamic_cast<CReportCtrl*>(d.GetDlgItem(IDC_FU_LIST));
        std::vector<Row> rows;
        for (int i = 0; i < list.GetItemCount(); ++i) rows.emplace_back(list.GetItemText(i, 1), list.GetItemText(i, 2));
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    testing_support::SimUsbRoot sim_;
};

TEST_F(FixedUsbPortDriverTest, PermanentKeepsAReplugsPortAndDeleteForgetsIt) {
    // Three vintas on hub ports 1 to 3: the driver names each device by product and hub port.
    std::vector<std::uint32_t> readers;
    for (int i = 0; i < 3; ++i) {
        auto reader = sim_.Plug("vinta");
        ASSERT_TRUE(reader) << sim_.Error();
        readers.push_back(*reader);
    }
    const std::string first = "USBVID_4E2B&PID_01001";
    struct Case {
        const char* what;
        bool permanent;      // the check box as the user leaves it
        bool deleteFirst;    // "Delete Port Assignments" while the reader is away
        std::string portAfter;  // the replugged reader's port
    };
    // The first reader was once given port 4 (another day, another order of plugging); the
    // driver hands out the lowest free number, 0, unless it keeps the stored one.
    const Case cases[] = {
        {"permanent: its old port back", true, false, "4"},
        {"not permanent: the lowest free port", false, false, "0"},
        {"permanent after a delete: a new port", true, true, "0"},
    };
    UiTestDriver ui;
    ui.OnNextDialog([&](CDialog& d) {
        EXPECT_EQ(Rows(d), (std::vector<Row>{{"0", "USBVID_4E2B#PID_01001"},
                                             {"1", "USBVID_4E2B#PID_01002"},
                                             {"2", "USBVID_4E2B#PID_01003"}}));
        EXPECT_EQ(d.IsDlgButtonChecked(IDC_FU_PERMANENT), BST_UNCHECKED) << "the driver wrote 0 for a missing value";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(sim_.Unplug(readers[0])) << sim_.Error();
            ASSERT_TRUE(registry_values::WriteDword(Root::Machine, CRegSer::kParametersKey, first, 4));
            if ((d.IsDlgButtonChecked(IDC_FU_PERMANENT) == BST_CHECKED) != c.permanent) {
                EXPECT_TRUE(Click(d, IDC_FU_PERMANENT));
            }
            if (c.deleteFirst) {
                EXPECT_TRUE(Click(d, IDC_FU_DELETE));
                EXPECT_TRUE(Rows(d).empty());
            }
            auto reader = sim_.Plug("vinta");
            ASSERT_TRUE(reader) << sim_.Error();
            readers[0] = *reader;
            const std::vector<Row> rows = Rows(d);
            EXPECT_NE(std::find(rows.begin(), rows.end(), Row{c.portAfter, "USBVID_4E2B#PID_01001"}), rows.end());
            EXPECT_EQ(d.IsDlgButtonChecked(IDC_FU_PERMANENT), c.permanent ? BST_CHECKED : BST_UNCHECKED);
        }
        Click(d, IDOK);
    });
    CTpxFixedUsbPortDlg dialog;
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(ui.UnexpectedDialogs(), 0);
    // Asked to unplug, then told to plug in order.
    EXPECT_EQ(ui.MessageBoxes().size(), 2u);
    for (std::uint32_t reader : readers) EXPECT_TRUE(sim_.Unplug(reader)) << sim_.Error();
}

}  // namespace
