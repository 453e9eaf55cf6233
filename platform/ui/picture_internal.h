// The facade's own view of picture handles: what a bitmap or icon handle stands for in Qt.
#pragma once

#include <QIcon>
#include <QImage>

#include "platform/ui/picture.h"

namespace platform::ui::detail {

const QImage* ImageOf(HBITMAP bitmap);
// Adds the icon's sizes to a Qt icon; needs the application object, as pixmaps do.
void AddToIcon(HICON icon, QIcon& to);
// What the primary screen shows of this process: every shown top-level window, in the order it lies
// on top of the others (the later shown higher, those that stay on top highest), over a black
// desktop. Null without a screen.
QImage ShownWindowsImage();

}  // namespace platform::ui::detail
