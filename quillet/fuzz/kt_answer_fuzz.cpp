// Fuzz target for what the card terminal answers: the KtAnswer framing, the answer to the application's
// opening and the card data in it, read by every lookup. Nothing may read past the bytes given.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "quillet/base/ber_tlv_reader.h"
#include "quillet/kt/kt_response.h"
#include "quillet/object/card_data_lookup.h"
#include "quillet/object/init_answer.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteString input(reinterpret_cast<const char*>(data), size);
    C_KTResponse response;
    try {
        response.Parse(input);
        FUZZ_CHECK(response.Data().size() + response.ErrorBytes().size() + 3 <= size);
        (void)response.GetResult();
    } catch (const C_ZkaSigException& e) {
        FUZZ_CHECK(e.Result().code == 1);
    } catch (const std::out_of_range&) {
    }
    C_InitAnswer parsed;
    const C_ZkaSigResult result = ParseInitAnswer(input, parsed);
    FUZZ_CHECK(result.code == 0 || result.code == 1 || result.code == 3);
    FUZZ_CHECK(parsed.cardData.size() <= size);
    // The same bytes as card data.
    for (int selector = 0; selector < 6; ++selector) {
        FUZZ_CHECK(FindCardFileReference(input, selector, false).size() <= 2);
        FUZZ_CHECK(FindCardFileReference(input, selector, true).size() <= 2);
    }
    ByteString first, second, command;
    FindSignatureTemplate(input, Bytes({0x12}), first, second);
    FindAuthenticationTemplate(input, Bytes({0x05}), command);
    FUZZ_CHECK(first.size() <= size && second.size() <= size && command.size() <= size);
    FUZZ_CHECK(FindCardDataTag(input, 0xA0).size() <= size);
    FUZZ_CHECK(FindCertificateElement(input, Bytes({0x5F, 0x20})).size() <= size);
    C_BerTlvReader reader(input);
    C_BerTlvElement element;
    while (reader.Next(element)) FUZZ_CHECK(element.whole.size() <= size && element.valueOffset <= size);
    return 0;
}
