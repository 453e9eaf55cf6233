// The PIN prompt with the imitated reader display: the start words' TLV data, the keys, the count-down
// and what the display, the header and the key marks show in each input mode.
#include "cardprompt/dialogs/pv_dlg.h"

#include "cardprompt/controls/prompt_log.h"
#include "cardprompt/controls/prompt_window_place.h"
#include "cardprompt/dialogs/prompt_text_format.h"
#include "cardprompt/pictures/prompt_pictures.h"
#include "cardprompt/pipe/prompt_dispatch.h"
#include "cardprompt/pipe/prompt_words.h"
#include "common/data/tlv_item.h"
#include "common/data/tlv_list.h"
#include "common/system/registry_values.h"

namespace {

constexpr char kProductKey[] = "Software\\VARNOX\\Kavira Base Components";
// OnTimer tells the two timers apart by these ids. Setting a timer again under the same id
// restarts it instead of adding a second one.
constexpr UINT_PTR kCountdownTimer = 1;
constexpr UINT_PTR kTestTimer = 3;
constexpr DWORD kWordHiddenDigit = 0x10100000;
constexpr DWORD kWordOk = 0x10100002;
constexpr DWORD kWordClear = 0x10100003;
// Each typed digit and the clear key set the seconds left to this value, whatever the start word's
// timeout was.
constexpr int kKeyDigitSeconds = 5;
constexpr size_t kPromptTextShown = 79;

// Both controls are placeholders that DoDataExchange binds to m_display and m_picture by the same
// ids.
DialogTemplate PvTemplate() {
    return {IDD_PV_DLG,
            "",
            343,
            65,
            {{ControlKind::Painted, IDC_PV_DISPLAY, "", 64, 7, 268, 50},
             {ControlKind::Painted, IDC_PV_READER_PICTURE, "", 5, 6, 50, 51}},
            kDlgNoSystemMenu | kDlgSetForeground | kDlgTopMost | kDlgToolWindow};
}

DWORD MachineDword(const char* name, DWORD fallback) {
    return registry_values::GetDword(registry_values::Root::Machine, kProductKey, name, fallback);
}

// The defaults are what holds when a tag is absent: an unknown reader type, 15 seconds, no length
// limits and an old PIN to ask for. The len fields serve only the log lines of the start handlers.
struct StartData {
    bool found41 = false;
    int readerType = CPvDlg::kUnknownReaderType;
    std::string prompt;
    int fixedLength = 0;
    bool noOldPin = false;
    bool hasMinMax = false;
    BYTE minLength = 0, maxLength = 0;
    int timeout = 15;
    DWORD len50 = 0, len51 = 0, len52 = 0, len80 = 0;
};

StartData ParseStart(const std::vector<BYTE>& extra) {
    StartData data;
    CTlvList list;
    list.SetData(extra.data(), static_cast<DWORD>(extra.size()));
    CTlvItem item;
    // A tag 0x41 of any length but 4 counts as absent, so the type stays 51 and TakeReader logs an
    // error.
    if (list.Find(0x41, item) && item.GetLength() == 4) {
        data.found41 = true;
        data.readerType = static_cast<int>(item.GetDword());
    }
    if (list.Find(0x50, item)) {
        data.len50 = item.GetLength();
        data.prompt = item.GetText();
    }
    if (list.Find(0x51, item)) {
        data.len51 = item.GetLength();
        // Only a two-byte tag gives limits, minimum first. Any other length is still logged but
        // leaves hasMinMax false.
        if (item.GetLength() == 2) {
            data.hasMinMax = true;
            data.minLength = item.GetAt(0);
            data.maxLength = item.GetAt(1);
        }
    }
    if (list.Find(0x52, item) && item.GetLength() >= 1) {
        data.len52 = item.GetLength();
        // The fixed length is the high half of the first byte: 0x60 gives 6, and 0x0F gives 0,
        // which RefreshDisplay takes as no fixed length.
        data.fixedLength = item.GetAt(0) >> 4;
        // Equal second and third bytes mean that the PIN change starts at the new PIN. The length
        // test comes first, so the third byte is read only when it exists.
        data.noOldPin = item.GetLength() >= 3 && item.GetAt(1) == item.GetAt(2);
    }
    if (list.Find(0x80, item)) {
        data.len80 = item.GetLength();
        // A one-byte tag is the timeout in seconds, a tag of another length gives 255, and a
        // missing tag keeps the 15 from above.
        data.timeout = item.GetLength() == 1 ? item.GetAt(0) : 255;
    }
    return data;
}

// A prompt text longer than the header holds is cut to 77 characters and "...".
std::string ShownPrompt(const std::string& text) {
    return text.size() > kPromptTextShown ? text.substr(0, kPromptTextShown - 2) + "..." : text;
}

// The message carries a pointer to the sender's vector, which must stay alive until the handler
// returns; the handlers do not keep it. A zero lParam yields a static empty vector, so the
// returned reference is valid and parsing falls back to the defaults.
const std::vector<BYTE>& ExtraOf(LPARAM lParam) {
    static const std::vector<BYTE> none;
    return lParam != 0 ? *reinterpret_cast<const std::vector<BYTE>*>(lParam) : none;
}

}  // namespace

