// The INF reader: the driver INF of the virtual reader, quoting and substitution, and the texts
// that are no INF.
#include "platform/setup/inf_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using platform::setup::CInfFile;

std::string ReadCorpus(const char* name) {
    std::ifstream file(std::string(KAVIRA_INF_CORPUS) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(InfFile, TheVirtualReaderDriver) {
    auto inf = CInfFile::Parse(ReadCorpus("vrnx_dev.inf"));
    ASSERT_TRUE(inf);
    EXPECT_EQ(inf->ClassName(), "SmartCardReader");
    EXPECT_EQ(inf->ClassGuid(), "{50DD5230-BA8A-11D1-BF5D-0000F805F530}");
    // Setup matches hardware identifiers without regard to case.
    for (const char* id : {"VARNOX PC/SC\\PC/SC Device", "varnox pc/sc\\pc/sc device"}) {
        auto driver = inf->FindDriver(id);
        ASSERT_TRUE(driver) << id;
        EXPECT_EQ(driver->installSection, "vrnx_dev_Install.NT");
        ASSERT_EQ(driver->services.size(), 1u);
        const auto* service = driver->FunctionDriver();
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->name, "vrnx_dev");
        EXPECT_EQ(service->flags, 2u);
        EXPECT_EQ(service->serviceType, 1u);
        EXPECT_EQ(service->startType, 3u);
        EXPECT_EQ(service->serviceBinary, "C:\\Windows\\System32\\drivers\\vrnx_dev.sys");
    }
    EXPECT_FALSE(inf->FindDriver("USB\\VID_4E2B&PID_0300"));
}

TEST(InfFile, QuotesCommentsAndStrings) {
    auto inf = CInfFile::Parse(
        "[version]\n"
        "Class = \"Smart; Card\" ; a comment\n"
        "[Models]\n"
        "%Desc% = \"install, one\" , \"ID,1\", %Missing%, 100%%\n"
        "[Strings]\n"
        "desc = \"A \"\"quoted\"\" text\"\n");
    ASSERT_TRUE(inf);
    EXPECT_EQ(inf->ClassName(), "Smart; Card");
    const auto* models = inf->Section("MODELS");
    ASSERT_NE(models, nullptr);
    ASSERT_EQ(models->size(), 1u);
    EXPECT_EQ(models->front().key, "A \"quoted\" text");
    EXPECT_EQ(models->front().fields, (std::vector<std::string>{"install, one", "ID,1", "%Missing%", "100%"}));
}

// The files an install section copies, and the destinations and names that would leave their folders.
TEST(InfFile, FilesAnInstallSectionCopies) {
    const std::string head =
        "[Version]\nClass=X\n[DestinationDirs]\nDefaultDestDir = 12\nTools = 11, kavira\\tools\nFar = 30\n"
        "Up = 10, a\\..\\..\n[Drivers]\nreader.sys\nbus.sys, bus_v2.sys\n[Tools]\nreader.cfg\n[Far]\nx.sys\n"
        "[Up]\nx.sys\n";
    using Copy = platform::setup::InfFileCopy;
    auto copiesOf = [&](const std::string& install) {
        auto inf = CInfFile::Parse(head + "[Install]\n" + install);
        EXPECT_TRUE(inf) << install;
        std::string why;
        auto copies = inf->CopyFiles("Install", &why);
        EXPECT_EQ(copies.has_value(), why.empty()) << install;
        return copies;
    };
    auto copies = copiesOf("CopyFiles = Drivers, Tools\nCopyFiles = @single.dat\n");
    ASSERT_TRUE(copies);
    auto same = [](const Copy& a, const Copy& b) {
        return a.sourceName == b.sourceName && a.destinationFolder == b.destinationFolder &&
               a.destinationName == b.destinationName;
    };
    const Copy wanted[] = {{"reader.sys", "C:\\Windows\\System32\\drivers", "reader.sys"},
                           {"bus_v2.sys", "C:\\Windows\\System32\\drivers", "bus.sys"},
                           {"reader.cfg", "C:\\Windows\\System32\\kavira\\tools", "reader.cfg"},
                           {"single.dat", "C:\\Windows\\System32\\drivers", "single.dat"}};
    ASSERT_EQ(copies->size(), std::size(wanted));
    for (std::size_t i = 0; i < copies->size(); ++i) EXPECT_TRUE(same((*copies)[i], wanted[i])) << i;
    // Without [DestinationDirs] a list goes to System32; an install section without CopyFiles copies nothing.
    auto plain = CInfFile::Parse("[Version]\n[Install]\nCopyFiles = @a.sys\n[Other]\n");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->CopyFiles("Install")->front().destinationFolder, "C:\\Windows\\System32");
    EXPECT_TRUE(plain->CopyFiles("Other")->empty());

    for (const char* refused : {"CopyFiles = Missing\n", "CopyFiles = @..\n", "CopyFiles = @..\\boot.ini\n",
                                "CopyFiles = @C:boot.ini\n", "CopyFiles = Bad\n[Bad]\n..\\..\\x.sys\n",
                                "CopyFiles = Bad\n[Bad]\nx.sys, ../x.sys\n",
                                "CopyFiles = Far\n", "CopyFiles = Up\n"})
        EXPECT_FALSE(copiesOf(refused)) << refused;
}

TEST(InfFile, TextsThatAreNoInf) {
    for (const char* text : {"", "Class=X\n[Version]\n", "[Version\nClass=X\n", "[Version]\nClass=\"open\n",
                             "[Strings]\nA=B\n"}) {
        std::string why;
        EXPECT_FALSE(CInfFile::Parse(text, &why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

}  // namespace
