/*
 * Picks compiled-in XPM data by resource number and has the platform loader turn it into a bitmap
 * or icon handle. The two lookups work alike but share no state, and neither keeps the handle, so
 * repeated calls go to the loader again. An unknown number and a failed load meet in the same null
 * check at the end, so the caller has one failure to handle. The XPM files are included inside the
 * unnamed namespace, which keeps their arrays private to this source file.
 */
#include "cardprompt/pictures/prompt_pictures.h"

#include <string>

#include "cardprompt/controls/prompt_log.h"

namespace {

#include "cardprompt/pictures/background_142.xpm"
#include "cardprompt/pictures/font_132.xpm"
#include "cardprompt/pictures/header_144.xpm"
#include "cardprompt/pictures/icon_131_16.xpm"
#include "cardprompt/pictures/icon_131_32.xpm"
#include "cardprompt/pictures/icon_133_16.xpm"
#include "cardprompt/pictures/icon_133_32.xpm"
#include "cardprompt/pictures/icon_135_16.xpm"
#include "cardprompt/pictures/icon_135_32.xpm"
#include "cardprompt/pictures/icon_136_16.xpm"
#include "cardprompt/pictures/icon_136_32.xpm"
#include "cardprompt/pictures/icon_139_16.xpm"
#include "cardprompt/pictures/icon_139_32.xpm"
#include "cardprompt/pictures/key_mark_143.xpm"
#include "cardprompt/pictures/logo_kb_145.xpm"
#include "cardprompt/pictures/logo_pinpad_141.xpm"
#include "cardprompt/pictures/logo_tpx_stack_146.xpm"
#include "cardprompt/pictures/notice_154.xpm"

}  // namespace

// Bitmap and icon numbers are interleaved but looked up apart: 133 is an icon, so here it falls to
// the default case, leaves xpm null and logs "bitmap <133>".
HBITMAP LoadPromptBitmap(int id) {
    const char* const* xpm = nullptr;
    switch (id) {
        case IDB_MATRIX_FONT:
            xpm = font_132_xpm;
            break;
        case IDB_LOGO_PINPAD:
            xpm = logo_pinpad_141_xpm;
            break;
        case IDB_DIALOG_BACKGROUND:
            xpm = background_142_xpm;
            break;
        case IDB_KEY_MARK:
            xpm = key_mark_143_xpm;
            break;
        case IDB_HEADER_BACKGROUND:
            xpm = header_144_xpm;
            break;
        case IDB_LOGO_KB:
            xpm = logo_kb_145_xpm;
            break;
        case IDB_LOGO_TPX_STACK:
            xpm = logo_tpx_stack_146_xpm;
            break;
        case IDB_NOTICE_PICTURE:
            xpm = notice_154_xpm;
            break;
        default:
            break;
    }
    // The loader is called only when a case supplied data; an unknown number goes straight to the
    // log line.
    HBITMAP bitmap = xpm ? platform::ui::LoadXpmBitmap(xpm) : nullptr;
    if (bitmap == nullptr) PromptLogLine("## ERROR: bitmap <" + std::to_string(id) + "> cannot be loaded");
    return bitmap;
}

HICON LoadPromptIcon(int id) {
    HICON icon = nullptr;
    switch (id) {
        case IDI_PROMPT_PLACEHOLDER:
            // An icon passes its two XPM arrays in one call, so a new icon needs both files
            // included above as well as a case.
            icon = platform::ui::LoadXpmIcon({icon_131_16_xpm, icon_131_32_xpm});
            break;
        case IDI_PROMPT_HEADER:
            icon = platform::ui::LoadXpmIcon({icon_133_16_xpm, icon_133_32_xpm});
            break;
        case IDI_READER_DISPLAY_ON:
            icon = platform::ui::LoadXpmIcon({icon_135_16_xpm, icon_135_32_xpm});
            break;
        case IDI_READER_DISPLAY_OFF:
            icon = platform::ui::LoadXpmIcon({icon_136_16_xpm, icon_136_32_xpm});
            break;
        case IDI_KEY_WARNING:
            icon = platform::ui::LoadXpmIcon({icon_139_16_xpm, icon_139_32_xpm});
            break;
        default:
            break;
    }
    if (icon == nullptr) PromptLogLine("## ERROR: icon <" + std::to_string(id) + "> cannot be loaded");
    return icon;
}