CPvDlg::CPvDlg(PromptDialogContext context) : CDialogMs(PvTemplate()), m_context(std::move(context)) {}

void CPvDlg::Log(const std::string& line) const { PromptLogLine(line); }

void CPvDlg::DoDataExchange() {
    CDialogMs::DoDataExchange();
    m_display.SubclassDlgItem(IDC_PV_DISPLAY, this);
    m_picture.SubclassDlgItem(IDC_PV_READER_PICTURE, this);
}

BOOL CPvDlg::OnInitDialog() {
    CDialogMs::OnInitDialog();
    const COLORREF background = MachineDword("DisplayBk", 0);
    // The colour is a COLORREF, with red in the lowest byte: 0x0218E0 is red 224, green 24, blue
    // 2.
    const COLORREF on = MachineDword("DisplayOn", 0x0218E0);
    const COLORREF off = MachineDword("DisplayOff", 0);
    // Until a PV or MV word names a keyboard reader, PreTranslateMessage answers key presses with
    // the warning.
    m_bKeyboardReader = false;
    PlacePromptWindow(*this, m_context.readerId, "Don't move window (out of desktop)");

    // The five lines match the five entries of m_lines, which RefreshDisplay joins into one text.
    m_display.SetNumberOfLines(5);
    m_display.SetXCharsPerLine(32);
    m_display.SetCharSize(10, 14);
    m_display.SetGaps(1, 1);
    m_display.SetFontBitmap(LoadPromptBitmap(IDB_MATRIX_FONT));
    m_display.SetColours(background, on, off);
    const CSize size = m_display.SizeFor(36);
    m_display.SetWindowPos(nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
    m_display.ShowWindow(SW_SHOW);
    m_display.SetText("..");

    // The picture is smaller than its control: the rest shows the dialog's background.
    m_picture.SetTransparentBackground(true);
    // The layers must exist before ShowLogo or RefreshDisplay runs, since both look them up by id
    // and pass over those they do not find.
    CreateLayers();
    SetHeaderIcon(LoadPromptIcon(IDI_PROMPT_HEADER));
    SetBackgroundBitmap(IDB_DIALOG_BACKGROUND);

    // Only a mode preset through SetMode can be 6 here. OnStart sets 5 seconds, so the 10 must be
    // assigned after it, and the input mode is set here because OnStart leaves it alone. The modal
    // test then ends on the tenth tick of its timer.
    if (m_nMode == 6) {
        OnStart(6);
        m_nInputMode = eInputModeDimTest;
        m_nSecondsLeft = 10;
        ShowLogo(0);
        SetTimer(kTestTimer, 1000);
        RefreshDisplay();
    }
    return TRUE;
}

// Layer ids tie this method to the rest: 0 to 2 are the logos that ShowLogo switches between, and
// the marks from kKeyMarkFirst on are shown by RefreshDisplay according to the key count.
void CPvDlg::CreateLayers() {
    struct Logo {
        int id;
        const char* name;
        int bitmap;
    };
    for (const Logo logo : {Logo{0, "LOGO_PINPAD", IDB_LOGO_PINPAD}, Logo{1, "LOGO_KB", IDB_LOGO_KB},
                            Logo{2, "LOGO_TPX_STACK", IDB_LOGO_TPX_STACK}}) {
        CLayerInfo layer(logo.id, logo.name);
        layer.m_hBitmap = LoadPromptBitmap(logo.bitmap);
        layer.m_nSampleX = layer.m_nSampleY = 1;
        // The region is built from the layer, so the bitmap and the sample point have to be set
        // first.
        layer.m_bHasRegion = CLayeredBitmapCtrl::BuildRegion(layer);
        m_picture.AddLayer(layer);
    }
    for (int id = kKeyMarkFirst; id <= 12; ++id) {
        CLayerInfo layer(id, "1 Key");
        layer.m_hBitmap = LoadPromptBitmap(IDB_KEY_MARK);
        // The marks stand in a row 5 apart: id 3 at x 17, id 4 at 22, id 9 at 47.
        layer.m_nX = 17 + 5 * (id - kKeyMarkFirst);
        layer.m_nY = 20;
        layer.m_bTransparent = true;
        layer.m_nSampleX = layer.m_nSampleY = 0;
        layer.m_bHasRegion = CLayeredBitmapCtrl::BuildRegion(layer);
        // The region is shifted by the mark's own position so that both stay together. The logos
        // set no position and need no shift.
        layer.m_rgn.Offset(layer.m_nX, layer.m_nY);
        m_picture.AddLayer(layer);
    }
    m_picture.SortLayers();
    m_picture.Render();
}

// At most one logo is visible at a time: 0 for the PIN pad, 1 for the keyboard reader, 2 for the
// batch signature. The key marks are left as they are.
void CPvDlg::ShowLogo(int visibleLayer) {
    for (int id = 0; id <= 2; ++id)
        if (CLayerInfo* layer = m_picture.FindLayer(id)) layer->m_bVisible = id == visibleLayer;
    m_picture.Refresh();
}

// The application's words arrive here as window messages. For the PV2 and MV2 messages wParam is
// the word and lParam the address of its TLV bytes; for the stack PIN they are a function and a
// plain number.
LRESULT CPvDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_MODE_START: OnStart(static_cast<int>(wParam)); return 0;
    case WM_MODE_KEY: OnKey(static_cast<DWORD>(wParam)); return 0;
    case WM_MODE_STACK_PIN: OnStackPin(static_cast<int>(wParam), static_cast<int>(lParam)); return 0;
    case WM_MODE_PV2: OnPv2(static_cast<DWORD>(wParam), ExtraOf(lParam)); return 0;
    case WM_MODE_MV2: OnMv2(static_cast<DWORD>(wParam), ExtraOf(lParam)); return 0;
    case WM_MODE_SAVE_WIN_POS:
        Log("OnCmd (WM_MODE_SAVE_WIN_POS)");
        SaveWindowPos();
        return 0;
    default: return CDialogMs::WindowProc(message, wParam, lParam);
    }
}

