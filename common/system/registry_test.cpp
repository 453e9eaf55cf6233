/*
 * Checks the registry class and its value type by writing through one call and reading back
 * through another, so the stored result is tested along with the return codes. Failure checks also
 * look at the thread's last error. Walks are tested through a subclass that records its callbacks
 * in lists, and one test lets several threads write and read a single value at once. The expected
 * counts, deletions and walk orders are exact, so the keys a test names must not hold anything
 * from elsewhere.
 */
#include "common/system/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/base/error.h"
#include "testing/simulated_user.h"
#include "testing/temp_root.h"

namespace {

constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";

class RegistryClassTest : public testing_support::TempRootTest {
protected:
    CRegistry machine_{HKEY_LOCAL_MACHINE};
    CRegistry user_{HKEY_CURRENT_USER};
};

// The text "5" is not converted: ReadDword fails on the type and `number` keeps 42, as it does for
// a missing value or key.
TEST_F(RegistryClassTest, TypedReadsLeaveTheDefaultOnMismatch) {
    ASSERT_TRUE(machine_.WriteString(kProductKey, "Count", "5"));
    DWORD number = 42;
    EXPECT_FALSE(machine_.ReadDword(kProductKey, "Count", number));
    EXPECT_EQ(number, 42u);
    EXPECT_FALSE(machine_.ReadDword(kProductKey, "Missing", number));
    EXPECT_FALSE(machine_.ReadDword("Software\\Missing", "Count", number));
    EXPECT_EQ(number, 42u);

    const DWORD seven = 7;
    ASSERT_TRUE(machine_.WriteDword(kProductKey, "Number", &seven));
    std::string text = "default";
    EXPECT_FALSE(machine_.ReadString(kProductKey, "Number", text));
    EXPECT_EQ(text, "default");
    // Value names match without regard to case: "number" finds "Number" and "count" finds "Count".
    // Both reads succeed on the stored values, so the failures above came from the type.
    EXPECT_TRUE(machine_.ReadDword(kProductKey, "number", number));
    EXPECT_EQ(number, 7u);
    EXPECT_TRUE(machine_.ReadString(kProductKey, "count", text));
    EXPECT_EQ(text, "5");
}

TEST_F(RegistryClassTest, ExpandableTextIsReadUnexpanded) {
    CRegistryValue value;
    value.SetString("%ProgramFiles%\\VARNOX", TRUE);
    ASSERT_TRUE(user_.WriteValue(kProductKey, "LangPath", value));
    std::string text;
    ASSERT_TRUE(user_.ReadString(kProductKey, "LangPath", text));
    EXPECT_EQ(text, "%ProgramFiles%\\VARNOX");
    CRegistryValue read;
    ASSERT_TRUE(user_.ReadValue(kProductKey, "LangPath", read));
    EXPECT_EQ(read.GetType(), REG_EXPAND_SZ);
    // 14 characters for %ProgramFiles%, 1 for the backslash and 6 for the rest make 21; the zero
    // makes 22.
    EXPECT_EQ(read.GetSize(), 22u);  // with the terminating zero
}

TEST_F(RegistryClassTest, WritingCreatesTheMissingKeys) {
    ASSERT_TRUE(user_.WriteString("Software\\VARNOX\\Kavira Control Center\\Deep\\Down", "Name", "x"));
    std::string text;
    // Key paths ignore case too, at every level of the path, not just in the value name.
    EXPECT_TRUE(user_.ReadString("software\\varnox\\kavira control center\\deep\\down", "NAME", text));
    EXPECT_EQ(text, "x");
    EXPECT_FALSE(user_.WriteDword(kProductKey, "Null", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryClassTest, FailedWritesTellTheSystemError) {
    ASSERT_TRUE(user_.WriteString("Software\\Locked", "v", "1"));
    ASSERT_EQ(platform::SetRegistryKeyReadOnly(HKEY_CURRENT_USER, "Software\\Locked", true), ERROR_SUCCESS);
    // Clears the error so that the check after the write cannot pass on a code left by an earlier
    // call.
    SetLastError(0);
    EXPECT_FALSE(user_.WriteString("Software\\Locked", "v", "2"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(user_.DeleteEntry("Software\\Locked"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Stays in effect until the end of the test, so the write to the machine root below runs as
    // this user and must be refused.
    testing_support::SimulatedUser user(testing_support::kUnprivilegedUid);
    const DWORD one = 1;
    SetLastError(0);
    EXPECT_FALSE(machine_.WriteDword(kProductKey, "Protocol", &one));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryClassTest, DeleteEntryRemovesValuesAndWholeTrees) {
    // A2 and B2 begin with the names of A and B. Deleting A must take B, C and B2, which lie below
    // it, but leave A2, which merely shares the first letter.
    for (const char* path : {"Software\\T\\A\\B\\C", "Software\\T\\A\\B2", "Software\\T\\A2"})
        ASSERT_TRUE(user_.WriteString(path, "v", "x"));
    ASSERT_TRUE(user_.WriteString("Software\\T\\A", "own", "x"));

    EXPECT_TRUE(user_.DeleteEntry("Software\\T\\A", "own"));
    // A second deletion of the same value is a failure with its own error, not a silent success.
    EXPECT_FALSE(user_.DeleteEntry("Software\\T\\A", "own"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    EXPECT_TRUE(user_.DeleteEntry("Software\\T\\A"));
    std::string text;
    EXPECT_FALSE(user_.ReadString("Software\\T\\A\\B\\C", "v", text));
    EXPECT_TRUE(user_.ReadString("Software\\T\\A2", "v", text));
    EXPECT_FALSE(user_.DeleteEntry("Software\\T\\A"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // The root key itself is never wiped.
    EXPECT_FALSE(user_.DeleteEntry(nullptr));
    EXPECT_FALSE(user_.DeleteEntry(""));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Still readable, so neither the null nor the empty subkey removed anything on its way to the
    // error.
    EXPECT_TRUE(user_.ReadString("Software\\T\\A2", "v", text));
}

TEST_F(RegistryClassTest, KeyInfoCountsSubkeysAndValues) {
    ASSERT_TRUE(user_.WriteString("Software\\Info\\Empty\\Child", "v", "x"));
    // Writing into Child created Empty as well; deleting Child leaves Empty in place with no
    // subkeys and no values.
    ASSERT_TRUE(user_.DeleteEntry("Software\\Info\\Empty\\Child"));
    DWORD subKeys = 9, values = 9;
    EXPECT_FALSE(user_.GetKeyInfo("Software\\Info\\Empty", &subKeys, &values));
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
    // Set back to 9 so that the zeros checked next must have been written by the failing call.
    subKeys = values = 9;
    EXPECT_FALSE(user_.GetKeyInfo("Software\\Missing", &subKeys, &values));
    EXPECT_EQ(subKeys + values, 0u);

    ASSERT_TRUE(user_.WriteString("Software\\Info", "a", "x"));
    ASSERT_TRUE(user_.WriteString("Software\\Info", "b", "x"));
    EXPECT_TRUE(user_.GetKeyInfo("Software\\Info", &subKeys, &values));
    // Empty is the one direct subkey; keys further down are not counted.
    EXPECT_EQ(subKeys, 1u);
    EXPECT_EQ(values, 2u);
    EXPECT_TRUE(user_.GetKeyInfo("Software\\Info"));
}

// Records what the walk shows; stops after `limit` callbacks.
class Recorder : public CRegistry {
public:
    using CRegistry::CRegistry;
    // One entry per value: key path and value name joined by "|", the data as text, and the depth.
    std::vector<std::tuple<std::string, std::string, int>> values;
    std::vector<std::pair<std::string, int>> subKeys;
    // Counted down by both callbacks together. With 2, the first callback leaves 1 and goes on,
    // the second leaves 0 and stops the walk, so exactly two entries are recorded.
    int limit = 1000;

    BOOL OnValue(const char* keyPath, const char* valueName, const CRegistryValue& value,
                 int depth) override {
        std::string text;
        DWORD number = 0;
        // A DWORD is recorded in decimal. GetString then fails on the type and leaves that text
        // alone; for a string value it is GetString that fills it. Other types are recorded as
        // empty text.
        if (value.GetDword(number)) text = std::to_string(number);
        value.GetString(text);
        values.emplace_back(std::string(keyPath) + "|" + valueName, text, depth);
        return --limit > 0;
    }
    BOOL OnSubKey(const char* name, int depth) override {
        subKeys.emplace_back(name, depth);
        return --limit > 0;
    }
};

// A value that others keep rewriting, longer each time, is read whole every time, alone or in a
// walk over its key: never missing, never a mix of two writes.
TEST_F(RegistryClassTest, ValuesChangingMeanwhileAreReadWhole) {
    // Gives the readers something to find before the first writer gets its turn; otherwise an
    // early read would count as missing.
    ASSERT_TRUE(machine_.WriteString(kProductKey, "Language", "x"));
    constexpr int kWriters = 4, kReaders = 4, kWrites = 150;
    std::atomic<int> writing{kWriters};
    std::atomic<int> missing{0}, mixed{0}, reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            CRegistry registry(HKEY_LOCAL_MACHINE);
            // Each writer repeats its own letter, so a text made from two writers' data shows two
            // letters. The length grows by 7 each time: writer 0 goes from 7 to 1050 characters,
            // writer 3 from 10 to 1053.
            for (int i = 1; i <= kWrites; ++i)
                registry.WriteString(kProductKey, "Language",
                                     std::string(i * 7 + w, static_cast<char>('a' + w)).c_str());
            --writing;
        });
    // Readers 1 and 3 walk the key, readers 0 and 2 read the value directly.
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&, walk = r % 2 == 1] {
            // Until every writer is done, and at least a few hundred reads.
            for (int n = 0; writing > 0 || n < 300; ++n) {
                // A new recorder for each read, so its list starts empty and its limit is full.
                Recorder registry(HKEY_LOCAL_MACHINE);
                std::string text;
                if (walk) {
                    registry.Enumerate(kProductKey, 1);
                    // The key holds just this value. A walk that shows none leaves the text empty
                    // and is counted as missing.
                    if (registry.values.size() == 1) text = std::get<1>(registry.values[0]);
                } else {
                    registry.ReadString(kProductKey, "Language", text);
                }
                if (text.empty()) {
                    ++missing;
                    continue;
                }
                ++reads;
                if (text.find_first_not_of(text.front()) != std::string::npos) ++mixed;
            }
        });
    // The threads use this function's locals by reference, so all must have ended before the
    // counters are compared and go out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(missing, 0) << "of " << reads << " reads";
    EXPECT_EQ(mixed, 0);
}

TEST_F(RegistryClassTest, EnumerateWalksEveryDepth) {
    CRegistry writer(HKEY_CURRENT_USER);
    const DWORD one = 1;
    ASSERT_TRUE(writer.WriteDword("Software\\Walk", "top", &one));
    ASSERT_TRUE(writer.WriteString("Software\\Walk\\A", "a", "text"));
    ASSERT_TRUE(writer.WriteString("Software\\Walk\\A\\Deep", "d", "deeper"));
    ASSERT_TRUE(writer.WriteString("Software\\Walk\\B", "b", "bee"));

    Recorder values(HKEY_CURRENT_USER);
    EXPECT_TRUE(values.Enumerate("Software\\Walk", 1));
    using V = std::tuple<std::string, std::string, int>;
    // A key's own values come first, then each subkey with its whole tree: A, A\Deep, then B. The
    // starting key has depth 0.
    EXPECT_EQ(
        values.values,
        (std::vector<V>{V{"Software\\Walk|top", "1", 0}, V{"Software\\Walk\\A|a", "text", 1},
                        V{"Software\\Walk\\A\\Deep|d", "deeper", 2}, V{"Software\\Walk\\B|b", "bee", 1}}));
    EXPECT_TRUE(values.subKeys.empty());

    Recorder keys(HKEY_CURRENT_USER);
    EXPECT_TRUE(keys.Enumerate("Software\\Walk", 2));
    using K = std::pair<std::string, int>;
    // A subkey is reported with the depth of the key that contains it: A is 0 here, although the
    // values inside A have depth 1.
    EXPECT_EQ(keys.subKeys, (std::vector<K>{K{"A", 0}, K{"Deep", 1}, K{"B", 0}}));
    EXPECT_TRUE(keys.values.empty());

    Recorder stopping(HKEY_CURRENT_USER);
    // The full walk with both flags would make 7 callbacks, 4 values and 3 subkeys; it must end
    // after 2 and return 0.
    stopping.limit = 2;
    EXPECT_FALSE(stopping.Enumerate("Software\\Walk", 3));
    EXPECT_EQ(stopping.values.size() + stopping.subKeys.size(), 2u);

    // From the root key the paths start with the subkey names.
    Recorder fromRoot(HKEY_CURRENT_USER);
    EXPECT_TRUE(fromRoot.Enumerate(nullptr, 1));
    ASSERT_FALSE(fromRoot.values.empty());
    EXPECT_EQ(std::get<0>(fromRoot.values[0]), "Software\\Walk|top");
    // The root is depth 0, Software 1 and Walk 2.
    EXPECT_EQ(std::get<2>(fromRoot.values[0]), 2);

    // The base callbacks stop at once; a missing key fails.
    EXPECT_FALSE(writer.Enumerate("Software\\Walk", 1));
    EXPECT_FALSE(values.Enumerate("Software\\Missing", 1));
}

TEST_F(RegistryClassTest, ValueConversions) {
    CRegistryValue value;
    EXPECT_EQ(value.GetSize(), 0u);
    DWORD number = 9;
    std::string text = "unchanged";
    EXPECT_FALSE(value.GetDword(number));

    value.SetString(nullptr, FALSE);  // the empty text
    EXPECT_EQ(value.GetSize(), 1u);
    EXPECT_TRUE(value.GetString(text));
    EXPECT_EQ(text, "");

    // The literal is a, b, zero, c, d and its closing zero, 6 bytes in all. The pointer stays good
    // until the next Alloc or Free, so the steps below can rewrite the same block.
    BYTE* data = value.Alloc(6);
    std::copy_n("ab\0cd", 6, data);
    value.SetType(REG_LINK);
    EXPECT_TRUE(value.GetString(text));
    EXPECT_EQ(text, "ab");
    std::copy_n("abcdef", 6, data);  // no zero at all: the whole data
    EXPECT_TRUE(value.GetString(text));
    EXPECT_EQ(text, "abcdef");

    value.SetType(REG_DWORD_BIG_ENDIAN);  // read in memory order, as stored
    std::copy_n("\x01\x02\x03\x04", 4, data);
    EXPECT_TRUE(value.GetDword(number));
    // The first of the four bytes becomes the lowest one; the big-endian type does not cause a
    // swap.
    EXPECT_EQ(number, 0x04030201u);
    EXPECT_FALSE(value.GetString(text));

    // This replaces the block, so `data` must not be used from here on.
    value.Alloc(2);  // too short for a DWORD: nothing is read past the data
    value.SetType(REG_DWORD);
    number = 9;
    EXPECT_FALSE(value.GetDword(number));
    EXPECT_EQ(number, 9u);
    value.Free();
    EXPECT_EQ(value.GetData(), nullptr);
    EXPECT_EQ(value.GetSize(), 0u);
}

TEST_F(RegistryClassTest, Wow64FlagSwitchesTheWholeProcess) {
    EXPECT_FALSE(CRegistry::SetWow64Flag(TRUE));
    const DWORD two = 2;
    EXPECT_TRUE(machine_.WriteDword("Software\\VARNOX", "View", &two));
    DWORD read = 0;
    // A new object sees the value too, as the switch belongs to the class and not to one instance.
    EXPECT_TRUE(CRegistry(HKEY_LOCAL_MACHINE).ReadDword("Software\\VARNOX", "View", read));
    EXPECT_EQ(read, 2u);
    EXPECT_TRUE(machine_.DeleteEntry("Software\\VARNOX"));
    // Returns the TRUE set above and also switches the view back for whatever runs next in this
    // process.
    EXPECT_TRUE(CRegistry::SetWow64Flag(FALSE));
}

}  // namespace
