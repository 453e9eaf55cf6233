/*
 * Turns the bytes of a language file into two parallel lists, where the key and the text at the
 * same index belong together. Load reads the whole file into memory and hands it to Parse, which
 * cuts it into lines and drops those that are no entry; GetText then searches the lists from the
 * front.
 */
#include "common/system/lang_file.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/base/error.h"
#include "platform/base/root.h"

namespace {

// "#Text Not Found#" followed by "- %s".
const std::string kNotFound = "#Text Not Found#- ";

// The cast is needed because isspace is undefined for negative values, which Latin-1 letters have
// where char is signed.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Trim(const std::string& text) {
    size_t start = 0;
    size_t end = text.size();
    while (start < end && IsBlank(text[start])) ++start;
    while (end > start && IsBlank(text[end - 1])) --end;
    return text.substr(start, end - start);
}

// A backslash followed by n becomes carriage return and line feed; any other backslash, also one
// at the very end, is copied unchanged.
std::string ExpandLineBreaks(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += "\r\n";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

BOOL CLangFile::Load(const std::string& path) {
    // Clearing first means that a failed load leaves an empty object with its error code, not the
    // entries of the file before.
    Clear();
    path_ = path;
    auto mapped = platform::MapWindowsPath(path);
    std::error_code ec;
    if (!mapped || !std::filesystem::is_regular_file(*mapped, ec)) {
        fileError_ = ERROR_FILE_NOT_FOUND;
        return FALSE;
    }
    std::ifstream file(*mapped, std::ios::binary);
    if (!file) {
        fileError_ = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        fileError_ = ERROR_CANTREAD;
        return FALSE;
    }
    Parse(bytes);
    return TRUE;
}

void CLangFile::Parse(const std::string& bytes) {
    keys_.clear();
    texts_.clear();
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string line;
        for (size_t i = start; i < end; ++i)
            if (bytes[i] != '\r') line += bytes[i];
        start = end + 1;
        while (!line.empty() && IsBlank(line.back())) line.pop_back();
        if (line.empty()) continue;
        const size_t quote = line.find('"');
        // A quote in first place leaves no room for a separator, and quote - 1 below would wrap
        // around.
        if (quote == std::string::npos || quote == 0) continue;
        // The character in front of the quote separates key and text, whatever it is.
        std::string key = line.substr(0, quote - 1);
        std::string text = Trim(line.substr(quote));
        // The text still has its opening quote, so a lone quote would also pass as the closing
        // one; this check stops it and keeps size() - 2 from wrapping.
        if (text.size() < 2) continue;
        if (text.back() != '"') continue;  // unterminated text: the entry is dropped
        keys_.push_back(std::move(key));
        texts_.push_back(ExpandLineBreaks(text.substr(1, text.size() - 2)));
    }
    loaded_ = TRUE;
}

void CLangFile::Clear() {
    keys_.clear();
    texts_.clear();
    loaded_ = FALSE;
    path_.clear();
    fileError_ = 0;
}

std::string CLangFile::GetText(const std::string& key) const {
    for (size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return texts_[i];
    return kNotFound + key;
}