void CPvDlg::OnClose() {
    // The position is saved before the base class closes the window, while it can still be read.
    SaveWindowPos();
    CDialogMs::OnClose();
}

void CPvDlg::CenterWindow() { CenterPromptWindow(*this, m_context.readerId); }

void CPvDlg::SaveWindowPos() { SavePromptWindowPosition(*this, m_context.readerId); }

// The mode chooses only the title and, for 6, starts the test timer. What the display asks for
// depends on m_nInputMode, which the stack PIN, PV2 and MV2 words set.
void CPvDlg::OnStart(int mode) {
    m_nMode = mode;
    std::string title;
    switch (mode) {
    case 0: title = PromptText("DLG_STACK_PIN_WND_TEXT", {m_context.readerName}); break;
    case 1: title = PromptText("DLG_CLASS2_PIN_PV_WND_TITLE", {m_context.readerName}); break;
    case 3: title = PromptText("DLG_CLASS2_PIN_MV_WND_TITLE", {m_context.readerName}); break;
    case 6:
        title = PromptText("DLG_DIM_TEST_WND_TEXT");
        m_nSecondsLeft = 5;
        SetTimer(kTestTimer, 1000);
        break;
    default: title = "VARNOX"; break;
    }
    SetHeaderTitle(title);
    SetWindowText(title);
    ShowWindow(SW_SHOW);
}

