// The serial port's reader for the simulator's host: the port served on its "COMn" and the
// line's own faults (a silent port), else the reader's.
#include "simulator/lines/sim_serial_line.h"

#include "platform/serial/serial_port.h"

namespace sim {

SimSerialLine::SimSerialLine(const ReaderModel& model, int comPort)
    : comPort_(comPort),
      port_(std::make_unique<SimSerialPort>(model, platform::ComPortDevicePath("COM" + std::to_string(comPort)))) {}

bool SimSerialLine::ScriptFault(const std::string& fault) {
    if (fault == "silence") {
        port_->SetSilent(true);
        return true;
    }
    if (fault == "speak") {
        port_->SetSilent(false);
        return true;
    }
    return port_->Reader().ScriptFault(fault);
}

}  // namespace sim
