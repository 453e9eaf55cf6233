/*
 * Drives the enumerator against runtimes and folders that the fixture sets up, and reads the
 * outcome from the copied files and the recorded message boxes. The tests go from the list itself
 * over the normal installation to failing copies, where the number of boxes and the returned
 * result are checked apart, because a failed copy does not have to change the result.
 */
#include "sigtools/jvmdeploy/java_runtime_enumerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/jvmdeploy/java_runtime_fixture.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::testing::UiTestDriver;
using Strings = std::vector<std::string>;

class JavaRuntimeEnumeratorTest : public JavaRuntimeFixture {
protected:
    // Sorting keeps the expectation free of the order in which the registry lists the keys.
    static Strings Sorted(Strings list) {
        std::sort(list.begin(), list.end());
        return list;
    }
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const auto& box : ui_.MessageBoxes()) texts.push_back(box.text);
        return texts;
    }
    UiTestDriver ui_;
};

TEST_F(JavaRuntimeEnumeratorTest, RuntimeListHoldsEachHomeOnce) {
    AddRuntime("1.8", "C:\\Program Files\\Java\\jre8");
    AddRuntime("1.8.0_301", "C:\\Program Files\\Java\\jre8");
    AddRuntime("17", "C:\\Program Files\\Java\\jre17");
    AddRuntime("17.0.1", "C:\\PROGRAM FILES\\Java\\JRE17");  // other spelling, another entry
    // This key lies one level below "17", so OnSubKey gets it with a depth other than 0 and skips
    // it.
    AddRuntime("17\\MSI", "C:\\deeper levels are ignored", false);
    // An empty home folder is left out of the list.
    AddRuntime("9", "", false);
    // Key "11" has no javaHome value, so it adds nothing either.
    CRegistry(HKEY_LOCAL_MACHINE)
        .WriteString("SOFTWARE\\JavaSoft\\Java Runtime Environment\\11", "RuntimeLib", "C:\\x\\jvm.dll");

    // The sort goes by character code: "PROGRAM" comes before "Program" because "R" is less than
    // "r", and "jre17" before "jre8" because "1" is less than "8".
    EXPECT_EQ(Sorted(CJavaRuntimeEnumerator().GetRuntimeList()),
              (Strings{"C:\\PROGRAM FILES\\Java\\JRE17", "C:\\Program Files\\Java\\jre17",
                       "C:\\Program Files\\Java\\jre8"}));
}

TEST_F(JavaRuntimeEnumeratorTest, NoRuntimesNothingToDo) {
    CJavaRuntimeEnumerator enumerator;
    EXPECT_TRUE(enumerator.GetRuntimeList().empty());
    EXPECT_FALSE(enumerator.InstallBridge()) << "an empty list gives FALSE";
    // A pointer to an empty list means no folders, whereas a null pointer makes InstallBridge
    // search the registry.
    const Strings none;
    EXPECT_FALSE(enumerator.InstallBridge(&none));
    EXPECT_TRUE(ui_.MessageBoxes().empty());
}

TEST_F(JavaRuntimeEnumeratorTest, BridgeGoesIntoEveryRuntime) {
    AddRuntime("1.8", "C:\\Java\\jre8");
    AddRuntime("17", "C:\\Java\\jre17");
    CJavaRuntimeEnumerator enumerator;
    EXPECT_TRUE(enumerator.InstallBridge());
    EXPECT_TRUE(HasBridge("C:\\Java\\jre8"));
    EXPECT_TRUE(HasBridge("C:\\Java\\jre17"));
    EXPECT_TRUE(std::filesystem::is_directory(Mapped("C:\\Java\\jre8\\Lib\\ext\\x86")));
    EXPECT_TRUE(ui_.MessageBoxes().empty());

    // A chosen list: only its folders, and a second run replaces what the first copied.
    WriteFile("C:\\Java\\jre8\\bin\\libquillet.so", "an older and longer library");
    // The marker text shows that a folder outside the chosen list is not written to.
    WriteFile("C:\\Java\\jre17\\bin\\libquillet.so", "left alone");
    const Strings chosen = {"C:\\Java\\jre8"};
    EXPECT_TRUE(enumerator.InstallBridge(&chosen));
    EXPECT_TRUE(HasBridge("C:\\Java\\jre8"));
    EXPECT_EQ(ReadFile("C:\\Java\\jre17\\bin\\libquillet.so"), "left alone");
}