void CPvDlg::OnStackPin(int function, int value) {
    switch (function) {
    case PP_FUNC_STACK_PIN_COUNT_START:
        Log("MSG: PP_FUNC_STACK_PIN_COUNT_START");
        KillTimer(kCountdownTimer);
        m_nInputMode = eInputModeStackPinCount;
        m_strInput = "_";
        // The value -2 stands for no time limit: OnTimer does not count it down and RefreshDisplay
        // leaves the timeout line blank.
        m_nSecondsLeft = -2;
        m_nKeys = 0;
        SetTimer(kCountdownTimer, 1000);
        RefreshDisplay();
        break;
    case PP_FUNC_STACK_PIN_COUNT_STOP:
    case PP_FUNC_STACK_PIN_STOP:
        Log(function == PP_FUNC_STACK_PIN_STOP ? "MSG: PP_FUNC_STACK_PIN_STOP" : "MSG: PP_FUNC_STACK_PIN_COUNT_STOP");
        RefreshDisplay();
        break;
    case PP_FUNC_STACK_PIN_START:
        Log("MSG: PP_FUNC_STACK_PIN_START (Timeout: " + std::to_string(value) + " Sekunden)");
        m_nInputMode = eInputModeStackPin;
        m_strInput = "_";
        // The full timeout is kept beside the running one, because OnKey restarts the count from
        // it when a PIN change moves to its next step.
        m_nTimeout = m_nSecondsLeft = value;
        m_nKeys = 0;
        SetTimer(kCountdownTimer, 1000);
        RefreshDisplay();
        break;
    case PP_FUNC_STACK_PIN_COUNT: {
        Log("MSG: PP_FUNC_STACK_PIN_COUNT");
        // The comparison has to come before the new count is stored. A repeated count still sets
        // the mode and clears the keys, but causes no redraw here.
        const bool changed = value != m_nStackPinCount;
        if (changed) {
            m_nStackPinCount = value;
            Log("PVDLG: Setting PinCount=" + std::to_string(value));
        }
        m_nInputMode = eInputModeStackPinRemaining;
        m_nKeys = 0;
        if (changed) RefreshDisplay();
        break;
    }
    default:
        Log("##ERR Unknown Function PP_FUNC_STACK_XX <" + std::to_string(function) + ">");
        RefreshDisplay();
        break;
    }
}

// This runs for every PV2 and MV2 word, stops included, so a word without a valid tag 0x41 sets
// the type back to unknown. Type 0 is the keyboard reader and opens PreTranslateMessage to the PC
// keys.
void CPvDlg::TakeReader(const std::vector<BYTE>& extra) {
    const StartData data = ParseStart(extra);
    m_nReaderType = data.readerType;
    if (!data.found41) Log("#ERROR: ReaderType=<unknown>");
    if (m_nReaderType == 0) {
        Log("This is a PS/2 reader...");
        ShowLogo(1);
        m_bKeyboardReader = true;
    } else {
        Log("This is not a PS/2 reader...");
        ShowLogo(0);
        m_bKeyboardReader = false;
    }
    // The logo just chosen has replaced the batch-signature one, so the next stack PIN refresh
    // must show that again.
    m_bStackLogo = false;
}

