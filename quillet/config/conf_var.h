// Looks a key up in the text of the signature API's configuration file: "[SECTION]" headers, KEY=value
// lines taken as they stand, ";" comments. Not where the file comes from (zka_sig_config.h).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

class gConfVarException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The configuration file as read: its name for the messages and its text, or none when it could not
// be opened.
struct ZkaSigConfFile {
    std::string name;
    std::optional<std::string> text;
};

// The value of `key` in the first `section` header and anything after it. Throws gConfVarException
// "ERROR: Unable to open config. file!" without a text, and "ERROR: (file):[section]:key does not exist
// in config. file!" when no such line follows the header.
std::string gConfVar(const ZkaSigConfFile& file, const std::string& section, const std::string& key);
