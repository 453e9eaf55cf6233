/*
 * Runs the registry functions against a real store in a temporary root and checks results, buffers
 * and error numbers as a Win32 caller would see them. The fixture wraps the long parameter lists,
 * and the tests build keys with it and read them back, often through another handle, path or root
 * key. Later tests bring in simulated users, other threads, forked children and a second root, to
 * show what is shared between connections and what is kept apart. Forked children report through
 * their exit status, because a failed expectation in a child would not reach the parent.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/registry/scoped_key.h"
#include "platform/registry/thread_store.h"
#include "testing/child_wait.h"
#include "testing/simulated_user.h"
#include "testing/temp_root.h"

namespace {

using testing_support::SimulatedUser;

// Adds no terminating zero. A test that wants one passes a string_view with an explicit length
// that counts it, as a view made from a plain literal ends at the first zero.
std::vector<BYTE> Bytes(std::string_view text) { return std::vector<BYTE>(text.begin(), text.end()); }

using Key = platform::ScopedKey;

// The helpers mostly hand back the raw error number, so that a test can expect a failure as well
// as a success. ReadDword and the two listing helpers check for themselves, since they return what
// they read.
class RegistryTest : public testing_support::TempRootTest {
protected:
    // `key` gets the new handle through Out(). A test that needs fewer rights than KEY_ALL_ACCESS,
    // or wants to see whether the key was new, passes the last two arguments.
    LONG Create(HKEY root, const char* path, Key& key, REGSAM sam = KEY_ALL_ACCESS,
                DWORD* disposition = nullptr) {
        return RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, key.Out(),
                               disposition);
    }
    LONG Set(HKEY key, const char* name, DWORD type, const std::vector<BYTE>& data) {
        // For empty data the pointer may be null, which RegSetValueExA accepts because the size is
        // then 0.
        return RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
    }
    LONG SetDword(HKEY key, const char* name, DWORD value) {
        // Stores the number's four bytes as they lie in memory; ReadDword reads them back the same
        // way.
        return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    // The size query, then the data query, as callers do.
    LONG Query(HKEY key, const char* name, DWORD& type, std::vector<BYTE>& data) {
        DWORD size = 0;
        LONG rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS) return rc;
        data.assign(size, 0);
        // For an empty value data.data() may be null, and this becomes a second size query, which
        // succeeds as well.
        rc = RegQueryValueExA(key, name, nullptr, &type, data.data(), &size);
        // The second call has the last word on the size, as the value may have changed since the
        // first.
        data.resize(size);
        return rc;
    }
    // A null `path` reopens `root` itself with KEY_READ. The checks are EXPECT and not ASSERT
    // because ASSERT needs a function that returns nothing; after a failure the result is normally
    // the 0 that `value` starts with.
    DWORD ReadDword(HKEY root, const char* path, const char* name) {
        Key key;
        EXPECT_EQ(RegOpenKeyExA(root, path, 0, KEY_READ, key.Out()), ERROR_SUCCESS) << path;
        DWORD value = 0, size = sizeof value, type = 0;
        EXPECT_EQ(RegQueryValueExA(key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
                  ERROR_SUCCESS)
            << path << " " << name;
        return value;
    }
    std::vector<std::string> SubKeys(HKEY key) {
        std::vector<std::string> names;
        // Room for the longest key name, 255 characters, and its zero.
        char name[256];
        for (DWORD i = 0;; ++i) {
            // Set again in each round: the call replaces the buffer's size with the length of the
            // name it returned, which would be too small for a longer next name.
            DWORD length = sizeof name;
            LONG rc = RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (rc != ERROR_SUCCESS) {
                // The list ends at the first error, so this check tells the real end from a
                // failure halfway.
                EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
                return names;
            }
            names.emplace_back(name, length);
        }
    }
    std::vector<std::string> ValueNames(HKEY key) {
        std::vector<std::string> names;
        // Enough for the short names used in these tests; value names in general may be far
        // longer.
        char name[256];
        for (DWORD i = 0;; ++i) {
            DWORD length = sizeof name;
            LONG rc = RegEnumValueA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (rc != ERROR_SUCCESS) {
                EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
                return names;
            }
            names.emplace_back(name, length);
        }
    }
};

TEST_F(RegistryTest, EveryTypeComesBackAsWritten) {
    // `what` is both the value's name and the label in a failure message. The lengths count the
    // zeros: "Kavira" and its zero are 7, "a", "bc" and the closing zero are 6. The Latin-1
    // literal is written in two pieces, or the "e" would be read as a further hex digit of \xDF.
    struct Case {
        const char* what;
        DWORD type;
        std::vector<BYTE> data;
    } cases[] = {
        {"text with its zero", REG_SZ, Bytes(std::string_view("Kavira\0", 7))},
        {"text without a zero stays without", REG_SZ, Bytes("abc")},
        {"expandable text is not expanded", REG_EXPAND_SZ, Bytes(std::string_view("%SystemRoot%\\x\0", 15))},
        {"multi text", REG_MULTI_SZ, Bytes(std::string_view("a\0bc\0\0", 6))},
        {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {"big-endian dword", REG_DWORD_BIG_ENDIAN, {0x12, 0x34, 0x56, 0x78}},
        {"binary with zeros", REG_BINARY, {0, 1, 0, 0xFF}},
        {"empty binary", REG_BINARY, {}},
        {"unknown type kept raw", 0x4711, {9, 8, 7}},
        {"Latin-1 text", REG_SZ,
         Bytes("Gr\xFC\xDF"
               "e")},
    };
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\VARNOX\\Types", key), ERROR_SUCCESS);
    for (const Case& c : cases) {
        ASSERT_EQ(Set(key.Get(), c.what, c.type, c.data), ERROR_SUCCESS) << c.what;
        DWORD type = 0;
        std::vector<BYTE> data;
        // Query asks for the size and then for the data, so each case also checks that the two
        // answers agree.
        ASSERT_EQ(Query(key.Get(), c.what, type, data), ERROR_SUCCESS) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
        EXPECT_EQ(data, c.data) << c.what;
    }
}

TEST_F(RegistryTest, QueryFollowsWin32BufferRules) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Buffers", key), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.Get(), "Text", REG_SZ, Bytes(std::string_view("abcdef\0", 7))), ERROR_SUCCESS);

    // 3 bytes offered for a value of 7: the call must fail and still tell the 7.
    DWORD type = 0, size = 3;
    BYTE small[3] = {};
    EXPECT_EQ(RegQueryValueExA(key.Get(), "Text", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(RegQueryValueExA(key.Get(), "Text", nullptr, &type, small, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExA(key.Get(), "Text", nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);  // exists
    EXPECT_EQ(RegQueryValueExA(key.Get(), "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);

    // The unnamed (default) value: nullptr and "" are the same.
    ASSERT_EQ(SetDword(key.Get(), nullptr, 7), ERROR_SUCCESS);
    // Written under nullptr and read under "": both must reach the same value.
    EXPECT_EQ(ReadDword(key.Get(), nullptr, ""), 7u);
    // No data but a size of 4: refused before the store is touched.
    EXPECT_EQ(RegSetValueExA(key.Get(), "x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepIt) {
    Key key;
    DWORD disposition = 0;
    // \xC4 and \xE4 are the upper- and lower-case forms of one ISO-8859-1 letter, so the paths
    // below also check folding beyond ASCII.
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\VARNOX\\\xC4rger", key, KEY_ALL_ACCESS, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(SetDword(key.Get(), "LangID", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key.Get(), "LANGID", 2), ERROR_SUCCESS);  // the same value, keeps its first name
    // The value 2 shows that the second write hit the first one's value, and the list in the next
    // check shows that only one name exists, spelled as at first.
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "SOFTWARE\\varnox\\\xE4RGER", "langid"), 2u);
    EXPECT_EQ(ValueNames(key.Get()), std::vector<std::string>{"LangID"});

    Key again;
    // The same key in other letters and with one trailing "\": it must be opened, not made a
    // second time.
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "software\\VARNOX\\\xE4rger\\", again, KEY_READ, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    Key parent;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\VARNOX", 0, KEY_READ, parent.Out()), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(parent.Get()), std::vector<std::string>{"\xC4rger"});
}

TEST_F(RegistryTest, BadPathsAndHandlesAreRefused) {
    Key key;
    // The leading "\" makes the first name empty, the doubled one in the next call a name in the
    // middle.
    EXPECT_EQ(Create(HKEY_CURRENT_USER, "\\Software", key), ERROR_BAD_PATHNAME);
    EXPECT_EQ(Create(HKEY_CURRENT_USER, "Software\\\\x", key), ERROR_BAD_PATHNAME);
    // 256 characters, one more than a key name may have.
    EXPECT_EQ(Create(HKEY_CURRENT_USER, ("Software\\" + std::string(256, 'k')).c_str(), key),
              ERROR_INVALID_PARAMETER);
    // The failed calls must leave no handle behind.
    EXPECT_EQ(key.Get(), nullptr);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Missing", 0, KEY_READ, key.Out()),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.Get(), nullptr);

    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Handles", key), ERROR_SUCCESS);
    // The bare number is kept to try it after closing. Release() takes the handle out of `key`, so
    // that its owner does not close it a second time.
    HKEY closed = key.Get();
    ASSERT_EQ(RegCloseKey(key.Release()), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(closed, "x", 1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
    // nullptr is neither a predefined key nor a handle in the table, whereas closing a predefined
    // key succeeds.
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryTest, HandleRightsAreChecked) {
    Key writer;
    // KEY_WRITE holds no KEY_QUERY_VALUE, so this handle can set the value but not read it, not
    // even its size.
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Rights", writer, KEY_WRITE), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(writer.Get(), "v", 1), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(writer.Get(), "v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);

    Key reader;
    // The view flag is there to show that it is accepted and changes nothing about the rights.
    ASSERT_EQ(
        RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Rights", 0, KEY_READ | KEY_WOW64_64KEY, reader.Out()),
        ERROR_SUCCESS);
    EXPECT_EQ(SetDword(reader.Get(), "v", 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(reader.Get(), "v"), ERROR_ACCESS_DENIED);
    Key child;
    // The child does not exist, so it would have to be made, and the reader's handle has no
    // KEY_CREATE_SUB_KEY.
    EXPECT_EQ(Create(reader.Get(), "Child", child), ERROR_ACCESS_DENIED);
    // Still 1: neither the refused write nor the refused deletion changed the value.
    EXPECT_EQ(ReadDword(reader.Get(), nullptr, "v"), 1u);
}

TEST_F(RegistryTest, DeletingValuesKeysAndTrees) {
    Key top;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Del", top), ERROR_SUCCESS);
    // The first path also makes A and A\B on the way, so the tree is A with B (holding C) and B2,
    // and Ab beside A.
    for (const char* path : {"A\\B\\C", "A\\B2", "Ab"}) {
        Key key;
        ASSERT_EQ(Create(top.Get(), path, key), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(key.Get(), "v", 1), ERROR_SUCCESS);
    }
    ASSERT_EQ(SetDword(top.Get(), "own", 1), ERROR_SUCCESS);

    // Deleted under other letters than it was written with; the next call finds nothing left under
    // either spelling.
    EXPECT_EQ(RegDeleteValueA(top.Get(), "OWN"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(top.Get(), "own"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(top.Get(), "A"), ERROR_ACCESS_DENIED);  // has subkeys
    EXPECT_EQ(RegDeleteKeyA(top.Get(), "A\\B2"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(top.Get(), "A\\B2"), ERROR_FILE_NOT_FOUND);
    // A sibling whose name starts like the deleted key's stays.
    EXPECT_EQ(RegDeleteTreeA(top.Get(), "a"), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(top.Get()), std::vector<std::string>{"Ab"});

    // Without a subkey: everything below goes, the key stays.
    ASSERT_EQ(SetDword(top.Get(), "own", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeA(top.Get(), nullptr), ERROR_SUCCESS);
    // They start at 9 so that a 0 afterwards must have been written by the call.
    DWORD subKeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyA(top.Get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);

    // "" names the predefined key itself, which may not be deleted even by its own user.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);  // a root stays
}

TEST_F(RegistryTest, KeyDeletedUnderAnOpenHandle) {
    Key key, other;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Gone", key), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key.Get(), "v", 1), ERROR_SUCCESS);
    // Deleted by its path while `key` still holds a handle to it.
    ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Gone"), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key.Get(), "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(key.Get(), "v", 2), ERROR_KEY_DELETED);
    // Making a subkey would need the lost parent, so it fails in the same way as reading and
    // writing.
    EXPECT_EQ(Create(key.Get(), "Sub", other), ERROR_KEY_DELETED);

    // The same path made again is a new key; the old handle stays dead.
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Gone", other), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(other.Get(), "v", 3), ERROR_SUCCESS);
    // The handle stands for the key it was opened on and not for the path, so it does not come to
    // life with the new key.
    EXPECT_EQ(RegQueryValueExA(key.Get(), "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "Software\\Gone", "v"), 3u);
}

TEST_F(RegistryTest, KeyInfoAndEnumeration) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Info", key), ERROR_SUCCESS);
    DWORD subKeys = 9, maxSubKey = 9, values = 9, maxName = 9, maxData = 9;
    ASSERT_EQ(RegQueryInfoKeyA(key.Get(), nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values,
                               &maxName, &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    // One sum checks all five outputs: each starts at 9 and must come back as 0.
    EXPECT_EQ(subKeys + maxSubKey + values + maxName + maxData, 0u);

    // Names for which the two orders differ: by raw bytes "_under" would come second, after
    // "Alpha", but "_" (0x5F) sorts behind the upper-case letters, which end at 0x5A.
    for (const char* name : {"zeta", "Alpha", "_under", "beta"}) {
        Key sub;
        ASSERT_EQ(Create(key.Get(), name, sub), ERROR_SUCCESS);
    }
    ASSERT_EQ(SetDword(key.Get(), "second", 2), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.Get(), "First-written-later", REG_BINARY, std::vector<BYTE>(300, 1)), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key.Get(), "SECOND", 3), ERROR_SUCCESS);  // rewriting keeps the place

    FILETIME written{};
    ASSERT_EQ(RegQueryInfoKeyA(key.Get(), nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values,
                               &maxName, &maxData, nullptr, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 4u);
    // "_under" is the longest subkey name with 6 characters, and "First-written-later" the longest
    // value name with 19; the terminating zeros are not counted.
    EXPECT_EQ(maxSubKey, 6u);
    // Two values from three writes, because "second" and "SECOND" are one.
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxName, 19u);
    EXPECT_EQ(maxData, 300u);
    // A FILETIME counts 100-nanosecond steps from 1601, so any present-day time has a high half
    // other than 0.
    EXPECT_NE(written.dwHighDateTime, 0u);

    // Subkeys by their upper-case names (so "_" after the letters), values as first written.
    EXPECT_EQ(SubKeys(key.Get()), (std::vector<std::string>{"Alpha", "beta", "zeta", "_under"}));
    EXPECT_EQ(ValueNames(key.Get()), (std::vector<std::string>{"second", "First-written-later"}));

    // The first subkey is "Alpha", which needs 6 characters with its zero.
    char name[4];
    DWORD length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(key.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    length = sizeof name;
    DWORD type = 0, size = 2;
    BYTE data[4];
    // Just enough for "second" and its zero, so the name fits and the error can only come from the
    // data: 2 bytes offered, 4 needed.
    length = 7;
    char longName[8];
    EXPECT_EQ(RegEnumValueA(key.Get(), 0, longName, &length, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
}

TEST_F(RegistryTest, MachineWritesNeedAPrivilegedUser) {
    {
        // Made before the user changes, while writing to the machine's keys is still allowed. The
        // block closes this handle before the unprivileged part begins.
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\VARNOX\\Kavira Base Components", key), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(key.Get(), "Protocol", 2), ERROR_SUCCESS);
    }
    // From here to the end of the test the calls are made as a user without the privilege.
    SimulatedUser user(testing_support::kUnprivilegedUid);
    const char* path = "Software\\VARNOX\\Kavira Base Components";
    Key key;
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, path, key, KEY_WRITE), ERROR_ACCESS_DENIED);
    // KEY_READ alone would be granted, but this key does not exist, and making it is a write to
    // its parent.
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\New", key, KEY_READ), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, key.Out()), ERROR_ACCESS_DENIED);
    // The predefined handle is granted all rights, so this one is refused only when the write is
    // tried.
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, "x", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, path), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, path, "Protocol"), 2u);  // reading is for everyone
    // An existing key opened for reading only, or with what is allowed.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, path, key, KEY_READ), ERROR_SUCCESS);
    RegCloseKey(key.Get());
    // Asking for the most that is allowed does not fail, it gives a handle with KEY_READ, and the
    // write after it is refused.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, 0x02000000 /*MAXIMUM_ALLOWED*/, key.Out()),
              ERROR_SUCCESS);
    EXPECT_EQ(SetDword(key.Get(), "x", 1), ERROR_ACCESS_DENIED);
    RegCloseKey(key.Release());

    // The user's own tree is theirs.
    Key own;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Mine", own), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(own.Get(), "x", 1), ERROR_SUCCESS);

    // Once the root's setting names the user, the machine's keys are writable.
    std::ofstream(root() / "privileged_uids") << testing_support::kUnprivilegedUid << "\n";
    // The same call as the first refused one, now granted within the same process: the privilege
    // is looked up anew for each check.
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, path, key, KEY_WRITE), ERROR_SUCCESS);
}

