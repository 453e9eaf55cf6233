// BSTRs: UTF-16 strings with their byte length kept in front of the characters and a terminating
// zero behind them, so that a BSTR may hold zeros and still be handed on as a plain string.
// Not a conversion library: the suite's texts become BSTRs only at the COM boundary.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/com_types.h"

// A null `text` gives a BSTR of `length` zeros. Null when out of memory.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// A copy of the zero-terminated `text`; null for a null `text`.
BSTR SysAllocString(const OLECHAR* text);
// The number of characters (not counting the terminating zero); 0 for null.
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);
void SysFreeString(BSTR text);

namespace platform::com {

// Between the suite's 8-bit texts (ISO-8859-1) and BSTRs: each byte one character, and back, with
// characters above 0xFF as '?'.
BSTR BstrFromLatin1(std::string_view text);
std::string Latin1FromBstr(BSTR text);

}  // namespace platform::com