TEST_F(JavaRuntimeEnumeratorTest, EachFailedCopyIsReportedAndOnlyTheLastDecides) {
    // Error 3 belongs to a missing path: the "broken" runtime has no Lib\ext folder to take the
    // jar.
    const std::string failedJar =
        "Fehler beim Kopieren der Datei\nvon <" + std::string(kInstallDir) +
        "\\zkasig.jar>\nnach <C:\\Java\\broken\\Lib\\ext\\zkasig.jar>.\nWindows meldet Fehler 3 (The system "
        "cannot find the path specified.).\n\nEvtl. ist Ihre JAVA Installation besch\xE4"
        "digt.\nWenn Sie die ZKA SIG Schnittstelle nicht nutzen k\xF6nnen Sie diese Meldung ignorieren.";
    // Each folder gets three copies: the jar, the library in ext\x86 and the library in bin.
    // "broken" fails the first two but passes the third, so it gives two boxes and still TRUE when
    // last. "nobin" fails just the third, which gives one box and FALSE when last.
    struct Case {
        const char* name;
        Strings homes;  // "C:\Java\<name>"; "broken" has no Lib\ext, "nobin" no bin folder
        BOOL result;
        std::size_t boxes;
    } cases[] = {
        {"a broken runtime first", {"broken", "good"}, TRUE, 2},
        {"a broken runtime last, its bin copy works", {"good", "broken"}, TRUE, 2},
        {"no bin folder last", {"good", "nobin"}, FALSE, 1},
    };
    std::filesystem::create_directories(Mapped("C:\\Java\\broken\\bin"));
    std::filesystem::create_directories(Mapped("C:\\Java\\nobin\\Lib\\ext"));
    AddRuntime("good", "C:\\Java\\good");
    for (const Case& c : cases) {
        // A driver for each case starts the count of boxes at zero.
        UiTestDriver ui;
        Strings homes;
        for (const auto& home : c.homes) homes.push_back("C:\\Java\\" + home);
        EXPECT_EQ(CJavaRuntimeEnumerator().InstallBridge(&homes), c.result) << c.name;
        EXPECT_EQ(ui.MessageBoxes().size(), c.boxes) << c.name;
        EXPECT_TRUE(HasBridge("C:\\Java\\good")) << "the others' failures do not stop it: " << c.name;
        if (c.homes[0] == "broken") {
            ASSERT_FALSE(ui.MessageBoxes().empty());
            // The jar is copied first, so the first box of the broken runtime is about the jar.
            const auto& box = ui.MessageBoxes()[0];
            EXPECT_EQ(box.text, failedJar);
            EXPECT_EQ(box.caption, "Zka Setup");
            EXPECT_EQ(box.type, MB_OK | MB_ICONWARNING);
            EXPECT_FALSE(box.hasOwner);
        }
    }

    UiTestDriver ui;
    CJavaRuntimeEnumerator silent;
    silent.SetSilent(TRUE);
    const Strings broken = {"C:\\Java\\nobin"};
    EXPECT_FALSE(silent.InstallBridge(&broken));
    EXPECT_TRUE(ui.MessageBoxes().empty()) << "silent: no boxes";
}

TEST_F(JavaRuntimeEnumeratorTest, MissingInstallFolderFailsEveryCopyFromTheDriveRoot) {
    CRegistry(HKEY_LOCAL_MACHINE).DeleteEntry("SOFTWARE\\VARNOX\\Kavira Base Components", "InstallDir");
    AddRuntime("17", "C:\\Java\\jre17");
    EXPECT_FALSE(CJavaRuntimeEnumerator().InstallBridge());
    const auto texts = BoxTexts();
    // One runtime with three failing copies gives three boxes, in the order jar, ext\x86, bin.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[0].find("von <\\zkasig.jar>\nnach <C:\\Java\\jre17\\Lib\\ext\\zkasig.jar>"),
              std::string::npos)
        << texts[0];
    EXPECT_NE(texts[1].find("von <\\libquillet.so>\nnach <C:\\Java\\jre17\\Lib\\ext\\x86\\libquillet.so>"),
              std::string::npos);
    // Error 2 stands for a missing file, here the source; a missing folder would give error 3.
    EXPECT_NE(texts[2].find("Windows meldet Fehler 2 (The system cannot find the file specified.)"),
              std::string::npos);
}

}  // namespace
