// Records the titles of the top-level windows the program shows while it lives.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>
#include <string>
#include <vector>

namespace testing_support {

class WindowTitlesShown : public QObject {
public:
    WindowTitlesShown() { QCoreApplication::instance()->installEventFilter(this); }
    ~WindowTitlesShown() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(object);
        if (event->type() == QEvent::Show && widget != nullptr && widget->isWindow())
            titles.push_back(widget->windowTitle().toStdString());
        return false;
    }
    std::vector<std::string> titles;
};

}  // namespace testing_support
