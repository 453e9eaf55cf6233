// Counts the Kavira Lumen readers (USB 4E2B:9102) the registry's USB device interfaces show as
// linked. Diagnostics of the service's start-up only; nothing depends on the count.
#pragma once

#include "common/system/registry.h"

class CRegScReaderTree : public CRegistry {
public:
    CRegScReaderTree() : CRegistry(HKEY_LOCAL_MACHINE) {}
    BOOL OnSubKey(const char* subKeyName, int depth) override;
    int CountLinkedReaders();

private:
    int count_ = 0;
};
