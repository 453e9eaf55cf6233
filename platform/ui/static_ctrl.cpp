/*
 * Shows a bitmap or an icon in a QLabel. The two handles are remembered apart while the label
 * shows whichever was set last, and a null or empty picture clears it.
 */
#include "platform/ui/static_ctrl.h"

#include <QLabel>
#include <QPixmap>

#include <algorithm>

#include "platform/ui/picture_internal.h"
#include "platform/ui/screen.h"

HBITMAP CStatic::SetBitmap(HBITMAP bitmap) {
    HBITMAP previous = m_bitmap;
    // Kept even without a label, so GetBitmap still answers.
    m_bitmap = bitmap;
    auto* label = qobject_cast<QLabel*>(m_widget);
    if (label == nullptr) return previous;
    const QImage* image = platform::ui::detail::ImageOf(bitmap);
    if (image == nullptr) {
        label->clear();
        return previous;
    }
    QPixmap pixmap = QPixmap::fromImage(*image);
    // A 400 x 100 image in a 100 x 50 frame becomes 100 x 25.
    if (pixmap.width() > label->width() || pixmap.height() > label->height())
        pixmap = pixmap.scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    label->setPixmap(pixmap);
    return previous;
}

HICON CStatic::SetIcon(HICON icon) {
    HICON previous = m_icon;
    m_icon = icon;
    auto* label = qobject_cast<QLabel*>(m_widget);
    if (label == nullptr) return previous;
    QIcon qicon;
    platform::ui::detail::AddToIcon(icon, qicon);
    if (qicon.isNull()) {
        label->clear();
        return previous;
    }
    // The smallest of the three keeps the icon square and inside the frame.
    const int side = std::min({GetSystemMetrics(SM_CXICON), label->width(), label->height()});
    label->setPixmap(qicon.pixmap(side, side));
    return previous;
}
