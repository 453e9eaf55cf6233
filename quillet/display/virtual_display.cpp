// The virtual display's dialog on the UI thread, and the result event the emulator's thread waits on.
#include "quillet/display/virtual_display.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/foreground_window.h"
#include "platform/ui/messages.h"
#include "platform/ui/ui_thread.h"

namespace {

constexpr int kIdInput = 2002;
constexpr int kIdText = 2003;
// Timer 1 of the dialog, whose time-out ends a wait (named apart from C_KTDisplay::kTimer, the result
// it gives, which the display's own members would otherwise see under the same name).
constexpr UINT_PTR kAnswerTimer = 1;
// After a change of the input the user has this long to confirm.
constexpr UINT kTypingTimeoutMs = 5000;

DialogTemplate VirtualDisplayTemplate() {
    return {2006,
            "Kavira virtuelles Display",
            200,
            62,
            {
                {ControlKind::Static, kIdText, "", 7, 7, 186, 12, kStyleSunken},
                {ControlKind::Edit, kIdInput, "", 7, 23, 186, 12, kStyleHidden},
                {ControlKind::DefPushButton, IDOK, "OK", 40, 41, 50, 14, kStyleDisabled},
                {ControlKind::PushButton, IDCANCEL, "Abbrechen", 110, 41, 50, 14, kStyleDisabled},
            },
            0};
}

}  // namespace

// What the dialog and the emulator's thread share: the result and its event, and whether the
// display was closed.
struct CVDsp::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int result = kShown;
    bool resultSet = false;
    // Set when the close begins; `closed` once the dialog is gone (which ends the waits: a wait on
    // the UI thread runs its events until then, the close's own among them).
    bool closing = false;
    bool closed = false;
    // The dialog; made, used and destroyed on the UI thread only.
    std::unique_ptr<CDialog> dialog;
    // What PrepareWait remembered (UI thread only).
    platform::ui::ForegroundWindow foreground;
    bool wasMinimised = false;

    void SetResult(int value) {
        {
            std::lock_guard lock(mutex);
            result = value;
            resultSet = true;
        }
        changed.notify_all();
    }
};

namespace {

std::mutex gDisplaysMutex;
std::set<std::shared_ptr<CVDsp::Shared>>& Displays() {
    static std::set<std::shared_ptr<CVDsp::Shared>> displays;
    return displays;
}

class CVDspDialog final : public CDialog {
public:
    explicit CVDspDialog(CVDsp::Shared& shared) : CDialog(VirtualDisplayTemplate()), m_shared(shared) {}

protected:
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        // Idle, the display waits minimised in the task bar without taking the focus.
        ShowWindow(SW_SHOWMINNOACTIVE);
        return TRUE;
    }
    void OnOK() override {
        // Enter counts only while the OK button can be pressed.
        if (!GetDlgItem(IDOK)->IsWindowEnabled()) return;
        KillTimer(kAnswerTimer);
        m_shared.SetResult(C_KTDisplay::kOk);
    }
    void OnCancel() override {
        // Escape counts only while the cancel button can be pressed.
        if (!GetDlgItem(IDCANCEL)->IsWindowEnabled()) return;
        KillTimer(kAnswerTimer);
        m_shared.SetResult(C_KTDisplay::kCancel);
    }
    void OnTimer(UINT_PTR id) override {
        if (id != kAnswerTimer) return;
        KillTimer(kAnswerTimer);
        m_shared.SetResult(C_KTDisplay::kTimer);
    }
    void OnEditChange(int id) override {
        if (id == kIdInput) SetTimer(kAnswerTimer, kTypingTimeoutMs);
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        // The close box of the caption does nothing: only the buttons answer.
        if (message == WM_CLOSE) return 0;
        return CDialog::WindowProc(message, wParam, lParam);
    }

private:
    CVDsp::Shared& m_shared;
};

// Runs `step` with the dialog on the UI thread; nothing once the display is closed (nor is the UI
// thread asked, which may be gone or blocked by then).
template <typename Step>
void OnDialog(CVDsp::Shared& shared, Step step) {
    {
        std::lock_guard lock(shared.mutex);
        if (shared.closing) return;
    }
    platform::ui::CallOnUiThread([&] {
        if (shared.dialog) step(*shared.dialog);
    });
}

