// A simulated reader on a serial port as the simulator's host holds it: the port's terminal pair
// where the platform's port map looks for "COMn", and the reader behind it (the box reader with its
// two slots). Taking it away (unplug) removes the port's device file: the port has no reader.
#pragma once

#include <memory>
#include <string>

#include "simulator/core/sim_line_reader.h"
#include "simulator/serial/sim_serial_port.h"

namespace sim {

class SimSerialLine : public SimLineReader {
public:
    // The serial port the box reader is served on.
    static constexpr int kBoxComPort = 5;

    SimSerialLine(const ReaderModel& model, int comPort);

    SimReader& Reader() override { return port_->Reader(); }
    std::string Where() const override { return "COM" + std::to_string(comPort_); }
    bool ScriptFault(const std::string& fault) override;

private:
    int comPort_;
    std::unique_ptr<SimSerialPort> port_;
};

}  // namespace sim
