// CTestLogRegistry: collects the values of one reader line's TestLog key as support parameters
// ("&<line>_<value name>=<value>") while the registry class walks the key. Reads only.
#pragma once

#include <string>

#include "common/system/registry.h"

class CTestLogRegistry : public CRegistry {
public:
    CTestLogRegistry() : CRegistry(HKEY_LOCAL_MACHINE) {}
    ~CTestLogRegistry() override = default;

    // Texts as they are, DWORDs as signed decimal, any other type as the empty text. Values of
    // keys below the walked key are not test results and are passed over.
    BOOL OnValue(const char* keyPath, const char* valueName, const CRegistryValue& value, int depth) override;

    void SetLineName(const std::string& lineName) { m_strLineName = lineName; }
    const std::string& GetParams() const { return m_strParams; }

private:
    std::string m_strParams;
    std::string m_strLineName;
};
