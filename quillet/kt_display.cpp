#include "quillet/kt_display.h"

#include <mutex>

namespace {

std::mutex gFactoryMutex;
KtDisplayFactory gFactory;

}  // namespace

void SetKtDisplayFactory(KtDisplayFactory factory) {
    std::lock_guard lock(gFactoryMutex);
    gFactory = std::move(factory);
}

std::unique_ptr<C_KTDisplay> MakeKtDisplay() {
    KtDisplayFactory factory;
    {
        std::lock_guard lock(gFactoryMutex);
        factory = gFactory;
    }
    // The on-screen display is not built yet: without a factory the terminal has no display, and asks
    // nothing on the screen (a signature then needs the PIN every time, other confirmations end as
    // cancelled).
    return factory ? factory() : nullptr;
}
