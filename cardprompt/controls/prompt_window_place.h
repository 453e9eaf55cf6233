// Where the prompt dialogs stand: the saved position per reader id when the window fits the work
// area there, else centred on the work area, staggered by 20 pixels per reader id so that several
// readers' prompts do not cover each other. Both prompt kinds share one saved position per reader.
#pragma once

class CWnd;

// Centres the window on the primary work area plus (readerId - 1) * 20 pixels; leaves it where it is
// when it would then end beyond the work area's right or bottom edge.
void CenterPromptWindow(CWnd& window, int readerId);
// The saved position when there is one and the window fits there, else CenterPromptWindow.
// `outOfDesktop` is the log line of a position that does not fit.
void PlacePromptWindow(CWnd& window, int readerId, const char* outOfDesktop);
// The window's top left as the reader's saved position.
void SavePromptWindowPosition(const CWnd& window, int readerId);
