// CZkaReaderSelection: which reader the signature API shall use. It asks the PC/SC service for its
// connected readers, takes the first one of a platform that runs the signature application, and
// shows the status dialog when there is none; it remembers the caller's version and the chosen
// reader for the certificate-error dialog. The library's C exports are thin wrappers over it.
#pragma once

#include <cstddef>
#include <string>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "platform/base/win_types.h"

class CZkaReaderSelection {
public:
    // The caller's buffer for the reader name, with its terminating zero.
    static constexpr size_t kReaderNameSize = 1024;
    // The minimum module version the check compares with, and the text the dialog reports.
    static constexpr const char* kMinModuleVersion = "0.0.0.0";
    static constexpr const char* kMinModuleVersionText = "0.0.0";

    struct Choice {
        const CPcScReaderObj* chosen = nullptr;
        // The last connected reader of another platform, when none was chosen before it.
        const CPcScReaderObj* lastUnsuitable = nullptr;
    };
    // The first reader connected (CONNECTED 2) whose platform runs the signature application.
    static Choice Choose(const CPcScReaderMgr& readers);
    static bool IsSignaturePlatform(LONG platform) { return platform == 2 || platform == 5 || platform == 6; }
    // The name the smart-card API knows the reader by: its first PC/SC name, else its device name.
    static std::string PcScNameOf(const CPcScReaderObj& reader);
    // An empty module version counts as 0.0.0.0.
    static bool IsModuleVersionSufficient(const std::string& moduleVersion, const std::string& minimum);

    // 1 and the reader's name in `readerName` (kReaderNameSize bytes) when a reader was chosen; 0
    // otherwise, after the status dialog when no reader could be used, silently after a failure.
    static int GetZkaReader(const char* callerVersion, char* readerName);
    // The certificate-error dialog with what the last GetZkaReader remembered; 1.
    static int ShowLoadCertErrDlg();

    struct Remembered {
        std::string callerVersion;
        std::string readerName;
        std::string moduleVersion;
    };
    static Remembered GetRemembered();
};