TEST_F(RegistryTest, EachUserHasAnOwnCurrentUserTree) {
    {
        // This user's tree is the hive named after uid 1001. The block ends the simulation before
        // the next user takes over.
        SimulatedUser user(1001);
        Key key;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\VARNOX", key), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(key.Get(), "Who", 1001), ERROR_SUCCESS);
    }
    SimulatedUser user(1002);
    Key key;
    // The same path for uid 1002 leads into another hive, where nothing was written.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\VARNOX", 0, KEY_READ, key.Out()),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ClassesRootIsTheMachinesClassesKey) {
    Key key;
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, ".vrnx", key), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.Get(), nullptr, REG_SZ, Bytes(std::string_view("VrnxFile\0", 9))), ERROR_SUCCESS);
    Key same;
    // Written through one root and opened through the other, in other letters, so both must lead
    // to a single key.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.VRNX", 0, KEY_READ, same.Out()),
              ERROR_SUCCESS);
    DWORD type = 0;
    std::vector<BYTE> data;
    // "" here reads what was written under nullptr above. The 9 bytes are "VrnxFile" and its zero.
    ASSERT_EQ(Query(same.Get(), "", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, Bytes(std::string_view("VrnxFile\0", 9)));
}

TEST_F(RegistryTest, ReadOnlyKeysRefuseWritesBelowThem) {
    Key key, early;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Locked\\Inner", key), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key.Get(), "v", 1), ERROR_SUCCESS);
    // The mark is set on the parent, and the tries below go to Inner and to a new sibling of it,
    // to show that it reaches down the tree.
    ASSERT_EQ(platform::SetRegistryKeyReadOnly(HKEY_CURRENT_USER, "Software\\Locked", true), ERROR_SUCCESS);

    Key probe;
    EXPECT_EQ(Create(HKEY_CURRENT_USER, "Software\\Locked\\Inner", probe, KEY_WRITE), ERROR_ACCESS_DENIED);
    // Read access would be allowed, but making the key is a write below the marked one.
    EXPECT_EQ(Create(HKEY_CURRENT_USER, "Software\\Locked\\New", probe, KEY_READ), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Locked"), ERROR_ACCESS_DENIED);
    // "Software" itself carries no mark; the locked key inside it makes the whole deletion fail,
    // and the next check shows that Inner and its value survived.
    EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software"), ERROR_ACCESS_DENIED);  // nothing half-deleted
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "Software\\Locked\\Inner", "v"), 1u);

    ASSERT_EQ(platform::SetRegistryKeyReadOnly(HKEY_CURRENT_USER, "Software\\Locked", false), ERROR_SUCCESS);
    // Lifting the mark from the parent must free the keys below as well.
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Locked\\Inner", probe, KEY_WRITE), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(probe.Get(), "v", 2), ERROR_SUCCESS);
}

