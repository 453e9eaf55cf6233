/*
 * Carries the track bar's calls over to a QSlider held in m_widget. The slider is looked up anew
 * through Slider on each call; without one, setters do nothing and getters give 0. CreateWidget
 * ties valueChanged to the caller's function, and SetRange and SetPos block that signal while they
 * work.
 */
#include "platform/ui/slider_ctrl.h"

#include <QSlider>
#include <QSignalBlocker>
#include <algorithm>

namespace {

// Null both when the widget is gone and when it is of another kind.
QSlider* Slider(const QPointer<QWidget>& widget) { return qobject_cast<QSlider*>(widget.data()); }

}  // namespace

// `moved` must hold a function: calling an empty one throws.
QWidget* CSliderCtrl::CreateWidget(QWidget* parent, bool vertical, std::function<void(int)> moved) {
    auto* slider = new QSlider(vertical ? Qt::Vertical : Qt::Horizontal, parent);
    slider->setRange(0, 100);
    slider->setTickPosition(vertical ? QSlider::TicksRight : QSlider::TicksBelow);
    slider->setTickInterval(1);
    // Programmatic changes block the signal (SetPos), so what arrives here is the user's.
    QObject::connect(slider, &QSlider::valueChanged, [moved = std::move(moved)](int value) { moved(value); });
    return slider;
}

void CSliderCtrl::SetRange(int minimum, int maximum, BOOL /*redraw*/) {
    if (QSlider* slider = Slider(m_widget)) {
        // A new range pulls the value inside it, which would signal a move: 80 becomes 50 when the
        // range shrinks to 0..50.
        const QSignalBlocker quiet(slider);
        // A maximum below the minimum gives a range of one value: (10, 5) becomes 10..10.
        slider->setRange(minimum, std::max(minimum, maximum));
    }
}

int CSliderCtrl::GetRangeMin() const { return Slider(m_widget) ? Slider(m_widget)->minimum() : 0; }

int CSliderCtrl::GetRangeMax() const { return Slider(m_widget) ? Slider(m_widget)->maximum() : 0; }

void CSliderCtrl::SetPos(int position) {
    if (QSlider* slider = Slider(m_widget)) {
        const QSignalBlocker quiet(slider);
        // QSlider keeps the value within its range.
        slider->setValue(position);
    }
}

int CSliderCtrl::GetPos() const { return Slider(m_widget) ? Slider(m_widget)->value() : 0; }

void CSliderCtrl::SetTicFreq(int frequency) {
    if (QSlider* slider = Slider(m_widget)) slider->setTickInterval(frequency);
}

int CSliderCtrl::SetPageSize(int size) {
    QSlider* slider = Slider(m_widget);
    if (!slider) return 0;
    const int before = slider->pageStep();
    slider->setPageStep(size);
    return before;
}

int CSliderCtrl::SetLineSize(int size) {
    QSlider* slider = Slider(m_widget);
    if (!slider) return 0;
    const int before = slider->singleStep();
    slider->setSingleStep(size);
    return before;
}
