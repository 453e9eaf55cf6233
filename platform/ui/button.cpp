#include "platform/ui/button.h"

#include <QAbstractButton>
#include <QButtonGroup>

UINT CButton::GetCheck() const {
    auto* button = qobject_cast<QAbstractButton*>(m_widget);
    return button && button->isCheckable() && button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

void CButton::SetCheck(UINT check) {
    auto* button = qobject_cast<QAbstractButton*>(m_widget);
    if (!button || !button->isCheckable()) return;
    // An exclusive group refuses to clear its checked button; clearing one is allowed on Windows.
    QButtonGroup* group = button->group();
    const bool exclusive = group && group->exclusive();
    if (exclusive && check == BST_UNCHECKED) group->setExclusive(false);
    button->setChecked(check != BST_UNCHECKED);
    if (exclusive && check == BST_UNCHECKED) group->setExclusive(true);
}
