// The facade's own view of picture handles: what a bitmap or icon handle stands for in Qt.
#pragma once

#include <QIcon>
#include <QImage>

#include "platform/ui/picture.h"

namespace platform::ui::detail {

const QImage* ImageOf(HBITMAP bitmap);
// Adds the icon's sizes to a Qt icon; needs the application object, as pixmaps do.
void AddToIcon(HICON icon, QIcon& to);

}  // namespace platform::ui::detail
