// Fuzz target for the keyboard line's messages as both ends read them: the reader's parsing of the
// host's requests and the host's parsing of the reader's replies. A message either parses into
// what it carries or is refused; nothing is read past its end.
#include <cstddef>
#include <cstdint>
#include <span>

#include "simulator/core/processor_card.h"
#include "simulator/core/reader_model.h"
#include "simulator/core/sim_reader.h"
#include "simulator/lines/keyboard_line_protocol.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> message(data, size);
    if (auto request = sim::kbline::ParseRequest(message)) {
        FUZZ_CHECK(request->kind == sim::kbline::kWatchCards || request->command.size() + 2 == size);
        if (request->kind == sim::kbline::kExchange) {
            // The reader takes whatever command parsed, as the line would hand it over.
            static auto reader = [] {
                auto r = sim::SimReader::ForExchanges(*sim::FindModel("kb"));
                r->InsertCard(std::make_unique<sim::ProcessorCard>("1234"));
                return r;
            }();
            reader->Exchange(request->dad, request->command);
            while (auto out = reader->TakeOutput()) FUZZ_CHECK(!out->bytes.empty());
            if (reader->CommandRunning()) reader->TimeOutDialogue();
            while (reader->TakeOutput()) {
            }
        }
    }
    if (auto reply = sim::kbline::ParseReply(message)) {
        FUZZ_CHECK(reply->answer.size() + 2 == size || reply->answer.empty());
    }
    return 0;
}
