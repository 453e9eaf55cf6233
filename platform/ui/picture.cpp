/*
 * Turns XPM text into QImage objects and hands out their addresses as opaque handles. Both loaders
 * look a picture up by the address of its text, under one lock, and parse it when no entry holds
 * it yet; ImageOf and AddToIcon cast a handle back. Entries are neither replaced nor erased once
 * filled, which keeps the handles valid as the maps grow.
 */
#include "platform/ui/picture.h"

#include <QPixmap>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ui/picture_internal.h"

namespace {

struct IconImages {
    std::vector<QImage> sizes;
};

// Pictures by the address of their XPM text (an icon by its first size's); kept for the process.
std::mutex& PicturesLock() {
    static std::mutex lock;
    return lock;
}
std::map<const char* const*, std::unique_ptr<QImage>>& Bitmaps() {
    static std::map<const char* const*, std::unique_ptr<QImage>> bitmaps;
    return bitmaps;
}
std::map<const char* const*, std::unique_ptr<IconImages>>& Icons() {
    static std::map<const char* const*, std::unique_ptr<IconImages>> icons;
    return icons;
}

}  // namespace

namespace platform::ui {

HBITMAP LoadXpmBitmap(const char* const* xpm) {
    if (xpm == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(PicturesLock());
    auto& slot = Bitmaps()[xpm];
    // A text that failed to parse leaves an empty slot, so the next call tries it again.
    if (!slot) {
        QImage image(xpm);
        if (image.isNull()) return nullptr;
        slot = std::make_unique<QImage>(std::move(image));
    }
    return reinterpret_cast<HBITMAP>(slot.get());
}

HICON LoadXpmIcon(std::initializer_list<const char* const*> sizes) {
    if (sizes.size() == 0 || *sizes.begin() == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(PicturesLock());
    auto& slot = Icons()[*sizes.begin()];
    if (!slot) {
        // Built aside and stored only when complete: one unreadable size gives null and leaves no
        // partial icon behind.
        auto images = std::make_unique<IconImages>();
        for (const char* const* xpm : sizes) {
            QImage image(xpm);
            if (image.isNull()) return nullptr;
            images->sizes.push_back(std::move(image));
        }
        slot = std::move(images);
    }
    return reinterpret_cast<HICON>(slot.get());
}

}  // namespace platform::ui

namespace platform::ui::detail {

const QImage* ImageOf(HBITMAP bitmap) { return reinterpret_cast<const QImage*>(bitmap); }

void AddToIcon(HICON icon, QIcon& to) {
    if (icon == nullptr) return;
    for (const QImage& image : reinterpret_cast<const IconImages*>(icon)->sizes)
        to.addPixmap(QPixmap::fromImage(image));
}

}  // namespace platform::ui::detail
