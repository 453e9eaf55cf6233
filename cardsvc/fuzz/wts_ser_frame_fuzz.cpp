// Fuzz target: request blocks of the virtual serial channel, which any client of the remote
// desktop's add-in can send: parsed and answered with a dispatcher that echoes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cardsvc/serial/wts_ser_frame.h"

namespace {

class EchoDispatcher : public IControlRequestDispatcher {
public:
    DWORD Dispatch(const std::string& name, std::string& text) override {
        text += name;
        return static_cast<DWORD>(text.size());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    EchoDispatcher dispatcher;
    CDebugOutputDummy debug;
    std::span<const std::uint8_t> block(data, size);
    AnswerWtsSerRequest(block, dispatcher, debug);
    for (std::uint8_t tag = 0x10; tag <= 0x22; ++tag) FindTlvItem(block, tag);
    return 0;
}
