// cardsvc: the PC/SC service program. The module does the work; the program hands it the command
// line and the thread manager, and returns its exit code.
#include <string>

#include "cardsvc/serial/calling_home_mgr.h"
#include "cardsvc/ctinfo/ct_info_serial_dispatcher.h"
#include "cardsvc/threads/pcsc_main_thread_palvio.h"
#include "cardsvc/threads/pcsc_main_thread_usb.h"
#include "cardsvc/threads/pcsc_thread_mgr.h"
#include "cardsvc/com/service_objects.h"
#include "cardsvc/prompt/pcsc_reader_ui_mgr.h"
#include "cardsvc/frame/service_module.h"
#include "cardsvc/serial/virtual_ser_port.h"

namespace {
CServiceModule g_module;
}

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    // The USB line's threads; each hands the thread of the next number to the manager.
    CPcScThreadMgr* manager = nullptr;
    const CPcScMainThreadUsb::AddReaderFn addReader = [&manager](std::unique_ptr<CPcScMainThread> thread) {
        return manager->AddReader(std::move(thread));
    };
    ReaderThreadFactory factory;
    factory.usb = [addReader](int number) { return std::make_unique<CPcScMainThreadUsb>(number, addReader); };
    factory.box = [](int number) { return std::make_unique<CPcScMainThreadPalvio>(number); };
    factory.boxSecond = [](CPcScReaderContext& firstSlot) {
        return std::make_unique<CPcScMainThreadPalvio>(firstSlot);
    };
    CPcScThreadMgr threads{factory};
    manager = &threads;
    g_module.SetThreadControl(&threads);
    SetServiceThreadMgr(&threads);
    // The control requests' hold on the serial channel and the calling-home trigger; the channel
    // runs its requests through the same executor as the COM clients'.
    static CtInfoSerialDispatcher serialDispatcher(ServiceCtInfoMgr());
    TheVirtualSerPort().SetDispatcher(&serialDispatcher);
    CCtInfoMgr::Hooks hooks;
    // The PIN test of the personal settings: the prompt program on the console user's desktop, bound
    // to no reader; it runs on its own, without a pipe. Why it showed nothing goes back to the caller.
    hooks.showPinTestDialog = [](CDebugOutput* debug) {
        CPcScReaderUiMgr manager(debug);
        manager.ShowPinTestDialog(debug);
        return CCtInfoMgr::PromptNotShown{manager.GetNotShownKind(), manager.GetNotShownReason()};
    };
    hooks.setCallingHomeInterval = [](DWORD seconds) { TheCallingHomeMgr().SetRestartInterval(seconds); };
    hooks.startVirtualSerialPort = [](DWORD delayMs) { TheVirtualSerPort().Start(delayMs); };
    hooks.stopVirtualSerialPort = [] { TheVirtualSerPort().Stop(); };
    hooks.isVirtualSerialPortOpen = [] { return TheVirtualSerPort().IsPortOpen(); };
    ServiceCtInfoMgr().SetHooks(std::move(hooks));
    const auto stopRemote = [] {
        TheVirtualSerPort().Stop();
        TheCallingHomeMgr().Stop();
    };
    g_module.SetRemoteStarts([](CDebugOutput* debug) { return TheVirtualSerPort().Start(1, debug, 1000); },
                             [](CDebugOutput* debug) { TheCallingHomeMgr().Init(debug); }, stopRemote);
    const int exitCode = g_module.WinMain(commandLine);
    // The module ends them before the stop is reported; a start-up that ended early may not have:
    // their threads end before the process's static objects go.
    stopRemote();
    SetServiceThreadMgr(nullptr);
    return exitCode;
}
