/*
 * Gives placeholder pages the main window's size and no controls.
 */
#include "devcenter/pages/placeholder_pages.h"

#include "devcenter/shell/main_window_size.h"

CEmptyPropPage::CEmptyPropPage(int templateId) : CPropertyPage({templateId, "", kPageCx, kPageCy, {}}) {}