TEST_F(RegistryTest, NamesAreDataNotSql) {
    // Used as a key name and as a value name. If names were pasted into the text of a statement,
    // the quote would end the string there and the rest would run as SQL; reading the 5 back shows
    // that key and value are still there under the full name.
    const char* hostile = "x'); DELETE FROM keys; --";
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, hostile, key), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key.Get(), hostile, 5), ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, hostile, hostile), 5u);
}

// What one thread reads is never older than what another thread's finished write left: the known
// keys and the value kept between a size and a data query are given up when another connection
// writes.
TEST_F(RegistryTest, ConnectionsSeeEachOthersWrites) {
    // Runs the work on a new thread and waits for it, so the writes are finished before this
    // thread looks again, and they are made over another connection than this thread's.
    auto elsewhere = [](auto work) { std::thread(work).join(); };
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Seen", key), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key.Get(), "v", 1), ERROR_SUCCESS);
    // Reads once so that this thread has looked up the key before the other one replaces it.
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "Software\\Seen", "v"), 1u);

    // Deletes the key and makes it again, so the path stays the same while the key behind it is a
    // new one. A reader that trusted its earlier lookup would miss the 2.
    elsewhere([this] {
        ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Seen"), ERROR_SUCCESS);
        Key again;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Seen", again), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(again.Get(), "v", 2), ERROR_SUCCESS);
    });
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "Software\\Seen", "v"), 2u);

    Key current;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Seen", 0, KEY_ALL_ACCESS, current.Out()),
              ERROR_SUCCESS);
    DWORD size = 0;
    // A size query, which may keep the value for the data query to come; `size` is 4 now.
    ASSERT_EQ(RegQueryValueExA(current.Get(), "v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    // The value grows to 6 bytes between the two queries.
    elsewhere([&] { ASSERT_EQ(Set(current.Get(), "v", REG_BINARY, {1, 2, 3, 4, 5, 6}), ERROR_SUCCESS); });
    BYTE data[8] = {};
    // The array has 8 bytes, but what counts is `size`, which still says 4. An answer from the
    // kept value would succeed with the old 4 bytes.
    EXPECT_EQ(RegQueryValueExA(current.Get(), "v", nullptr, nullptr, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
}

TEST_F(RegistryTest, ADamagedStoreIsReportedNotUsed) {
    testing_support::ScopedRoot damaged;  // a root this thread has not opened a store in yet
    // 4096 bytes that are no database, in the place where the store would be.
    std::ofstream(damaged.path() / "registry.db") << std::string(4096, 'x');
    Key key;
    EXPECT_EQ(Create(HKEY_CURRENT_USER, "Software", key), ERROR_REGISTRY_CORRUPT);
    // Both a call that would write and one that only reads must report the damage.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, key.Out()), ERROR_REGISTRY_CORRUPT);
}

TEST_F(RegistryTest, EachRootHasItsOwnRegistry) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Machine", key), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key.Get(), "v", 1), ERROR_SUCCESS);
    {
        // Another root is the current one until the block ends; the user stays the same.
        testing_support::ScopedRoot other;
        Key missing;
        EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Machine", 0, KEY_READ, missing.Out()),
                  ERROR_FILE_NOT_FOUND);
        // A handle keeps to the store it was opened in.
        ASSERT_EQ(SetDword(key.Get(), "v", 2), ERROR_SUCCESS);
    }
    // Back in the first root: the write made through `key` inside the block went here, although
    // another root was current then.
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "Software\\Machine", "v"), 2u);
}

