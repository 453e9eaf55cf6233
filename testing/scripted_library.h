// The test side of a scripted fake library (fakectapi.dll, fakewinscard.dll, ...): loads it by its
// Windows name and keeps it loaded, finds its scripting exports and reads its call log. The fakes
// themselves are the fake_*_library.cpp sources; FakeCtapi and FakeWinScard build on this.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/library.h"

namespace testing_support {

class ScriptedLibrary {
public:
    // Throws when the library cannot be loaded; `description` ("fake CT-API library") names it in
    // the errors.
    ScriptedLibrary(const char* libraryName, std::string description);

    bool IsLoaded() const { return library_.IsLoaded(); }

    // The export `name` as a function of type Fn; throws when the library lacks it.
    template <typename Fn>
    Fn Need(const char* name) const {
        Fn fn = library_.Symbol<Fn>(name);
        if (fn == nullptr) throw std::runtime_error(description_ + " lacks " + name);
        return fn;
    }

    // The calls logged so far, one entry each, read through the export `getLogName`
    // (Size getLog(char* buffer, Size size): copies at most size - 1 characters, returns the whole
    // log's size).
    template <typename Size>
    std::vector<std::string> Log(const char* getLogName) const {
        return Lines(LogText<Size>(getLogName));
    }
    // The same log as one text, each entry ended by "\n" (entries may hold line ends of their own).
    template <typename Size>
    std::string LogText(const char* getLogName) const {
        auto getLog = Need<Size (*)(char*, Size)>(getLogName);
        std::string text(getLog(nullptr, 0) + 1, '\0');
        getLog(text.data(), static_cast<Size>(text.size()));
        text.resize(text.size() - 1);
        return text;
    }

private:
    static std::vector<std::string> Lines(const std::string& text);

    platform::Library library_;
    std::string description_;
};

// The bytes of a hex text with the bytes apart ("20 11 01 00 00").
std::vector<unsigned char> HexBytes(const std::string& hex);

}  // namespace testing_support