void CPvDlg::OnPv2(DWORD word, const std::vector<BYTE>& extra) {
    // The reader is taken first because the seconds left below depend on m_bKeyboardReader.
    TakeReader(extra);
    const BYTE function = PromptWordFunction(word);
    if (function == PP_FUNC_PV2_START) {
        const StartData data = ParseStart(extra);
        Log("MSG: PP_FUNC_PV2_START");
        Log(" - Tag50: " + std::to_string(data.len50) + " Bytes");
        Log(" - Tag52: " + std::to_string(data.len52) + " Bytes");
        Log(" - Tag80: " + std::to_string(data.len80) + " Bytes");
        m_nKeys = 0;
        KillTimer(kCountdownTimer);
        m_nInputMode = eInputModePv2;
        m_strInput = "_";
        m_strPrompt = data.prompt;
        m_nFixedLength = data.fixedLength;
        m_nTimeout = data.timeout;
        // The shown count differs from the timeout by reader: with 15 seconds a keyboard reader
        // starts at 17, any other at 14.
        m_nSecondsLeft = m_bKeyboardReader ? m_nTimeout + 2 : m_nTimeout - 1;
        SetTimer(kCountdownTimer, 1000);
    } else if (function == PP_FUNC_PV2_STOP) {
        Log("MSG: PP_FUNC_PV2_STOP");
        // From here on PC keys bring up the warning again, even if the stop word itself named a
        // keyboard reader.
        m_bKeyboardReader = false;
    } else {
        Log("##ERR Unknown Function PP_FUNC_PV2_XX <" + std::to_string(function) + ">");
    }
    RefreshDisplay();
}

void CPvDlg::OnMv2(DWORD word, const std::vector<BYTE>& extra) {
    TakeReader(extra);
    const BYTE function = PromptWordFunction(word);
    if (function == PP_FUNC_MV2_START) {
        const StartData data = ParseStart(extra);
        Log("MSG: PP_FUNC_MV2_START");
        Log(" - Tag50: " + std::to_string(data.len50) + " Bytes");
        Log(" - Tag51: " + std::to_string(data.len51) + " Bytes");
        Log(" - Tag52: " + std::to_string(data.len52) + " Bytes");
        Log(" - Tag80: " + std::to_string(data.len80) + " Bytes");
        KillTimer(kCountdownTimer);
        m_nInputMode = eInputModeMv2OldPin;
        m_strInput = "_";
        m_nKeys = 0;
        // A maximum of 0 stands for no limits, and RefreshDisplay then words the new-PIN text by
        // the fixed length or as variable.
        m_nMinLength = data.hasMinMax ? data.minLength : 0;
        m_nMaxLength = data.hasMinMax ? data.maxLength : 0;
        m_strPrompt = data.prompt;
        m_nFixedLength = data.fixedLength;
        // This must follow the assignment of the old-PIN mode above, which it overrides. The OK
        // key then has only the step to the repeated new PIN left.
        if (data.noOldPin) {
            Log(" - No Old PIN, Ins1==Ins2");
            m_nInputMode = eInputModeMv2NewPin;
        }
        m_nTimeout = data.timeout;
        m_nSecondsLeft = m_bKeyboardReader ? m_nTimeout + 2 : m_nTimeout - 1;
        SetHeaderDescription(m_strPrompt);
        SetTimer(kCountdownTimer, 1000);
    } else if (function == PP_FUNC_MV2_STOP) {
        Log("MSG: PP_FUNC_MV2_STOP");
    } else {
        Log("##ERR Unknown Function PP_FUNC_MV2_XX <" + std::to_string(function) + ">");
    }
    RefreshDisplay();
}

// Two digits turn "_" into "$_" and then "$$_", where "$" is the character code of the mask glyph.
// The key count grows in step and decides how many marks the picture shows.
void CPvDlg::TypeMask() {
    // The cursor becomes the mask and moves on; a digit is never shown.
    if (!m_strInput.empty() && m_strInput.back() == '_') m_strInput.pop_back();
    m_strInput += kMaskGlyph;
    m_strInput += '_';
    ++m_nKeys;
    m_nSecondsLeft = kKeyDigitSeconds;
}