TEST_F(RegistryTest, ThreadsWritingTheSameKeysLoseNothing) {
    // 8 threads with 40 rounds each are 320 values. Each thread spreads its rounds over 4 keys
    // with i % 4, so each key should end with 80.
    constexpr int kThreads = 8, kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRounds; ++i) {
                Key key;
                // All threads use the same four paths, so they also compete in making the keys,
                // and each must end up in the same one.
                std::string path = "Software\\Race\\K" + std::to_string(i % 4);
                ASSERT_EQ(Create(HKEY_CURRENT_USER, path.c_str(), key), ERROR_SUCCESS);
                // Thread number and round make the name unique, for example "t3_17", so no write
                // may replace another and a lost one shows in the total.
                std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                ASSERT_EQ(SetDword(key.Get(), name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
                ASSERT_EQ(ReadDword(key.Get(), nullptr, name.c_str()), static_cast<DWORD>(i));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    DWORD total = 0;
    // Counts afterwards on the main thread, with all writers joined.
    for (int k = 0; k < 4; ++k) {
        Key key;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, ("Software\\Race\\K" + std::to_string(k)).c_str(), 0,
                                KEY_READ, key.Out()),
                  ERROR_SUCCESS);
        total += static_cast<DWORD>(ValueNames(key.Get()).size());
    }
    EXPECT_EQ(total, static_cast<DWORD>(kThreads * kRounds));
}

