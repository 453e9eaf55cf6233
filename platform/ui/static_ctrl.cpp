#include "platform/ui/static_ctrl.h"

#include <QLabel>
#include <QPixmap>

#include "platform/ui/picture_internal.h"

HBITMAP CStatic::SetBitmap(HBITMAP bitmap) {
    HBITMAP previous = m_bitmap;
    m_bitmap = bitmap;
    auto* label = qobject_cast<QLabel*>(m_widget);
    if (label == nullptr) return previous;
    const QImage* image = platform::ui::detail::ImageOf(bitmap);
    if (image == nullptr) {
        label->clear();
        return previous;
    }
    QPixmap pixmap = QPixmap::fromImage(*image);
    if (pixmap.width() > label->width() || pixmap.height() > label->height())
        pixmap = pixmap.scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    label->setPixmap(pixmap);
    return previous;
}
