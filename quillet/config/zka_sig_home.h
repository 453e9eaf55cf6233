// The folder of the signature API's configuration and log, named by ZKA_SIG_HOME (a Windows path, or an
// absolute Linux path inside the machine's root; unset: the root of the current drive), and the checks on
// what the configuration names there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

inline constexpr char kZkaSigConfFileName[] = "zka_sig.conf";

// The folder as a path of this machine; none when ZKA_SIG_HOME names no existing folder of it (`why`,
// when given, then says so for a person: the variable, where it led and what a Linux path must be).
std::optional<std::filesystem::path> ZkaSigHomeFolder(std::string* why = nullptr);
// The configuration file's name for messages: ZKA_SIG_HOME + "\zka_sig.conf".
std::string ZkaSigConfFilePath();

// The components of a file name relative to the folder ("logs\quillet.log" -> logs, quillet.log);
// none for a name that could leave it: a drive, a leading separator, "." or "..", or nothing at all.
std::optional<std::vector<std::string>> NameInsideFolder(const std::string& name);

// True when the text holds a control character (a line break would add lines to the file).
bool HasControlCharacter(const std::string& text);