// Dialogs whose UI thread did not take their close within the bound (busy, or at the end of the
// process while it runs other events): the toolkit's objects are that thread's alone, so such a
// dialog is never destroyed on another thread (as the display's last owner would); it is kept,
// reachable, for as long as the process lives.
void KeepUnclosed(std::unique_ptr<CDialog> dialog) {
    static auto* kept = new std::vector<std::unique_ptr<CDialog>>();
    std::lock_guard lock(gDisplaysMutex);
    kept->push_back(std::move(dialog));
}

void CloseShared(const std::shared_ptr<CVDsp::Shared>& shared,
                 std::uint32_t uiBoundMs = platform::ui::kUiCallStartTimeoutMs) {
    {
        std::lock_guard lock(shared->mutex);
        if (shared->closing) return;
        shared->closing = true;
    }
    const bool closedThere = platform::ui::CallOnUiThread(
        [&] {
            if (!shared->dialog) return;
            shared->dialog->DestroyWindow();
            shared->dialog.reset();
        },
        uiBoundMs);
    // A call given up never runs later, so the dialog is no longer the UI thread's to touch here.
    if (!closedThere && shared->dialog) KeepUnclosed(std::move(shared->dialog));
    // Only now the waits end: a wait on the UI thread that ended at the close's start would no
    // longer run the events that bring the close to it (the close then waited out its bound, and the
    // dialog went on the thread that ended the process, while the UI thread still ran).
    {
        std::lock_guard lock(shared->mutex);
        shared->closed = true;
    }
    shared->changed.notify_all();
    std::lock_guard lock(gDisplaysMutex);
    Displays().erase(shared);
}

void CloseAllShared(std::uint32_t uiBoundMs) {
    std::set<std::shared_ptr<CVDsp::Shared>> displays;
    {
        std::lock_guard lock(gDisplaysMutex);
        displays = Displays();
    }
    for (const auto& shared : displays) CloseShared(shared, uiBoundMs);
}

// The end of the process. The displays' objects may live in static storage (the library's do) and
// would be destroyed among the exit-time destructors after the toolkit's own globals (those of its
// desktop plug-in, for one), on whichever thread ends the process while the UI thread may still run
// its events. So the displays are closed first, while the toolkit is whole; then the UI thread the
// facade started ends, and a wait that runs the (caller's) UI thread's events has left them, before
// the end goes on; nothing touches the toolkit after.
std::atomic<bool> gEnding{false};
std::atomic<int> gWaitsRunningEvents{0};
// How long the end waits for the UI thread, which may be busy elsewhere.
constexpr std::uint32_t kEndBoundMs = 2000;

void ProcessEnds() {
    if (gEnding.exchange(true)) return;
    CloseAllShared(kEndBoundMs);
    const bool onUiThread = platform::ui::IsUiThread();
    platform::ui::detail::EndFacadeUiThread();
    if (onUiThread) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndBoundMs);
    while (gWaitsRunningEvents.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The end is handled before the toolkit's globals made so far are destroyed: registered once the
// toolkit has started (application, desktop plug-in) and the list of displays exists, and once more
// after the first wait, when what the toolkit keeps for painting a display in front exists too.
void HandleProcessEnd() { (void)std::atexit(ProcessEnds); }

}  // namespace

CVDsp::CVDsp() : m_shared(std::make_shared<Shared>()) {}

std::unique_ptr<CVDsp> CVDsp::Start() {
    if (gEnding.load()) return nullptr;
    std::unique_ptr<CVDsp> display(new CVDsp());
    Shared& shared = *display->m_shared;
    bool created = false;
    platform::ui::CallOnUiThread([&] {
        shared.dialog = std::make_unique<CVDspDialog>(shared);
        created = shared.dialog->Create() == TRUE;
        if (!created) shared.dialog.reset();
    });
    if (!created) return nullptr;
    {
        std::lock_guard lock(gDisplaysMutex);
        Displays().insert(display->m_shared);
    }
    static const bool endHandled = (HandleProcessEnd(), true);
    (void)endHandled;
    return display;
}

CVDsp::~CVDsp() { Close(); }

void CVDsp::Close() { CloseShared(m_shared); }

void CVDsp::CloseAll() { CloseAllShared(platform::ui::kUiCallStartTimeoutMs); }

CDialog* CVDsp::Dialog() const { return m_shared->dialog.get(); }

void CVDsp::SetText(const std::string& text) {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->result = kShown;
    }
    OnDialog(*m_shared, [&](CDialog& dialog) {
        dialog.SetDlgItemText(kIdText, text);
        dialog.ShowWindow(SW_SHOWNOACTIVATE);
    });
}

