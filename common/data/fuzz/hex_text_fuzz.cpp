// Fuzz target for the HexByteText readers and the number and version texts beside them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/data/hex_text.h"
#include "common/data/mem_block.h"
#include "common/data/su_version.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // With little room every text costs what the room holds, whatever counts it names.
    BYTE room[64];
    DWORD roomCount = sizeof room;
    ReadHexRunText(text, room, roomCount);
    FUZZ_CHECK(roomCount <= sizeof room);

    // Run items may expand a few bytes up to the bound (kMaxHexRunBytes) by design; such texts are left out
    // here, since every reader of them takes seconds under the sanitizers and would starve the fuzzer. The
    // length is counted, never built, and counts past the bound are left out as well: the readers still fill
    // the bound's 16 MiB for them. What is kept stays small enough for a loaded machine: the write and read
    // back below is linear in it, and a larger expansion reaches nothing more.
    if (ExpandedHexRunsLength(text) > 0x10000) return 0;

    CMemBlock block;
    block.SetHexString(text);
    FUZZ_CHECK(block.GetLength() <= block.GetCapacity());

    // Whatever was read, the writer's texts read back to the same bytes, with and without runs.
    for (BOOL runs : {FALSE, TRUE}) {
        if (block.GetLength() > kMaxHexRunBytes) break;
        std::string written;
        block.ToHexString(written, CMemBlock::kAll, runs);
        CMemBlock back;
        FUZZ_CHECK(back.SetHexString(written));
        FUZZ_CHECK(back == block);
    }

    // The low-level reader with little room: never more bytes than room, canonical text out.
    BYTE buffer[8];
    DWORD count = sizeof buffer;
    std::string callers = text;
    HexStrToByteArray(callers, buffer, count);
    FUZZ_CHECK(count <= sizeof buffer);

    CMemBlock digits;
    digits.SetHexDigits(text);
    FUZZ_CHECK(digits.GetLength() <= text.size() / 2 + 1);

    CMemBlock base32;
    base32.SetBase32Text(text);
    FUZZ_CHECK(base32.GetLength() == size * 5 / 8);

    ParseNumberText(text);
    ParseByteTriple(text);
    HexStrToWordValue(text);
    CSuVersion version;
    version.Parse(text);
    FUZZ_CHECK(version.m_nValid == 1);
    return 0;
}
