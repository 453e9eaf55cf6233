#include "quillet/display/kt_display.h"

#include <mutex>

#include "quillet/display/virtual_display.h"

namespace {

std::mutex gFactoryMutex;
KtDisplayFactory gFactory;

}  // namespace

KtDisplayFactory SetKtDisplayFactory(KtDisplayFactory factory) {
    std::lock_guard lock(gFactoryMutex);
    std::swap(gFactory, factory);
    return factory;
}

std::unique_ptr<C_KTDisplay> MakeKtDisplay() {
    KtDisplayFactory factory;
    {
        std::lock_guard lock(gFactoryMutex);
        factory = gFactory;
    }
    // Without a desktop there is no on-screen display: the terminal then asks nothing on the screen
    // (a signature needs the PIN every time, other confirmations end as cancelled).
    if (factory) return factory();
    return CVDsp::Start();
}