void CPvDlg::OnKey(DWORD word) {
    const BYTE function = PromptWordFunction(word);
    // Every digit ends in the same mask and the same log line, so neither the display nor the log
    // can tell which one was pressed.
    if (function == 0x20 || word == kWordHiddenDigit) {
        Log("MSG: Num Key <*> pressed");
        TypeMask();
    } else if (word == kWordOk) {
        Log("MSG: OK Key pressed");
        bool switched = false;
        // The else-if lets one press advance a single step: old PIN, new PIN, repeated new PIN. In
        // any other mode OK only resets the input line.
        if (m_nInputMode == eInputModeMv2OldPin) {
            m_nInputMode = eInputModeMv2NewPin;
            Log("Changing MV2 Mode to <eInputModeMv2NewPin>");
            switched = true;
        } else if (m_nInputMode == eInputModeMv2NewPin) {
            m_nInputMode = eInputModeMv2NewPin2;
            Log("Changing MV2 Mode to <eInputModeMv2NewPin2>");
            switched = true;
        }
        if (switched) {
            m_nSecondsLeft = m_nTimeout;
            m_nKeys = 0;
            RefreshDisplay();
        }
        m_strInput = "_";
        // The remaining-signatures screen has no input line, so nothing on it needs a redraw.
        if (m_nInputMode == eInputModeStackPinRemaining) return;
    } else if (word == kWordClear) {
        Log("MSG: CLEAR Key pressed");
        m_strInput = "_";
        m_nKeys = 0;
        m_nSecondsLeft = kKeyDigitSeconds;
    } else if (function == 0x10) {
        Log("MSG: CTRL Key <" + std::to_string(PromptWordData(word)) + "> pressed");
    }
    RefreshDisplay();
}

void CPvDlg::OnTimer(UINT_PTR id) {
    if (id == kCountdownTimer) {
        // The count stops at 0 and the dialog stays open, since this timer never closes it.
        // Closing is left to the application or the user.
        if (m_nSecondsLeft != -2 && m_nSecondsLeft > 0) --m_nSecondsLeft;
        RefreshDisplay(true);
    } else if (id == kTestTimer) {
        --m_nSecondsLeft;
        // Only the PIN test ends itself. Its timer is stopped before EndDialog so that no further
        // tick repeats the closing.
        if (m_nSecondsLeft <= 0) {
            m_nSecondsLeft = 0;
            SaveWindowPos();
            KillTimer(kTestTimer);
            EndDialog(IDOK);
        }
        RefreshDisplay(true);
    } else {
        CDialogMs::OnTimer(id);
    }
}

// The last layer in the list is the topmost. With 13 layers, indexes 6 to 12 must hold the ids 3
// to 9 in that order.
bool CPvDlg::MarksOnTop() const {
    const std::vector<CLayerInfo>& layers = m_picture.GetLayers();
    constexpr std::size_t kMarks = kKeyMarkLast - kKeyMarkFirst + 1;
    // Without this test the unsigned subtraction below would wrap round for a short list.
    if (layers.size() < kMarks) return false;
    for (std::size_t i = 0; i < kMarks; ++i)
        if (layers[layers.size() - kMarks + i].m_nId != kKeyMarkFirst + static_cast<int>(i)) return false;
    return true;
}

