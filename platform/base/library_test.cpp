#include "platform/base/library.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/error.h"
#include "platform/base/root.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

using ProbeFn = int (*)();

fs::path ProgramFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

class LibraryTest : public testing_support::TempRootTest {
protected:
    void TearDown() override { platform::SetCurrentWindowsFolder("C:\\"); }

    // Puts a copy of the probe library into a Windows folder of the root under another file name.
    fs::path PlaceProbe(std::string_view windowsFolder, const std::string& fileName) {
        fs::path folder = *platform::MapWindowsPath(windowsFolder);
        fs::create_directories(folder);
        fs::copy_file(ProgramFolder() / "libfakeprobe.so", folder / fileName);
        return folder / fileName;
    }

    static std::string FileOf(HMODULE module) {
        char buffer[4096];
        DWORD n = GetModuleFileNameA(module, buffer, sizeof buffer);
        return std::string(buffer, n);
    }
};

TEST_F(LibraryTest, MapsWindowsNamesToLibraryFiles) {
    struct Case {
        const char* name;
        const char* file;  // empty: refused
    } cases[] = {
        {"rdrlink32.dll", "librdrlink32.so"},
        {"WinScard.dll", "libwinscard.so"},
        {"CTCORE32.DLL", "libctcore32.so"},
        {"QelMonEx", "libqelmonex.so"},  // no extension: ".dll" is implied
        {"padcore32.", "libpadcore32.so"},
        {"", ""},
        {".dll", ""},
        {"C:\\Windows\\System32\\winscard.dll", ""},
        {"sub\\x.dll", ""},
        {"sub/x.dll", ""},
        {"..x.dll", ""},
        {"C:x.dll", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::LibraryFileName(c.name), c.file) << c.name;
}

TEST_F(LibraryTest, LoadsFromTheProgramFolderAndResolvesExports) {
    platform::Library lib("FakeProbe.DLL");
    ASSERT_TRUE(lib.IsLoaded()) << GetLastError();
    auto answer = lib.Symbol<ProbeFn>("ProbeAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(FileOf(lib.Get()), (ProgramFolder() / "libfakeprobe.so").string());

    EXPECT_EQ(GetProcAddress(lib.Get(), "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // Only the exports of the version script are visible.
    EXPECT_EQ(GetProcAddress(lib.Get(), "g_count"), nullptr);
}

TEST_F(LibraryTest, RefusesPathsAndUnknownNames) {
    PlaceProbe("C:\\Windows\\System32", "libsysprobe.so");
    for (const char* name :
         {"C:\\Windows\\System32\\sysprobe.dll", "..\\sysprobe.dll", "System32/sysprobe.dll"}) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << name;
    }
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LoadLibraryA("nosuchlibrary.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(LibraryTest, SearchesInstallFolderBeforeSystem32AndNeverTheCurrentFolder) {
    fs::path system = PlaceProbe(platform::kSystemFolder, "libsharedprobe.so");
    fs::path install = PlaceProbe(platform::kInstallFolder, "libSharedProbe.so");
    PlaceProbe(platform::kSystemFolder, "libsysonly.so");
    {
        platform::Library lib("sharedprobe.dll");
        ASSERT_TRUE(lib.IsLoaded());
        EXPECT_EQ(FileOf(lib.Get()), "C:\\Program Files\\VARNOX\\Kavira Base Components\\libSharedProbe.so");
    }
    fs::remove(install);
    {
        platform::Library lib("SysOnly.dll");
        ASSERT_TRUE(lib.IsLoaded());
        EXPECT_EQ(FileOf(lib.Get()), "C:\\Windows\\System32\\libsysonly.so");
    }

    // A library in the current folder (Windows or Linux) is not found.
    PlaceProbe("C:\\work", "libcwdprobe.so");
    ASSERT_TRUE(platform::SetCurrentWindowsFolder("C:\\work"));
    fs::path before = fs::current_path();
    fs::current_path(*platform::MapWindowsPath("C:\\work"));
    EXPECT_EQ(LoadLibraryA("cwdprobe.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    fs::current_path(before);
}

// A library of the root is loaded only from a file and folders of the root's owner (or root) that
// nobody else may write, in a root of the owner's alone and in a shared one: another local user's
// folder or file on the way, or one others may write, is refused; a copy further down the search
// that is sound is loaded instead.
TEST_F(LibraryTest, LoadsFromTheRootOnlyWhatAnotherUserCouldNotHavePutThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second local user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    const uid_t other = users.Uid(0);
    const fs::path system = *platform::MapWindowsPath(platform::kSystemFolder);
    struct Case {
        const char* what;
        fs::path path;  // relative to the root
        bool chown;     // given to the other user, else opened to all for writing
    } cases[] = {
        {"drive folder", "c", true},
        {"Windows folder", "c/Windows", true},
        {"System32", "c/Windows/System32", true},
        {"the library", "c/Windows/System32/libguardprobe.so", true},
        {"System32 open to all", "c/Windows/System32", false},
        {"the library open to all", "c/Windows/System32/libguardprobe.so", false},
    };
    for (mode_t rootMode : {0755, 01777}) {
        ASSERT_EQ(::chmod(root().c_str(), rootMode), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (rootMode == 0755 ? " in a 0755 root" : " in a 1777 root"));
            PlaceProbe(platform::kSystemFolder, "libguardprobe.so");
            const fs::path target = root() / c.path;
            struct stat before {};
            ASSERT_EQ(::stat(target.c_str(), &before), 0);
            ASSERT_EQ(c.chown ? ::chown(target.c_str(), other, users.Gid(0)) : ::chmod(target.c_str(), before.st_mode | 0777),
                      0);
            EXPECT_EQ(LoadLibraryA("guardprobe.dll"), nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            if (c.path != "c") {
                // A sound copy in the install folder, searched first, is taken.
                fs::path install = PlaceProbe(platform::kInstallFolder, "libguardprobe.so");
                platform::Library lib("guardprobe.dll");
                EXPECT_TRUE(lib.IsLoaded());
                EXPECT_EQ(FileOf(lib.Get()), "C:\\Program Files\\VARNOX\\Kavira Base Components\\libguardprobe.so");
                lib.Reset();
                fs::remove(install);
            }
            ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
            ASSERT_EQ(::chmod(target.c_str(), before.st_mode & 07777), 0);
            platform::Library lib("guardprobe.dll");
            EXPECT_TRUE(lib.IsLoaded()) << "the owner's own files load again";
            lib.Reset();
            fs::remove(system / "libguardprobe.so");
        }
    }
}

TEST_F(LibraryTest, CountsReferencesAndUnloadsWithTheLast) {
    PlaceProbe(platform::kSystemFolder, "libcountprobe.so");
    HMODULE first = LoadLibraryA("countprobe.dll");
    HMODULE second = LoadLibraryA("countprobe.dll");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    auto count = reinterpret_cast<ProbeFn>(GetProcAddress(first, "ProbeCount"));
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(FreeLibrary(first));
    // Still loaded through the second reference: the counter keeps its state.
    count = reinterpret_cast<ProbeFn>(GetProcAddress(second, "ProbeCount"));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count(), 2);
    EXPECT_TRUE(FreeLibrary(second));

    // Gone: the handle is no longer known, and a new load starts afresh.
    EXPECT_FALSE(FreeLibrary(second));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetProcAddress(second, "ProbeCount"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    platform::Library again("countprobe.dll");
    ASSERT_TRUE(again.IsLoaded());
    EXPECT_EQ(again.Symbol<ProbeFn>("ProbeCount")(), 1);
}

TEST_F(LibraryTest, ModuleFileNameOfTheProgramAndShortBuffers) {
    char buffer[8];
    DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(buffer), fs::read_symlink("/proc/self/exe").string().substr(0, 7));
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(buffer), buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(LibraryTest, WrapperMovesItsReference) {
    platform::Library a("fakeprobe.dll");
    ASSERT_TRUE(a.IsLoaded());
    HMODULE module = a.Get();
    platform::Library b(std::move(a));
    EXPECT_FALSE(a.IsLoaded());
    EXPECT_EQ(b.Get(), module);
    HMODULE released = b.Release();
    EXPECT_FALSE(b.IsLoaded());
    EXPECT_TRUE(FreeLibrary(released));
}

}  // namespace
