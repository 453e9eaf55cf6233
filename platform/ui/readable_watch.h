// A descriptor watched by the UI thread's own event loop: its waits, pumps and modal boxes call a
// function when it becomes readable, so a program waits on its input and its windows at once.
#pragma once

#include <functional>
#include <memory>

namespace platform::ui {

class CReadableWatch {
public:
    // Made, used and destroyed on the UI thread, while `fd` stays open; `ready` runs there when the
    // descriptor has bytes or hung up. Inert without a desktop or for a negative descriptor.
    CReadableWatch(int fd, std::function<void()> ready);
    ~CReadableWatch();
    CReadableWatch(const CReadableWatch&) = delete;
    CReadableWatch& operator=(const CReadableWatch&) = delete;

    // A watch whose function leaves the bytes unread must stop until they can be taken, or the loop
    // would call it again and again.
    void SetEnabled(bool on);
    bool IsActive() const;

private:
    struct Notifier;
    std::unique_ptr<Notifier> m_notifier;
};

}  // namespace platform::ui
