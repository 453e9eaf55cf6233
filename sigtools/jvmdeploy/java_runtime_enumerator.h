// The Java runtimes of the machine, as the registry lists them under HKLM "SOFTWARE\JavaSoft\Java
// Runtime Environment", and the installation of the signature API's Java bridge (zkasig.jar and
// libquillet.so, the file a Java VM on Linux loads for "quillet", from the suite's installation folder)
// into them. It copies files; it does not check what the runtimes are.
#pragma once

#include <string>
#include <vector>

#include "common/system/registry.h"
#include "platform/base/win_types.h"

class CJavaRuntimeEnumerator : public CRegistry {
public:
    CJavaRuntimeEnumerator();

    // The runtimes' home folders, each once, in registry order.
    std::vector<std::string> GetRuntimeList();

    // Copies the bridge into each folder of the list (none: every runtime found). The result of
    // the last copy; FALSE also for an empty list.
    BOOL InstallBridge(const std::vector<std::string>* runtimeFolders = nullptr);

    // Copies one file, replacing the target; on failure shows the error box unless silent.
    BOOL CopyComponent(const std::string& source, const std::string& target);

    void SetSilent(BOOL silent) { m_silent = silent; }
    BOOL IsSilent() const { return m_silent; }

protected:
    BOOL OnSubKey(const char* subKeyName, int depth) override;

private:
    std::vector<std::string>* m_list = nullptr;
    BOOL m_silent = FALSE;
};