void CVDsp::SetOkText(const std::string& text) {
    OnDialog(*m_shared, [&](CDialog& dialog) {
        dialog.SetDlgItemText(IDOK, text);
        dialog.GetDlgItem(IDOK)->EnableWindow(TRUE);
    });
}

void CVDsp::EnableOk() {
    OnDialog(*m_shared, [](CDialog& dialog) { dialog.GetDlgItem(IDOK)->EnableWindow(TRUE); });
}

void CVDsp::DisableOk() {
    OnDialog(*m_shared, [](CDialog& dialog) { dialog.GetDlgItem(IDOK)->EnableWindow(FALSE); });
}

void CVDsp::EnableCancel() {
    OnDialog(*m_shared, [](CDialog& dialog) { dialog.GetDlgItem(IDCANCEL)->EnableWindow(TRUE); });
}

void CVDsp::DisableCancel() {
    OnDialog(*m_shared, [](CDialog& dialog) { dialog.GetDlgItem(IDCANCEL)->EnableWindow(FALSE); });
}

void CVDsp::ShowInput() {
    OnDialog(*m_shared, [](CDialog& dialog) { dialog.GetDlgItem(kIdInput)->ShowWindow(SW_SHOW); });
}

void CVDsp::HideInput() {
    OnDialog(*m_shared, [](CDialog& dialog) { dialog.GetDlgItem(kIdInput)->ShowWindow(SW_HIDE); });
}

int CVDsp::GetInputNumber() {
    std::string text;
    OnDialog(*m_shared, [&](CDialog& dialog) { text = dialog.GetDlgItemText(kIdInput); });
    // Leading blanks and a sign as a decimal number is read; whatever is not a number gives 0.
    const char* begin = text.c_str();
    const char* end = begin + text.size();
    while (begin != end && (*begin == ' ' || *begin == '\t')) ++begin;
    if (begin != end && *begin == '+') ++begin;
    int number = 0;
    if (std::from_chars(begin, end, number).ec != std::errc()) return 0;
    return number;
}

void CVDsp::StartTimer(unsigned milliseconds) {
    OnDialog(*m_shared, [&](CDialog& dialog) { dialog.SetTimer(kAnswerTimer, milliseconds); });
}

void CVDsp::PrepareWait() {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->resultSet = false;
    }
    Shared& shared = *m_shared;
    OnDialog(shared, [&](CDialog& dialog) {
        shared.foreground = platform::ui::ForegroundWindow::Current();
        shared.wasMinimised = dialog.IsIconic() == TRUE;
        dialog.ShowWindow(SW_SHOWNORMAL);
        dialog.SetForegroundWindow();
        dialog.SetFocus();
        if (CWnd* ok = dialog.GetDlgItem(IDOK)) ok->SetFocus();
    });
}

int CVDsp::WaitFor(unsigned milliseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock lock(m_shared->mutex);
    const auto answered = [&] { return m_shared->resultSet || m_shared->closed; };
    if (platform::ui::IsUiThread()) {
        // A wait on the UI thread itself keeps the display's events running.
        ++gWaitsRunningEvents;
        while (!answered() && std::chrono::steady_clock::now() < until) {
            lock.unlock();
            platform::ui::WaitForMessages(20);
            lock.lock();
        }
        --gWaitsRunningEvents;
    } else {
        m_shared->changed.wait_until(lock, until, answered);
    }
    if (m_shared->closed && !m_shared->resultSet) return kCancel;
    return m_shared->resultSet ? m_shared->result : kShown;
}

void CVDsp::FinishWait() {
    Shared& shared = *m_shared;
    OnDialog(shared, [&](CDialog& dialog) {
        dialog.SetDlgItemText(IDOK, "Ok");
        dialog.GetDlgItem(IDOK)->EnableWindow(FALSE);
        dialog.GetDlgItem(IDCANCEL)->EnableWindow(FALSE);
        dialog.GetDlgItem(kIdInput)->ShowWindow(SW_HIDE);
        // The foreground goes back to where it was, the display to the task bar if it was there.
        if (shared.wasMinimised) dialog.ShowWindow(SW_SHOWMINNOACTIVE);
        shared.foreground.Restore();
        shared.foreground = {};
    });
    static const bool endHandledAfterAWait = (HandleProcessEnd(), true);
    (void)endHandledAfterAWait;
}

void CVDsp::Hide() {
    OnDialog(*m_shared, [](CDialog& dialog) { dialog.ShowWindow(SW_SHOWMINNOACTIVE); });
}
