// The application object's run: a program whose InitInstance returns TRUE runs the event loop only
// while it has a main window; without one it ends at once with ExitInstance's code.
#include "platform/ui/win_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include "platform/ui/ui_application.h"
#include "platform/ui/wnd.h"
#include "testing/ui/ui_test_driver.h"

namespace {

class App : public CWinApp {
public:
    App() : CWinApp("win_app_test") {}
    BOOL InitInstance() override {
        m_pMainWnd = mainWindow;
        return TRUE;
    }
    int ExitInstance() override { return 7; }
    CWnd* mainWindow = nullptr;
};

TEST(WinAppTest, TheRunLoopRunsOnlyWithAMainWindow) {
    { platform::ui::testing::UiTestDriver offscreen; }  // chooses the off-screen desktop when none is named
    ASSERT_TRUE(platform::ui::EnsureUiApplication());
    for (const bool withWindow : {false, true}) {
        SCOPED_TRACE(withWindow ? "main window" : "none");
        // The timer fires (and ends the loop) only when the loop runs.
        bool loopRan = false;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            loopRan = true;
            QApplication::quit();
        });
        timer.start(0);
        CWnd window;
        App app;
        if (withWindow) app.mainWindow = &window;
        EXPECT_EQ(app.Run(0, nullptr), 7);
        EXPECT_EQ(loopRan, withWindow);
    }
}

}  // namespace
