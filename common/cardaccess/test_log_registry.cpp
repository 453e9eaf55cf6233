/*
 * Appends one piece of text for each value directly under the walked key, so SetLineName has to be
 * called before the walk starts.
 */
#include "common/cardaccess/test_log_registry.h"

BOOL CTestLogRegistry::OnValue(const char* /*keyPath*/, const char* valueName, const CRegistryValue& value,
                               int depth) {
    if (depth != 0) return TRUE;
    std::string text;
    DWORD number = 0;
    if (!value.GetString(text)) {
        text.clear();
        // Through the signed cast 0xFFFFFFFF is written as -1.
        if (value.GetDword(number)) text = std::to_string(static_cast<LONG>(number));
    }
    m_strParams += "&" + m_strLineName + "_" + (valueName != nullptr ? valueName : "") + "=" + text;
    return TRUE;
}