// Everything shown is rebuilt from the members on each call, so handlers change state first and
// call this last. The flag changes only the log line, not what is drawn.
void CPvDlg::RefreshDisplay(bool timeOutOnly) {
    Log("RefreshDisplay - mode: = " + std::to_string(m_nInputMode) + " ,bTimeOutOnly = " +
        std::to_string(timeOutOnly ? 1 : 0) + ",  NumKeys = " + std::to_string(m_nKeys));
    // All five lines are emptied first, so a line that the current mode does not set comes out
    // blank instead of keeping the previous mode's text.
    m_lines = {};
    const bool kb = m_nReaderType == 0;
    // Type 0 takes the keyboard wording of a text, every other type the keypad wording.
    auto pick = [kb](const char* key, const char* keyKb) { return std::string(kb ? keyKb : key); };
    std::string description;
    switch (m_nInputMode) {
    case eInputModeStackPinCount:
        description = PromptText("DLG_STACK_PIN_DESC_PIN_COUNT");
        m_lines[1] = PromptText("DLG_STACK_PIN_COUNT", {m_strInput});
        if (m_nSecondsLeft != -2) m_lines[3] = PromptText("DLG_STACK_PIN_TIMEOUT", {m_nSecondsLeft});
        break;
    case eInputModeStackPin:
        description = PromptText("DLG_STACK_PIN_DESC_PIN");
        m_lines[1] = PromptText("DLG_STACK_PIN_ENTER", {m_strInput});
        m_lines[3] = PromptText("DLG_STACK_PIN_TIMEOUT", {m_nSecondsLeft});
        break;
    case eInputModeStackPinRemaining:
        description = PromptText("DLG_STACK_PIN_DESC_REMAINING");
        m_lines[2] = PromptText("DLG_STACK_PIN_REMAINING", {m_nStackPinCount});
        break;
    case eInputModePv2:
        // The service's own prompt wins, then the text for a fixed length, then the one for a
        // variable length.
        if (!m_strPrompt.empty())
            description = ShownPrompt(m_strPrompt);
        else if (m_nFixedLength != 0)
            description = PromptText(pick("DLG_CLASS2_PIN_PV_DESC_FIX", "DLG_CLASS2_PIN_PV_DESC_FIX_KB"), {m_nFixedLength});
        else
            description = PromptText(pick("DLG_CLASS2_PIN_PV_DESC_VAR", "DLG_CLASS2_PIN_PV_DESC_VAR_KB"));
        m_lines[1] = PromptText("DLG_CLASS2_PIN_PV_ENTER_PIN", {m_strInput});
        m_lines[3] = PromptText("DLG_CLASS2_PIN_PV_TIMEOUT", {m_nSecondsLeft});
        break;
    case eInputModeMv2OldPin:
        description = !m_strPrompt.empty()
                          ? ShownPrompt(m_strPrompt)
                          : PromptText(pick("DLG_CLASS2_PIN_MV_DESC_PIN_OLD", "DLG_CLASS2_PIN_MV_DESC_PIN_OLD_KB"));
        m_lines[1] = PromptText("DLG_CLASS2_PIN_MV_ENTER_PIN_OLD", {m_strInput});
        m_lines[3] = PromptText("DLG_CLASS2_PIN_MV_TIMEOUT", {m_nSecondsLeft});
        break;
    // The prompt sent with the start word is not used in this step. A maximum length wins over a
    // fixed length, and with neither the variable text is shown.
    case eInputModeMv2NewPin:
        if (m_nMaxLength != 0)
            description = PromptText("DLG_CLASS2_PIN_MV_DESC_PIN_MIN_MAX", {int{m_nMinLength}, int{m_nMaxLength}});
        else if (m_nFixedLength != 0)
            description = PromptText(pick("DLG_CLASS2_PIN_MV_DESC_PIN_NEW_FIX", "DLG_CLASS2_PIN_MV_DESC_PIN_NEW_FIX_KB"),
                                     {m_nFixedLength});
        else
            description = PromptText(pick("DLG_CLASS2_PIN_MV_DESC_PIN_NEW_VAR", "DLG_CLASS2_PIN_MV_DESC_PIN_NEW_VAR_KB"));
        m_lines[1] = PromptText("DLG_CLASS2_PIN_MV_ENTER_PIN_NEW", {m_strInput});
        m_lines[3] = PromptText("DLG_CLASS2_PIN_MV_TIMEOUT", {m_nSecondsLeft});
        break;
    case eInputModeMv2NewPin2:
        m_lines[1] = PromptText("DLG_CLASS2_PIN_MV_ENTER_PIN_NEW1", {m_strInput});
        m_lines[3] = PromptText("DLG_CLASS2_PIN_MV_TIMEOUT", {m_nSecondsLeft});
        description = PromptText(pick("DLG_CLASS2_PIN_MV_DESC_PIN_NEW1", "DLG_CLASS2_PIN_MV_DESC_PIN_NEW1_KB"));
        break;
    case eInputModeDimTest:
        description = PromptText("DLG_DIM_TEST_DESC");
        m_lines[2] = PromptText("DLG_DIM_TEST_LINE", {m_nSecondsLeft});
        break;
    default: break;
    }
    // This relies on the three stack PIN modes having the lowest enum values, 0 to 2. The flag
    // keeps the logo from being switched and redrawn on every tick.
    if (m_nInputMode <= eInputModeStackPinRemaining && !m_bStackLogo) {
        ShowLogo(2);
        m_bStackLogo = true;
    }

    std::string text;
    for (const std::string& line : m_lines) text += " " + line + "\n\r";
    // The display repaints the cells that changed; the picture only when a key mark came or went.
    m_display.SetText(text);

    // Until the marks have been placed once this starts as true, so the first refresh orders the
    // layers even when no key has been typed.
    bool marksChanged = !m_bMarksPlaced;
    for (int id = kKeyMarkFirst; id <= kKeyMarkLast; ++id) {
        CLayerInfo* layer = m_picture.FindLayer(id);
        // Mark 3 appears with the first key and mark 9 with the seventh; further keys change
        // nothing on the picture. When the count returns to 0 all of these marks go.
        const bool visible = m_nKeys >= id - 2;
        if (layer == nullptr || layer->m_bVisible == visible) continue;
        layer->m_bVisible = visible;
        marksChanged = true;
    }
    if (marksChanged) {
        // The marks lie on top in their order; once there, only what they cover is drawn again.
        if (!m_bMarksPlaced || !MarksOnTop())
            for (int id = kKeyMarkFirst; id <= kKeyMarkLast; ++id) m_picture.BringToTop(id);
        m_picture.RefreshChanged();
        m_bMarksPlaced = true;
    }

    // Comparing with the last text spares the header a repaint on each tick, when only the seconds
    // have changed.
    if (description != m_strLastDesc) {
        // The prompt's own text or the application's (never a key typed).
        Log("Description: " + description);
        SetHeaderDescription(description);
        m_header.Invalidate();
        m_strLastDesc = description;
    }
}

