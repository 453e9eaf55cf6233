// The PIN prompt's key feedback against its raw baseline, measured in the same run: a key word
// written into the prompt pipe until the prompt's display has redrawn (pipe reader, queue, dispatch,
// the dialog's display), against four bytes over a raw socket pair to a Qt loop that sets a label,
// until the label has redrawn. Also reports the processor time of an idle prompt.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QSocketNotifier>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "bench/ratio_reporter.h"
#include "cardprompt/app/kavira_pcsc_ui_app.h"
#include "cardprompt/dialogs/pv_dlg.h"
#include "cardprompt/pipe/prompt_pipe_reader.h"
#include "cardprompt/pipe/prompt_pipe_ui_watch.h"
#include "common/system/registry_values.h"
#include "platform/base/user_identity.h"
#include "platform/ui/messages.h"
#include "platform/ui/ui_application.h"
#include "testing/prompt_pipe_writer.h"
#include "testing/temp_root.h"

namespace {

// Counts the paints of one widget.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
};

void RawSocketToQtLabel(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    QLabel label("----");
    label.show();
    PaintCounter counter;
    label.installEventFilter(&counter);
    QSocketNotifier notifier(pair[1], QSocketNotifier::Read);
    unsigned char bytes[4] = {0, 0, 0x10, 0x10};
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        unsigned char got[4];
        if (::read(pair[1], got, sizeof got) == 4) label.setText(QString::number(got[0]));
    });
    QApplication::processEvents();
    for (auto _ : state) {
        const int before = counter.paints;
        ++bytes[0];
        if (::write(pair[0], bytes, sizeof bytes) != 4) state.SkipWithError("write failed");
        while (counter.paints == before) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

// The prompt program's pieces as its pipe run puts them together: the service's pipe, the reader (the
// UI thread's watch on the pipe, the reader's thread behind it), the application's dispatch and the
// batch-signature PIN dialog (shown without dimming).
struct PromptRun {
    testing_support::CPromptPipeWriter writer;
    CPromptPipeReader reader{nullptr};
    std::unique_ptr<CPromptPipeUiWatch> watch;
    CKaviraPcScUIApp app;
    PaintCounter counter;
    bool ok = false;

    PromptRun() {
        const char* argv[] = {"cardprompt", "-p", "pipe", "-r", "Pinpad Reader 53"};
        app.SetArguments(5, argv);
        if (!app.PrepareRun() || !writer.Create(platform::CurrentUserId())) return;
        const std::string name = writer.GetName();
        std::thread connect([&] { writer.WaitForReader(5000); });
        const bool opened = reader.Open(name) == 0;
        connect.join();
        if (!opened) return;
        reader.Start([] { platform::ui::WakeMessageWait(); });
        watch = std::make_unique<CPromptPipeUiWatch>(reader);
        // Hello, then the batch PIN entry with 60 s.
        writer.Send(0x80120000 | 60);
        for (int i = 0; i < 100 && dynamic_cast<CPvDlg*>(app.GetDialog()) == nullptr; ++i) Next(50);
        auto* dialog = dynamic_cast<CPvDlg*>(app.GetDialog());
        if (dialog == nullptr) return;
        dialog->GetDisplay().GetWidget()->installEventFilter(&counter);
        ok = true;
    }
    // One turn of the prompt's loop: the next word to the dispatch and the UI's waiting messages, or
    // else a sleep until the UI's messages, the pipe's bytes or the reader's notify come.
    void Next(std::uint32_t waitMs) {
        PromptWord word;
        if (watch) watch->Resume();
        if (reader.Take(word) == CPromptPipeReader::Result::Word) {
            app.GetDispatcher().Dispatch(word.word, word.extra);
            platform::ui::PumpWaitingMessages();
        } else {
            platform::ui::WaitForMessages(waitMs);
        }
    }
};

PromptRun* g_prompt = nullptr;

void PromptKeyUntilDisplayRedrawn(benchmark::State& state) {
    if (g_prompt == nullptr || !g_prompt->ok) {
        state.SkipWithError("no prompt");
        return;
    }
    std::uint64_t keys = 0;
    for (auto _ : state) {
        const int before = g_prompt->counter.paints;
        // A masked digit, and a clear now and then so the line stays short.
        if (!g_prompt->writer.Send(++keys % 8 == 0 ? 0x10100003 : 0x10100000)) state.SkipWithError("write failed");
        while (g_prompt->counter.paints == before) g_prompt->Next(10);
    }
}

BENCHMARK(RawSocketToQtLabel)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(PromptKeyUntilDisplayRedrawn)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

double ProcessCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    testing_support::ScopedRoot root;  // a fresh machine, its host stopped at the end
    const auto system = root.path() / "c" / "Windows" / "System32";
    std::filesystem::create_directories(system);
    std::filesystem::copy_file(std::filesystem::path(KAVIRA_LANG_FOLDER) / "KVSU_EN.lan", system / "KVSU_EN.lan");
    registry_values::WriteText(registry_values::Root::Machine, "Software\\VARNOX\\Kavira Base Components", "LangID", "EN");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!platform::ui::EnsureUiApplication()) {
        std::fprintf(stderr, "no desktop\n");
        return 1;
    }
    auto prompt = std::make_unique<PromptRun>();
    g_prompt = prompt.get();

    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.PrintRatio("prompt key word until the display redrew", "PromptKeyUntilDisplayRedrawn", "RawSocketToQtLabel",
                        1.5);

    // An idle prompt: its loop sleeps until its messages (the count-down's second) or a word come,
    // its reader thread on the pipe.
    if (prompt->ok) {
        constexpr int kIdleMs = 3000;
        const double cpuBefore = ProcessCpuMs();
        timespec start{}, now{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        do {
            prompt->Next(1000);
            ::clock_gettime(CLOCK_MONOTONIC, &now);
        } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < kIdleMs);
        std::printf("%-52s %6.2f ms processor time per second\n", "idle prompt (loop, reader thread and timers)",
                    (ProcessCpuMs() - cpuBefore) * 1000.0 / kIdleMs);
    }
    prompt.reset();
    benchmark::Shutdown();
    return bench::ExitCode();
}
