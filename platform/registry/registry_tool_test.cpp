/*
 * Drives RunRegistryTool with argument lists and checks its exit code and what it prints. The
 * tests of listing, deleting and exporting first build their keys with the tool's own add command
 * under ASSERT, so a failed add ends the test before any output is compared. The expected texts
 * are exact, spaces and blank lines included, so a change of the tool's layout has to be made here
 * too.
 */
#include "platform/registry/registry_tool.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/simulated_user.h"
#include "testing/temp_root.h"

namespace {

class RegistryToolTest : public testing_support::TempRootTest {
protected:
    // Both streams are emptied first, so out_ and err_ hold the text of the latest command only;
    // check them before the next Run.
    int Run(std::vector<std::string> arguments) {
        out_.str("");
        err_.str("");
        return platform::registry::RunRegistryTool(arguments, out_, err_);
    }
    std::ostringstream out_, err_;
};

TEST_F(RegistryToolTest, AddedValuesQueryAsTheirTypes) {
    // Shows how data is normalised on the way: decimal 42 comes back as 0x2a, 0x01020304 loses its
    // leading zero, and binary digits come back in lower case. A type without a name is given as a
    // number and takes hex bytes.
    struct Case {
        const char* type;
        const char* data;
        const char* shown;
    } cases[] = {
        {"REG_SZ", "Kavira", "REG_SZ    Kavira"},
        {"REG_EXPAND_SZ", "%ProgramFiles%\\x", "REG_EXPAND_SZ    %ProgramFiles%\\x"},
        {"REG_MULTI_SZ", "a\\0bc", "REG_MULTI_SZ    a\\0bc"},
        {"REG_DWORD", "42", "REG_DWORD    0x2a"},
        {"reg_dword", "0x10", "REG_DWORD    0x10"},
        {"REG_DWORD_BIG_ENDIAN", "0x01020304", "REG_DWORD_BIG_ENDIAN    0x1020304"},
        {"REG_BINARY", "00ff0A", "REG_BINARY    00ff0a"},
        {"0x4711", "0102", "0x4711    0102"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Run({"add", "HKLM\\Software\\VARNOX", "/v", "V", "/t", c.type, "/d", c.data, "/f"}), 0)
            << c.type << err_.str();
        // Added as V under HKLM but asked for as v under the long root name: both look-ups must
        // match, and the name printed is the one asked for.
        ASSERT_EQ(Run({"query", "HKEY_LOCAL_MACHINE\\Software\\VARNOX", "/v", "v"}), 0) << c.type;
        EXPECT_EQ(out_.str(), std::string("HKEY_LOCAL_MACHINE\\Software\\VARNOX\n    v    ") + c.shown + "\n")
            << c.type;
    }
}

TEST_F(RegistryToolTest, QueryListsValuesAndKeys) {
    ASSERT_EQ(Run({"add", "HKCU\\Software\\A\\B", "/v", "b", "/d", "x"}), 0);
    ASSERT_EQ(Run({"add", "HKCU\\Software\\A", "/ve", "/d", "top"}), 0);
    ASSERT_EQ(Run({"query", "HKCU\\Software\\A"}), 0);
    EXPECT_EQ(out_.str(),
              "HKEY_CURRENT_USER\\Software\\A\n    (Default)    REG_SZ    top\n\n"
              "HKEY_CURRENT_USER\\Software\\A\\B\n");
    // Without /s a subkey is only named; with it the subkey's values are listed as well.
    ASSERT_EQ(Run({"query", "HKCU\\Software\\A", "/s"}), 0);
    EXPECT_EQ(out_.str(),
              "HKEY_CURRENT_USER\\Software\\A\n    (Default)    REG_SZ    top\n\n"
              "HKEY_CURRENT_USER\\Software\\A\\B\n    b    REG_SZ    x\n\n");
}

TEST_F(RegistryToolTest, DeleteValuesAndKeys) {
    ASSERT_EQ(Run({"add", "HKCU\\Software\\D\\Sub", "/v", "a", "/d", "1"}), 0);
    ASSERT_EQ(Run({"add", "HKCU\\Software\\D", "/v", "a", "/d", "1"}), 0);
    ASSERT_EQ(Run({"add", "HKCU\\Software\\D", "/v", "b", "/d", "1"}), 0);
    EXPECT_EQ(Run({"delete", "HKCU\\Software\\D", "/v", "a", "/f"}), 0);
    EXPECT_EQ(Run({"query", "HKCU\\Software\\D", "/v", "a"}), 1);
    EXPECT_NE(err_.str().find("The system cannot find the file specified."), std::string::npos) << err_.str();
    // /va empties the key of values, but the key and its subkey Sub stay.
    EXPECT_EQ(Run({"delete", "HKCU\\Software\\D", "/va"}), 0);
    EXPECT_EQ(Run({"query", "HKCU\\Software\\D"}), 0);
    EXPECT_EQ(out_.str(), "HKEY_CURRENT_USER\\Software\\D\n\nHKEY_CURRENT_USER\\Software\\D\\Sub\n");
    EXPECT_EQ(Run({"delete", "HKCU\\Software\\D"}), 0);
    EXPECT_EQ(Run({"query", "HKCU\\Software\\D"}), 1);
    // A root itself cannot be deleted; that counts as a bad command line (2), not as a failed
    // delete (1).
    EXPECT_EQ(Run({"delete", "HKCU"}), 2);
}

TEST_F(RegistryToolTest, ExportWritesRegFormat) {
    ASSERT_EQ(Run({"add", "HKLM\\Software\\E", "/ve", "/d", "say \"hi\" C:\\x"}), 0);
    ASSERT_EQ(Run({"add", "HKLM\\Software\\E", "/v", "n", "/t", "REG_DWORD", "/d", "255"}), 0);
    ASSERT_EQ(Run({"add", "HKLM\\Software\\E\\K", "/v", "b", "/t", "REG_BINARY", "/d", "0102"}), 0);
    ASSERT_EQ(Run({"add", "HKLM\\Software\\E\\K", "/v", "x", "/t", "REG_EXPAND_SZ", "/d", "%A%"}), 0);
    ASSERT_EQ(Run({"export", "HKLM\\Software\\E"}), 0);
    // Quotes and backslashes are escaped, and 255 becomes eight hex digits. The expandable string
    // is written as its bytes plus the closing zero: %A% gives 25,41,25,00.
    EXPECT_EQ(out_.str(),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\Software\\E]\n"
              "@=\"say \\\"hi\\\" C:\\\\x\"\n"
              "\"n\"=dword:000000ff\n\n"
              "[HKEY_LOCAL_MACHINE\\Software\\E\\K]\n"
              "\"b\"=hex:01,02\n"
              "\"x\"=hex(2):25,41,25,00\n\n");
}

TEST_F(RegistryToolTest, BadCommandsAndRefusals) {
    EXPECT_EQ(Run({}), 2);
    EXPECT_EQ(Run({"query", "HKXX\\Software"}), 2);
    EXPECT_EQ(Run({"frobnicate", "HKLM"}), 2);
    EXPECT_EQ(Run({"add", "HKLM\\X", "/v"}), 2);
    EXPECT_EQ(Run({"add", "HKLM\\X", "/v", "n", "/t", "REG_DWORD", "/d", "many"}), 2);
    // Three hex digits do not make whole bytes.
    EXPECT_EQ(Run({"add", "HKLM\\X", "/v", "n", "/t", "REG_BINARY", "/d", "abc"}), 2);
    EXPECT_NE(err_.str().find("usage:"), std::string::npos);

    // The next command is well formed, so its refusal must give 1, not 2.
    testing_support::SimulatedUser user(testing_support::kUnprivilegedUid);
    EXPECT_EQ(Run({"add", "HKLM\\Software\\X", "/v", "n", "/d", "1"}), 1);
    EXPECT_NE(err_.str().find("Access is denied."), std::string::npos) << err_.str();
}

}  // namespace
