/*
 * Gives a QComboBox the Windows-style calls of a drop-down list. Each method casts the held widget
 * again and checks the index it is given, so a missing combo or a bad index yields CB_ERR, zero or
 * an empty text. An entry's number travels as a qulonglong in its item data, written by AddString
 * and SetItemData and read back by GetItemData.
 */
#include "platform/ui/combo_box.h"

#include <QComboBox>

#include "platform/ui/qt_text.h"

using platform::ui::FromQt;
using platform::ui::ToQt;

namespace {

QComboBox* ComboOf(QWidget* widget) { return qobject_cast<QComboBox*>(widget); }

}  // namespace

// Qt selects the first entry added to an empty combo by itself, so a selection of -1 noted before
// the insertion is put back after it.
int CComboBox::AddString(const std::string& text) {
    QComboBox* combo = ComboOf(m_widget);
    if (combo == nullptr) return CB_ERR;
    // A list that had no selection keeps none: the first entry is not chosen by itself.
    const int selected = combo->currentIndex();
    combo->addItem(ToQt(text), QVariant::fromValue<qulonglong>(0));
    if (selected < 0) combo->setCurrentIndex(-1);
    return combo->count() - 1;
}

int CComboBox::GetCount() const {
    QComboBox* combo = ComboOf(m_widget);
    return combo != nullptr ? combo->count() : 0;
}

int CComboBox::SetItemData(int index, DWORD_PTR data) {
    QComboBox* combo = ComboOf(m_widget);
    if (combo == nullptr || index < 0 || index >= combo->count()) return CB_ERR;
    combo->setItemData(index, QVariant::fromValue<qulonglong>(data));
    return 0;
}

DWORD_PTR CComboBox::GetItemData(int index) const {
    QComboBox* combo = ComboOf(m_widget);
    if (combo == nullptr || index < 0 || index >= combo->count()) return static_cast<DWORD_PTR>(CB_ERR);
    return static_cast<DWORD_PTR>(combo->itemData(index).toULongLong());
}

int CComboBox::SetCurSel(int index) {
    QComboBox* combo = ComboOf(m_widget);
    if (combo == nullptr || index < -1 || index >= combo->count()) return CB_ERR;
    combo->setCurrentIndex(index);
    // Clearing with -1 succeeds but also returns CB_ERR, so the result cannot tell it from a
    // refused index.
    return index < 0 ? CB_ERR : index;
}

int CComboBox::GetCurSel() const {
    QComboBox* combo = ComboOf(m_widget);
    if (combo == nullptr || combo->currentIndex() < 0) return CB_ERR;
    return combo->currentIndex();
}

std::string CComboBox::GetLBText(int index) const {
    QComboBox* combo = ComboOf(m_widget);
    if (combo == nullptr || index < 0 || index >= combo->count()) return {};
    return FromQt(combo->itemText(index));
}

void CComboBox::ResetContent() {
    if (QComboBox* combo = ComboOf(m_widget)) combo->clear();
}
