#include "simulator/lines/line_factory.h"

#include "simulator/lines/keyboard_line_protocol.h"
#include "simulator/lines/sim_keyboard_line.h"

namespace sim {

std::unique_ptr<SimLineReader> MakeLineReader(const std::filesystem::path& root, const ReaderModel& model,
                                              std::string& error) {
    if (model.line == ReaderLine::kKeyboard) {
        auto line = std::make_unique<SimKeyboardLine>(model, root / "dev" / kbline::kDeviceName);
        if (line->Start()) return line;
        error = "the keyboard line cannot be served" + (line->Problem().empty() ? "" : ": " + line->Problem());
        return nullptr;
    }
    error = "no line for " + model.name;
    return nullptr;
}

}  // namespace sim