// At exit a thread's own objects go before what the program's statics and exit handlers still do: a
// registry call from there (a library saving its settings) works on a connection of its own.
void WriteLateAndEnd() {
    // Takes nothing and returns nothing, as std::atexit demands, so it learns of the earlier work
    // only through the registry: it expects the "Before" value 3.
    HKEY key = nullptr;
    DWORD value = 0;
    DWORD size = sizeof value;
    const DWORD late = 7;
    // The chain stops at the first call that fails. The outcome leaves through _exit, which
    // replaces the status that std::exit was given.
    const bool ok =
        RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Late", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
            ERROR_SUCCESS &&
        RegSetValueExA(key, "Written", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&late), sizeof late) == ERROR_SUCCESS &&
        RegQueryValueExA(key, "Before", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
        value == 3 && RegCloseKey(key) == ERROR_SUCCESS;
    ::_exit(ok ? 0 : 1);
}

// This process's open files of the store at `root` (each connection holds the database and its log).
int StoreFiles(const std::filesystem::path& root) {
    int count = 0;
    // Each entry is a link from an open descriptor to its file.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A descriptor may be gone by the time its link is read; such an entry is passed over and
        // does not throw.
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        // rfind with position 0 tests for a beginning, so "registry.db-wal" is counted along with
        // "registry.db".
        if (!error && target.parent_path() == root && target.filename().string().rfind("registry.db", 0) == 0)
            ++count;
    }
    return count;
}

