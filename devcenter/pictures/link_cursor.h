// The pointer over the device manager's links: the GeldKarte edition's hand (resource 162) where the
// GeldKarte log exists or the product's "vintaFlag" is set, else the suite's hand (165). Links that
// must not be clicked use 164, the arrow; the biometrics links 166. The hands are drawn as the
// desktop's pointing hand.
#pragma once

#include "platform/ui/cursor.h"

inline constexpr int IDC_CURSOR_HAND_GK = 162;
inline constexpr int IDC_CURSOR_NO_LINK = 164;
inline constexpr int IDC_CURSOR_HAND = 165;
inline constexpr int IDC_CURSOR_HAND_BIO = 166;

// Whether this is a GeldKarte machine: the GeldKarte log in the log folder or the product's "vintaFlag".
bool IsGeldKarteMachine();

int HyperlinkCursorId();

// The cursor resource as the pointer it shows: 164 the arrow, the hands (and any other) the hand.
HCURSOR LoadLinkCursor(int resourceId);
// The hyperlink cursor of every link label the user may click.
HCURSOR HyperlinkCursor();
