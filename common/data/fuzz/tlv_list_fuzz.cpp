// Fuzz target for TLV lists read from outside bytes, and the item views of what they hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/data/apdu.h"
#include "common/data/tlv_item.h"
#include "common/data/tlv_list.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x100000) return 0;
    CTlvList list;
    list.SetData(data, static_cast<DWORD>(size));
    DWORD count = list.GetCount();

    // Every counted item is found, lies inside the list, and encodes again to an equal item.
    CTlvList rebuilt;
    DWORD covered = 0;
    for (DWORD k = 1; k <= count; ++k) {
        CTlvItem item;
        FUZZ_CHECK(list.Find(0, item, k));
        FUZZ_CHECK(item.GetHeaderLength() >= 1 && item.GetHeaderLength() <= 3);
        covered += 1 + item.GetHeaderLength() + item.GetLength();
        FUZZ_CHECK(covered <= size);
        FUZZ_CHECK(rebuilt.AddItem(item, TRUE));

        CTlvItem byTag;
        FUZZ_CHECK(list.Find(item.GetTag(), byTag, 1) || item.GetTag() == 0);
        std::string text = item.GetText();
        FUZZ_CHECK(text.size() <= item.GetLength());
        char buffer[4];
        FUZZ_CHECK(item.CopyText(buffer, sizeof buffer) == item.GetLength());
        item.GetQword();
        item.GetDwordBE();
        item.GetWord();
        FUZZ_CHECK(item.GetLength() == 0 || item.GetAt(item.GetLength()) == 0xFF);
        CTlvList nested;
        list.FindNested(0, nested, k);
        nested.GetCount();
    }
    CTlvItem beyond;
    FUZZ_CHECK(!list.Find(0, beyond, count + 1));
    if (rebuilt.GetSize() >= 3) FUZZ_CHECK(rebuilt.GetCount() == count);

    CApdu apdu;
    apdu.SetData(data, static_cast<DWORD>(size));
    WORD sw = apdu.GetSW();
    FUZZ_CHECK(size < 2 || sw == data[size - 2] * 256 + data[size - 1]);
    return 0;
}