// Threads that live on and give their connections back after each piece of work, as a pool's workers
// do, share the connections given back: eight of them, each with registry work of its own, leave
// the process with the files of one connection, where each kept its own before. A child forked
// while one waits on the shelf opens its own.
TEST_F(RegistryTest, ThreadsThatGiveTheirConnectionsBackShareThem) {
    {
        // The block closes this handle before the workers start.
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Shelf", key), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(key.Get(), "v", 1), ERROR_SUCCESS);
    }
    // Guards `done`, `end` and `files`. The workers hold it during their registry work too, so
    // they take turns.
    std::mutex mutex;
    std::condition_variable changed;
    bool end = false;
    int done = 0;
    std::vector<int> files;
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) {
        workers.emplace_back([&, i] {
            std::unique_lock lock(mutex);
            // Worker i waits until i others have finished, which makes the order fixed: each one
            // finds the connection that the one before gave back.
            changed.wait(lock, [&] { return done == i; });
            EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, "Software\\Shelf", "v"), 1u);
            // Given back before the files are counted and before the next worker may start;
            // otherwise that one would have to open its own.
            platform::registry::ShelveThreadConnections();
            files.push_back(StoreFiles(root()));
            ++done;
            changed.notify_all();
            changed.wait(lock, [&] { return end; });  // alive, as a pool's worker stays
        });
    }
    {
        std::unique_lock lock(mutex);
        // All eight have given back their connection and are waiting, so the fork below happens
        // while none of them is inside the registry.
        changed.wait(lock, [&] { return done == 8; });
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has only the forking thread. It opens the key and writes, and leaves through _exit
    // so that it does not run the test program's own clean-up.
    if (child == 0) {
        Key key;
        const bool ok = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shelf", 0, KEY_ALL_ACCESS, key.Out()) ==
                            ERROR_SUCCESS &&
                        SetDword(key.Get(), "v", 2) == ERROR_SUCCESS;
        ::_exit(ok ? 0 : 1);
    }
    // The status is only kept here and judged after the join: an ASSERT that left the test with
    // threads still running would end the whole program, as destroying a joinable std::thread
    // calls std::terminate.
    const int status = testing_support::WaitForChild(child, "a child that uses the registry after a fork");
    {
        std::lock_guard lock(mutex);
        end = true;
    }
    changed.notify_all();
    for (auto& worker : workers) worker.join();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The child's write is seen here, so it went to the same store through its own connection.
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, "Software\\Shelf", "v"), 2u);
    // Equal counts after each worker mean that no further connection was opened; one kept by each
    // thread would make the numbers grow.
    for (int count : files) EXPECT_EQ(count, files.front()) << ::testing::PrintToString(files);
}

