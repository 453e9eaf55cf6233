// The main window's pages whose content is still to come: each is an empty page with its own
// template id; the window sets its tab caption from the page's language key. Each class is replaced
// by the page itself as it is built.
#pragma once

#include "platform/ui/property_sheet.h"

// An empty page of the main window's size.
class CEmptyPropPage : public CPropertyPage {
public:
    explicit CEmptyPropPage(int templateId);
};

#define KAVIRA_EMPTY_PAGE(name, id) \
    class name : public CEmptyPropPage { \
    public: \
        name() : CEmptyPropPage(id) {} \
    };

KAVIRA_EMPTY_PAGE(CPropPageVm, 239)
KAVIRA_EMPTY_PAGE(CPropPageModulMgr, 231)

#undef KAVIRA_EMPTY_PAGE
