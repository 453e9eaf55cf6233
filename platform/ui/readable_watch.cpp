// The watched descriptor as a socket notifier of the toolkit's event loop; the loop polls it with
// its windows' input, so bytes that come end a wait for messages at once.
#include "platform/ui/readable_watch.h"

#include <QCoreApplication>
#include <QSocketNotifier>

namespace platform::ui {

struct CReadableWatch::Notifier {
    QSocketNotifier notifier;
    std::function<void()> ready;
    Notifier(int fd, std::function<void()> function) : notifier(fd, QSocketNotifier::Read), ready(std::move(function)) {}
};

CReadableWatch::CReadableWatch(int fd, std::function<void()> ready) {
    if (fd < 0 || QCoreApplication::instance() == nullptr || !ready) return;
    m_notifier = std::make_unique<Notifier>(fd, std::move(ready));
    Notifier* self = m_notifier.get();
    QObject::connect(&self->notifier, &QSocketNotifier::activated, [self] { self->ready(); });
}

CReadableWatch::~CReadableWatch() = default;

void CReadableWatch::SetEnabled(bool on) {
    if (m_notifier && m_notifier->notifier.isEnabled() != on) m_notifier->notifier.setEnabled(on);
}

bool CReadableWatch::IsActive() const { return m_notifier && m_notifier->notifier.isEnabled(); }

}  // namespace platform::ui
