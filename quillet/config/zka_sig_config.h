// The signature API's configuration (zka_sig.conf in ZKA_SIG_HOME): the card terminal it serves, what it
// reports about it and the API log. Loaded once per process at the first value asked for, with the reader
// chosen by the signature reader selection written back. A file or folder that others may write, or that
// belongs to another user, is ignored: the defaults hold and the standard error stream says why.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "quillet/config/conf_var.h"

class C_ZkaSigConfig {
public:
    // The process's configuration, created on first use.
    static C_ZkaSigConfig& Instance();
    // Whether it exists (GETINFO and OPEN create it; the unload releases it).
    static bool Exists();
    // Releases it (at unload, after the last object is gone); the next use creates it anew.
    static void Release();
    // How often the instance was released, for the unload's tests.
    static int ReleaseCount();

    std::string ApiLogFile();
    int ApiLogLevel();
    std::string KtLogFile();  // does not load the file
    int KtLogLevel();
    std::string KtName();
    std::string KtVendor();
    std::string KtVersion();

    void Load();
    // Writes the default file with the reader and version (a value with a control character is not
    // written: it would add lines). False when it cannot be written.
    bool WriteDefaultFile(const std::string& readerName, const std::string& versionText);
    // Why a path of the configuration could not be used (the folder ZKA_SIG_HOME names, the file), the
    // first reason since the process started; empty when none. Each reason goes to the standard error
    // stream and the API log as it comes; a failed open's result line carries this one.
    std::string Problem();

    // Asks the signature reader selection for the reader; non-zero when it chose one.
    int AskReaderPick(std::string& readerName, std::string& versionText);

    // The file's text when folder and file may be trusted (ZkaSigConfFile::text empty otherwise; `why`
    // tells a refusal, empty for a missing file).
    static ZkaSigConfFile ReadFile(bool& refused, std::string& why);

private:
    void EnsureLoaded();
    void Report(const std::string& problem);
    std::string DefaultFileText(const std::string& readerName, const std::string& versionText) const;

    std::recursive_mutex m_mutex;
    std::string m_apiLogFile;
    std::string m_ktLogFile = "zkasigkt.log";
    std::string m_ktName;
    std::string m_ktVersion;
    std::string m_ktVendor;
    std::string m_problem;
    bool m_loaded = false;
    int m_apiLogLevel = 0;
    int m_ktLogLevel = 0;
};

// Sets the API log up from the configuration file, without asking the reader selection: at load.
void SetUpApiLogFromConfig();

// This library's file version as text ("1.0.0.0"); empty when it cannot be read.
std::string GetModuleFileVersion();
