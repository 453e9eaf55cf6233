// A second process for the tests of named events and mutexes:
//   system_sync_helper event-set NAME            open the event and set it; exit 0 when that worked
//   system_sync_helper event-wait NAME MS        wait for the event; the exit code is the wait's state
//   system_sync_helper mutex-die NAME READY      take the mutex, set the event READY, end holding it
//   system_sync_helper mutex-hold NAME READY     take the mutex, set the event READY, hold it until killed
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/system/mutex_ext.h"
#include "common/system/named_event.h"

namespace {

class TextEvent : public CNamedEvent {
public:
    explicit TextEvent(const std::string& name) : CNamedEvent(TRUE) { SetNameText(name); }
    std::string GetName() const override { return GetNameText(); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    const std::string command = argv[1];
    if (command == "event-set") return TextEvent(argv[2]).Set() ? 0 : 1;
    if (command == "event-wait" && argc >= 4)
        return TextEvent(argv[2]).Wait(static_cast<DWORD>(std::atoi(argv[3])));
    if ((command == "mutex-die" || command == "mutex-hold") && argc >= 4) {
        CMutexExt mutex;
        if (!mutex.Create(argv[2]) || !mutex.Lock(5000)) return 2;
        if (!TextEvent(argv[3]).Set()) return 3;
        if (command == "mutex-die") ::_exit(0);  // ends holding the mutex: it is abandoned
        for (;;) ::pause();
    }
    return 100;
}
