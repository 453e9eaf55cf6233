// The on-screen display's helper program for the end of a process: a display the process still holds
// when it ends, as the library's objects hold theirs in static storage, on the offscreen desktop.
// "first": the first thread makes the display, a question's own time-out ends its wait, then that
// thread ends the process. "first-ends-elsewhere": the first thread waits on a question while another
// thread ends the process. "other": as "first" from a thread other than the first, while the first
// ends the process. Exit 7 when all went as meant, else 3 (the wait's result was not the time-out).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "quillet/display/virtual_display.h"

namespace {

// Made before the toolkit and destroyed at the end of the process, after the toolkit's own globals.
std::unique_ptr<CVDsp> gDisplay;

void Ask(unsigned timeoutMs) {
    gDisplay->SetText("Signatur erzeugen?->Ok");
    gDisplay->SetOkText("Ok");
    gDisplay->EnableCancel();
    gDisplay->StartTimer(timeoutMs);
}

bool TimedOut() {
    gDisplay = CVDsp::Start();
    if (!gDisplay) return false;
    Ask(300);
    return gDisplay->WaitForResult() == C_KTDisplay::kTimer;
}

}  // namespace

// Qt's font lookup keeps fontconfig's caches until the process ends, and Qt 5's offscreen desktop
// never removes the screen it added (with what hangs on it); the sanitized build's leak check is not
// to count them.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libqoffscreen.so\n";
}

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode == "first") std::exit(TimedOut() ? 7 : 3);
    if (mode == "other") {
        bool timedOut = false;
        std::thread([&] { timedOut = TimedOut(); }).join();
        std::exit(timedOut ? 7 : 3);
    }
    if (mode == "first-ends-elsewhere") {
        gDisplay = CVDsp::Start();
        if (!gDisplay) return 3;
        Ask(60000);
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::exit(7);
        }).detach();
        // The end of the process ends the wait; this thread stays until the process is gone.
        gDisplay->WaitForResult();
        for (;;) ::pause();
    }
    return 99;
}
