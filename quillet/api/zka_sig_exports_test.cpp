// The library as applications load it: its dynamic symbols are exactly the export list.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "platform/base/library.h"

namespace {

TEST(QuilletLibraryTest, ExportsExactlyItsCNames) {
    char self[4096] = {};
    ASSERT_GT(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
    const auto library = std::filesystem::path(self).parent_path() / platform::LibraryFileName("quillet.dll");
    ASSERT_TRUE(std::filesystem::exists(library)) << library;
    const std::string command = "nm -D --defined-only '" + library.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> defined;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        // The version stamp's note and the like are no functions; text symbols (T) are what can be called.
        if (type == "T" || type == "W" || type == "i") defined.insert(name);
    }
    ASSERT_EQ(::pclose(pipe), 0);
    std::set<std::string> expected;
    std::istringstream list(QUILLET_EXPORT_LIST);
    for (std::string name; std::getline(list, name, ',');) expected.insert(name);
    EXPECT_EQ(defined, expected);

    platform::Library loaded("quillet.dll");
    ASSERT_TRUE(loaded.IsLoaded());
    for (const std::string& name : expected) EXPECT_NE(loaded.Symbol<void (*)()>(name.c_str()), nullptr) << name;
}

}  // namespace
