// Fuzz target for CT-API answers: what a reader library answers to the basic commands and to an APDU. The
// input's first byte is CT_data's result, the rest of its first part the answer to every command; a second
// part is the text for the reader's display, a third an APDU in hex. The library is the scripted one, which
// keeps to the caller's buffer size; the answers themselves are anything.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/cardaccess/ctapi_dll_ex.h"
#include "common/data/hex_text.h"
#include "testing/fake_ctapi.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/temp_root.h"

namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : bytes) {
        if (!hex.empty()) hex += ' ';
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 0x2000) return 0;
    static testing_support::ScopedRoot root;
    static testing_support::FakeCtapi fake;
    const auto parts = fuzz_input::Split(data + 1, size - 1, 3);
    fake.Reset();
    fake.Data("", static_cast<signed char>(data[0]), Hex(parts[0]));

    const std::string& answer = parts[0];
    CCtapiDll::ParseIccStatus(reinterpret_cast<const BYTE*>(answer.data()), answer.size());

    CCtapiDll dll;
    FUZZ_CHECK(dll.Load("fakectapi.dll"));
    dll.Init(1, 1);
    for (int unit : {0, 1}) {
        dll.Reset(unit);
        dll.ColdReset(unit);
        dll.RequestICC(unit);
        dll.DeactivateICC(unit);
        const int state = dll.GetCardState(unit);
        FUZZ_CHECK(state >= 0 && state <= 4);
        const int status = dll.GetIccStatus(unit);
        FUZZ_CHECK(status >= 0 && status <= 6);
        dll.GetCtManufacturerData(unit);
        BYTE atr[8];
        WORD length = sizeof atr;
        WORD statusWord = 0;
        dll.GetAtr(atr, &length, &statusWord, unit);
        FUZZ_CHECK(length <= sizeof atr);
    }
    dll.OutputText(fuzz_input::Part(parts, 1).c_str());
    dll.SendCommandToDad65(1, 2);
    dll.Close();

    CCtapiDllEx ex;
    ex.SetLibraryName("fakectapi.dll");
    ex.SetThrowExceptions(FALSE);
    if (ex.Open(1, 1)) {
        CApduCommand command(0, fuzz_input::Part(parts, 2).c_str());
        CApduResponse response;
        if (ex.Transmit(command, response)) {
            FUZZ_CHECK(response.GetLength() <= CCtapiDllEx::kAnswerSize);
            response.GetSW();
            response.StripStatusWord();
        }
        ex.Close();
    }
    return 0;
}
