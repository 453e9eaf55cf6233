/*
 * Turns the machine check into a resource number and that number into a standard desktop cursor.
 */
#include "devcenter/pictures/link_cursor.h"

#include <cstdint>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/file_access.h"
#include "common/system/edition_data_mgr.h"

// The flag is asked for only when Size fails; the size and error it fills in are not used.
bool IsGeldKarteMachine() {
    std::uint64_t size = 0;
    DWORD error = 0;
    return data_files::Size(CEditionDataMgr::GetEditionData().m_strLogDir + "\\gkapi.log", size, error) ||
           CReaderPortMgr::IsVintaFlagSet();
}

int HyperlinkCursorId() { return IsGeldKarteMachine() ? IDC_CURSOR_HAND_GK : IDC_CURSOR_HAND; }

// Both hand numbers give the same shape here, so the machine check changes the id but not the
// pointer shown.
HCURSOR LoadLinkCursor(int resourceId) {
    return platform::ui::LoadStandardCursor(resourceId == IDC_CURSOR_NO_LINK
                                                ? platform::ui::CursorShape::Arrow
                                                : platform::ui::CursorShape::PointingHand);
}

HCURSOR HyperlinkCursor() { return LoadLinkCursor(HyperlinkCursorId()); }
