/*
 * Answers questions about the primary screen and takes pictures of it. Calls that need the screen
 * first make sure the Qt application exists, and give a failure value when there is no screen.
 * CaptureScreen() grabs the desktop itself, while SaveScreenPicture() writes an image composed
 * from this process's own windows.
 */
#include "platform/ui/screen.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <vector>
#include <QPixmap>
#include <QScreen>

#include "platform/ui/picture_internal.h"
#include "platform/ui/ui_application.h"

namespace {

QScreen* PrimaryScreen() {
    // The application must exist before Qt can be asked for its screens.
    if (!platform::ui::EnsureUiApplication()) return nullptr;
    return QGuiApplication::primaryScreen();
}

}  // namespace

BOOL SystemParametersInfoA(UINT action, UINT /*uiParam*/, void* pvParam, UINT /*winIni*/) {
    if (action != SPI_GETWORKAREA || pvParam == nullptr) return FALSE;
    QScreen* screen = PrimaryScreen();
    if (screen == nullptr) return FALSE;
    // Right and bottom are computed as edge plus size because QRect::right() lies one less: for a
    // width of 1920 from 0 it is 1919, not 1920.
    const QRect area = screen->availableGeometry();
    *static_cast<CRect*>(pvParam) = {area.left(), area.top(), area.left() + area.width(), area.top() + area.height()};
    return TRUE;
}

int GetSystemMetrics(int index) {
    switch (index) {
        case SM_CXSCREEN:
        case SM_CYSCREEN: {
            QScreen* screen = PrimaryScreen();
            if (screen == nullptr) return 0;
            return index == SM_CXSCREEN ? screen->geometry().width() : screen->geometry().height();
        }
        case SM_CXICON:
        case SM_CYICON:
            return 32;
        case SM_CXEDGE:
        case SM_CYEDGE:
            return 2;
        default:
            return 0;
    }
}

namespace platform::ui {

std::unique_ptr<OwnedBitmap> CaptureScreen() {
    QScreen* screen = PrimaryScreen();
    if (screen == nullptr) return nullptr;
    const QRect area = screen->geometry();
    const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    if (shot.isNull()) return nullptr;
    return std::make_unique<OwnedBitmap>(shot.toImage().convertToFormat(QImage::Format_RGB32));
}

QImage detail::ShownWindowsImage() {
    QScreen* screen = PrimaryScreen();
    if (screen == nullptr) return {};
    QImage shot(screen->geometry().size(), QImage::Format_RGB32);
    shot.fill(Qt::black);
    QPainter painter(&shot);
    std::vector<QWidget*> windows;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) windows.push_back(w);
    // Stay-on-top windows go last so that they are painted over the others; a stable sort keeps
    // Qt's order within each group.
    std::stable_sort(windows.begin(), windows.end(), [](QWidget* a, QWidget* b) {
        return !(a->windowFlags() & Qt::WindowStaysOnTopHint) && (b->windowFlags() & Qt::WindowStaysOnTopHint);
    });
    // Positions are made relative to the screen: a window at 2000 on a screen starting at 1920 is
    // drawn at 80.
    for (QWidget* w : windows) painter.drawPixmap(w->geometry().topLeft() - screen->geometry().topLeft(), w->grab());
    return shot;
}

bool SaveScreenPicture(const std::string& path) {
    const QImage shot = detail::ShownWindowsImage();
    return !shot.isNull() && shot.save(QString::fromLocal8Bit(path.c_str()));
}

}  // namespace platform::ui
