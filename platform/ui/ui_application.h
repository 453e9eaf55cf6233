// The one Qt application object of a process, made on first need: a program that never shows a
// window (the command-line runs of a tool) never starts Qt at all.
#pragma once

class QApplication;

namespace platform::ui {

// Makes the application object when there is none yet; later calls do nothing. False when there
// is none and no desktop to show windows on (no display and no platform named in QT_QPA_PLATFORM):
// a library inside a process without a desktop then shows nothing instead of ending the process.
bool EnsureUiApplication();

// Whether the toolkit will find somewhere to draw: a platform named in QT_QPA_PLATFORM that needs
// no server (offscreen for tests, ...), or a display server that answers. The toolkit ends the
// process when it finds none, so a desktop that cannot be reached counts as no desktop.
bool DesktopReachable();

// Makes the process's application object (argc and argv must outlive it) with its windows set up as
// the desktop's own: on X11 every window of the process has the screen's default visual and
// colormap (see ui_application.cpp).
QApplication* NewUiApplication(int& argc, char** argv);

}  // namespace platform::ui
