/*
 * Loads a fake library or throws, and splits call logs and hex texts into lists a test can
 * compare.
 */
#include "testing/scripted_library.h"

#include <sstream>
#include <utility>

namespace testing_support {

ScriptedLibrary::ScriptedLibrary(const char* libraryName, std::string description)
    : library_(libraryName), description_(std::move(description)) {
    if (!library_.IsLoaded()) throw std::runtime_error(std::string("cannot load ") + libraryName);
}

// A closing "\n" adds no empty entry: "a\nb\n" gives two lines, an empty text none.
std::vector<std::string> ScriptedLibrary::Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// A token that is no hex number makes stoul throw.
std::vector<unsigned char> HexBytes(const std::string& hex) {
    std::vector<unsigned char> bytes;
    std::istringstream in(hex);
    std::string token;
    while (in >> token) bytes.push_back(static_cast<unsigned char>(std::stoul(token, nullptr, 16)));
    return bytes;
}

}  // namespace testing_support
