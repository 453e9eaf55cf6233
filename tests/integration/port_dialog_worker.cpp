// The second process of the port dialog tests and the demo: loads the reader library by name as a
// CT-API program does and calls ConfigurePorts, playing the user at the toolkit's level (the
// library keeps its own copy of the dialog facade). "[--as-uid <n>] run | ok [<picture>] | notice |
// defaults <sync folder> <entries>": run only calls it; ok presses OK, after keeping the dialog's
// picture in the PNG file <picture> when one is named; notice checks the notice and the disabled
// boxes first; defaults tells the test the dialog is open (<sync>/open), waits (bounded) for
// <sync>/installed, presses the defaults button, checks the first box lists <entries> entries, then
// OK. "nodesktop" calls it with no desktop named. Exit code: the export's result; 90 the user could
// not be taken, 91 no library, 92 a check failed (or the picture was not kept), 93 the dialog never
// came.
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cardaccess/ctapi_dll.h"
#include "testing/as_uid.h"

namespace {

std::vector<QComboBox*> Boxes(QDialog* dialog) {
    auto boxes = dialog->findChildren<QComboBox*>();
    std::vector<QComboBox*> sorted(boxes.begin(), boxes.end());
    std::sort(sorted.begin(), sorted.end(), [](QComboBox* a, QComboBox* b) { return a->y() < b->y(); });
    return sorted;
}

QPushButton* Button(QDialog* dialog, const QString& text) {
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

bool WaitForFile(const std::filesystem::path& path) {
    for (int i = 0; i < 2000; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

// Qt's font lookup keeps fontconfig's caches until the process ends; the sanitized build's leak
// checker is told so, as for the test programs that drive dialogs.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!testing_support::TakeUserFromArguments(args)) return 90;
    if (args.empty()) return 2;
    const std::string mode = args[0];
    if (mode == "nodesktop") {
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    } else if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    CCtapiDll dll;
    if (!dll.Load("rdrlink32.dll", TRUE)) return 91;
    if (mode == "nodesktop" || mode == "run") return static_cast<int>(dll.ConfigurePorts());

    // Made before the library's dialog so that the user's timer runs in its loop; kept until the
    // process ends, as the dialog facade keeps its own (the offscreen platform's screens outlive a
    // destroyed application).
    static int app_argc = 1;
    static char name[] = "port_dialog_worker";
    static char* app_argv[] = {name, nullptr};
    static QApplication* application = new QApplication(app_argc, app_argv);
    (void)application;
    bool failed = false;
    bool seen = false;
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || seen) return;
        seen = true;
        const std::vector<QComboBox*> boxes = Boxes(dialog);
        if (boxes.size() != 4) failed = true;
        if (mode == "notice") {
            bool notice = false;
            for (QLabel* label : dialog->findChildren<QLabel*>())
                if (label->isVisible() && label->text().startsWith("Nur ein Administrator")) notice = true;
            for (QComboBox* box : boxes)
                if (box->isEnabled()) failed = true;
            std::printf("notice %d\n", notice ? 1 : 0);
            if (!notice) failed = true;
        }
        if (mode == "defaults" && args.size() == 3) {
            const std::filesystem::path sync = args[1];
            std::ofstream(sync / "open") << "open";
            if (!WaitForFile(sync / "installed")) failed = true;
            QPushButton* defaults = Button(dialog, "&Standardwerte");
            if (defaults == nullptr) {
                failed = true;
            } else {
                defaults->click();
            }
            if (boxes.empty() || boxes[0]->count() != std::atoi(args[2].c_str())) failed = true;
            for (int i = 0; !boxes.empty() && i < boxes[0]->count(); ++i)
                std::printf("entry %s\n", boxes[0]->itemText(i).toLatin1().constData());
        }
        if (mode == "ok" && args.size() == 2 && !dialog->grab().save(QString::fromStdString(args[1]), "PNG"))
            failed = true;
        if (QPushButton* ok = Button(dialog, "OK")) ok->click();
    });
    timer.start();
    const int result = static_cast<int>(dll.ConfigurePorts());
    std::printf("result %d\n", result);
    std::fflush(stdout);
    if (!seen) return 93;
    return failed ? 92 : result;
}
