/*
 * Picks the simulated line that fits the model's connection and returns it already started, or
 * returns null with the cause in error. On success error is left untouched, so callers should go
 * by the pointer.
 */
#include "simulator/lines/line_factory.h"

#include "simulator/lines/keyboard_line_protocol.h"
#include "platform/serial/serial_port.h"
#include "simulator/lines/sim_keyboard_line.h"
#include "simulator/lines/sim_parallel_port.h"
#include "simulator/lines/sim_serial_line.h"

namespace sim {

std::unique_ptr<SimLineReader> MakeLineReader(const std::filesystem::path& root, const ReaderModel& model,
                                              std::string& error) {
    if (model.line == ReaderLine::kKeyboard) {
        auto line = std::make_unique<SimKeyboardLine>(model, root / "dev" / kbline::kDeviceName);
        if (line->Start()) return line;
        // The line's own account of the problem is added if it has one; it is read here because
        // the line is destroyed on return.
        error = "the keyboard line cannot be served" + (line->Problem().empty() ? "" : ": " + line->Problem());
        return nullptr;
    }
    if (model.line == ReaderLine::kParallel) {
        const std::string path = platform::ParallelPortDevicePath("LPT1");
        auto port = std::make_unique<SimParallelPort>(model, path);
        if (port->Start()) return port;
        error = "the parallel port cannot be served" + (port->Problem().empty() ? "" : ": " + port->Problem());
        return nullptr;
    }
    if (model.line == ReaderLine::kSerial) {
        try {
            // Failure shows up here as an exception from construction rather than a false Start,
            // and is turned into the same null and message.
            return std::make_unique<SimSerialLine>(model, SimSerialLine::kBoxComPort);
        } catch (const std::exception& e) {
            error = std::string("the serial port cannot be served: ") + e.what();
            return nullptr;
        }
    }
    error = "no line for " + model.name;
    return nullptr;
}

}  // namespace sim