// The exit codes tell the steps apart: 2 for failed preparation, 3 when the handler did not end
// the process, 1 when a late call failed and 0 when all worked.
TEST_F(RegistryTest, ACallAfterTheThreadsOwnObjectsWentAtExitStillWorks) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Uses the registry first, so that this thread already has a connection of its own to lose
        // at exit.
        Key key;
        if (Create(HKEY_CURRENT_USER, "Software\\Late", key) != ERROR_SUCCESS || SetDword(key.Get(), "Before", 3) != ERROR_SUCCESS)
            ::_exit(2);
        // std::exit destroys the calling thread's thread_local objects before it runs the
        // registered handlers, so WriteLateAndEnd finds the thread's connection gone.
        std::atexit(WriteLateAndEnd);
        std::exit(3);
    }
    const int status = testing_support::WaitForChild(child, "a late registry call at exit");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Read by the parent, which shows that the late write reached the store and not just the
    // child's memory.
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "Software\\Late", "Written"), 7u);
}

// A reader's opening rewrites its key (removed, then its values written one by one) while other
// processes read the registry without pause, so that some reader is always inside the log: the
// write-ahead log is still brought back into the store and stays small, where it used to grow with
// every write for as long as the readers went on.
TEST_F(RegistryTest, TheWriteAheadLogStaysBoundedWhileOthersReadWithoutPause) {
    constexpr int kReaders = 3, kRounds = 2000;
    // 8 MiB, the most the log may measure after any round.
    constexpr std::uintmax_t kBound = 8u << 20;
    {
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Soak\\Reader", key), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(key.Get(), "STATUS", 0), ERROR_SUCCESS);
    }
    // Nothing is ever written to this pipe. Closing its last write end is the signal, which all
    // readers see at once.
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    std::vector<pid_t> readers;
    for (int r = 0; r < kReaders; ++r) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child closes its copy of the write end first. With a copy left open in any process
        // the pipe would never report its end, and the readers would not stop.
        if (child == 0) {
            ::close(stop[1]);
            // Reads until the test closes its end of the pipe.
            for (int round = 0;; ++round) {
                Key key;
                // The key is missing for a moment in each round of the writer, so a failed open is
                // normal here and just leads to the next try.
                if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Soak\\Reader", 0, KEY_READ, key.Out()) == ERROR_SUCCESS) {
                    DWORD value = 0, size = sizeof value;
                    RegQueryValueExA(key.Get(), "STATUS", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
                }
                // Looks for the end only in one of 64 rounds, to keep the reading nearly without
                // pause. The timeout of 0 makes poll return at once, and a closed write end is
                // reported even though only POLLIN was asked for.
                if (round % 64 == 0) {
                    pollfd ended{stop[0], POLLIN, 0};
                    if (::poll(&ended, 1, 0) != 0) ::_exit(0);
                }
            }
        }
        readers.push_back(child);
    }
    ::close(stop[0]);
    // Filler of fixed sizes; just the amount written matters, not the content.
    const std::vector<BYTE> version(64, 0x47), id(16, 0x46), hw(24, 0x81);
    const auto wal = root() / "registry.db-wal";
    std::uintmax_t largest = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Removes the key itself, since a subkey is named, so that each round makes a new key and
        // writes four values.
        ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Soak\\Reader"), ERROR_SUCCESS);
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Soak\\Reader", key), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(key.Get(), "STATUS", static_cast<DWORD>(round)), ERROR_SUCCESS);
        ASSERT_EQ(Set(key.Get(), "Version", REG_BINARY, version), ERROR_SUCCESS);
        ASSERT_EQ(Set(key.Get(), "ID", REG_BINARY, id), ERROR_SUCCESS);
        ASSERT_EQ(Set(key.Get(), "Hw", REG_BINARY, hw), ERROR_SUCCESS);
        std::error_code error;
        // The peak is kept, not the last size, so a log that grew and shrank again is caught too.
        // When the file cannot be measured, file_size returns the largest number there is, and the
        // bound fails.
        largest = std::max(largest, std::filesystem::file_size(wal, error));
    }
    ::close(stop[1]);
    // The readers end on their own once the write end is closed; a status other than 0 would mean
    // that one broke down on the way.
    for (pid_t child : readers) {
        const int status = testing_support::WaitForChild(child, "a reader of the registry");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_LE(largest, kBound);
    // The last round wrote 1999, so moving the log back into the store has lost nothing of it.
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, "Software\\Soak\\Reader", "STATUS"), static_cast<DWORD>(kRounds - 1));
}

}  // namespace