// Returning TRUE consumes the key, so it reaches neither the controls nor the base class.
BOOL CPvDlg::PreTranslateMessage(MSG* msg) {
    if (msg->message != WM_KEYDOWN) return CDialogMs::PreTranslateMessage(msg);
    // Other readers take the PIN on their own keypad, so any PC key is swallowed and answered with
    // the warning.
    if (!m_bKeyboardReader) {
        m_keyWarning.Show(this);
        return TRUE;
    }
    // The keyboard reader's keypad is the PC keyboard: its digits belong to the reader, and only the
    // keys handled here are named in the log.
    switch (msg->wParam) {
    case VK_TAB:
    case VK_RETURN:
        Log("Key <RET> or <TAB> pressed");
        // The key is turned into the same word the service would send, so a PC key and a reader
        // key take one path through OnKey.
        OnKey(kWordOk);
        m_context.Play("VRNX_NumKey");
        return TRUE;
    // Escape is consumed here with just a sound, so the base class never gets it, and the input
    // and countdown stay as they are.
    case VK_ESCAPE:
        Log("Key <ESC> pressed");
        m_context.Play("VRNX_PvStop");
        return TRUE;
    // The star key of the number pad stands for one typed digit and adds one mask.
    case VK_MULTIPLY:
        Log("Key <*> pressed");
        OnKey(kWordHiddenDigit);
        m_context.Play("VRNX_NumKey");
        return TRUE;
    // Any other key, digits included, is logged without its name and then left to the base class.
    default:
        Log("Key <UNKNOWN> pressed");
        m_context.Play(kErrorSoundEvent);
        return CDialogMs::PreTranslateMessage(msg);
    }
}
