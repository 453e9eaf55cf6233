/*
 * Drives a QProgressBar, which itself holds range and position; only the step is kept in the
 * control. Position changes end in a clamp to the range, because QProgressBar ignores a value
 * outside it.
 */
#include "platform/ui/progress_ctrl.h"

#include <QProgressBar>
#include <algorithm>

namespace {

// Null when the widget is gone or is no progress bar; the callers then do nothing or give 0.
QProgressBar* Bar(const QPointer<QWidget>& widget) { return qobject_cast<QProgressBar*>(widget.data()); }

}  // namespace

QWidget* CProgressCtrl::CreateWidget(QWidget* parent, bool vertical) {
    auto* bar = new QProgressBar(parent);
    bar->setOrientation(vertical ? Qt::Vertical : Qt::Horizontal);
    bar->setTextVisible(false);
    bar->setRange(0, 100);
    bar->setValue(0);
    return bar;
}

void CProgressCtrl::SetRange32(int lower, int upper) {
    if (QProgressBar* bar = Bar(m_widget)) {
        // Read first, since setRange resets a value the new range excludes: 80 under a new range
        // of 0 to 50 becomes 50.
        const int position = bar->value();
        bar->setRange(lower, std::max(lower, upper));
        bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
    }
}

void CProgressCtrl::GetRange(int& lower, int& upper) const {
    QProgressBar* bar = Bar(m_widget);
    lower = bar ? bar->minimum() : 0;
    upper = bar ? bar->maximum() : 0;
}

int CProgressCtrl::SetPos(int position) {
    QProgressBar* bar = Bar(m_widget);
    if (!bar) return 0;
    const int before = bar->value();
    bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
    return before;
}

int CProgressCtrl::GetPos() const {
    QProgressBar* bar = Bar(m_widget);
    return bar ? bar->value() : 0;
}

int CProgressCtrl::OffsetPos(int delta) { return SetPos(GetPos() + delta); }

int CProgressCtrl::SetStep(int step) {
    const int before = m_step;
    m_step = step;
    return before;
}

int CProgressCtrl::StepIt() {
    QProgressBar* bar = Bar(m_widget);
    if (!bar) return 0;
    int next = bar->value() + m_step;
    // Past the end the bar starts over from the beginning with what went beyond.
    const int width = std::max(1, bar->maximum() - bar->minimum());
    // With 0 to 100, position 95 and step 10, 105 becomes 5.
    if (next > bar->maximum()) next = bar->minimum() + (next - bar->maximum()) % width;
    // A negative step that passes the beginning goes to the maximum, without carrying the
    // remainder.
    if (next < bar->minimum()) next = bar->maximum();
    return SetPos(next);
}
