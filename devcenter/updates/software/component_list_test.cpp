// The component list: software components from the registry as the set-up program writes them, the
// firmware of the readers the service reports (scripted CT-API library), the module stores of the
// class-6 readers (a scripted store reader), the offers of an update list and NeedsUpdate.
#include "devcenter/updates/software/component_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/cardaccess/mod_store_version_info.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/mem_block.h"
#include "common/data/xml_file.h"
#include "testing/devcenter/installed_components.h"
#include "testing/fake_ctapi.h"
#include "testing/temp_root.h"

namespace {

using testing_support::InstalledComponent;

// Each entry as "display name | version | HttpName | kind | reader id | class".
std::vector<std::string> Rows(const CComponentList& list) {
    // One string per entry lets a failed comparison show the whole row. Unset reader fields print
    // as 51 and 8, the values of eReaderTypeNone and eModelAbsent.
    std::vector<std::string> rows;
    for (int i = 0; i < list.GetSize(); ++i) {
        const CComponentInfo& c = *list.GetAt(i);
        rows.push_back(c.m_strDisplayName + " | " + c.m_strVersion + " | " + c.m_strHttpName + " | " +
                       std::to_string(c.m_nKind) + " | " + std::to_string(c.m_nReaderId) + " | " +
                       std::to_string(c.m_nReaderClass));
    }
    return rows;
}

// Replaces the three process-wide hooks the list depends on: the reader library, the store reader
// and the error display. The tests can then script readers and stores without hardware or store
// files.
class ComponentListTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        previousLibrary_ = CPcScReaderMgr::SetLibraryName("fakectapi.dll");
        // The lambda captures the fixture, so it must not stay installed after the test ends.
        previousReader_ = SetModStoreVersionReader([this](CModStoreVersionInfo& info, const std::string& path) {
            // Keeps the part after the last backslash; without a backslash, npos + 1 wraps to 0
            // and the whole path is kept.
            storesRead_.push_back(path.substr(path.rfind('\\') + 1));
            if (path.find("ctf_trx") != std::string::npos) {
                // The fourth part comes out as a service pack: the entry built from this store
                // shows 5.2.40 SP 1.
                info.m_version.Parse("5.2.40.1");
                info.m_strHwString = "TRXK";
            } else if (path.find("ctf_lum") != std::string::npos) {
                // Parsed and therefore valid, but equal to a default CSuVersion: the case in which
                // LoadModuleStores removes the reader.
                info.m_version.Parse("0.0.0.0");
                info.m_strHwString = "LUMX";
            } else {
                // Thrown before a version is set, so ReadLocalStore reports the error and returns
                // a store that is not valid.
                ThrowExceptionExt(kErrModStoreOpen, path);
            }
        });
        previousDisplay_ = CComponentList::SetStoreErrorDisplay(
            [this](const CExceptionExt& e) { storeErrors_.push_back(e.GetCode()); });
    }
    void TearDown() override {
        // Puts back what SetUp found, which also drops a store reader that a test installed in
        // between.
        CComponentList::SetStoreErrorDisplay(previousDisplay_);
        SetModStoreVersionReader(previousReader_);
        CPcScReaderMgr::SetLibraryName(previousLibrary_);
    }

    // A connected reader as the service lists it; its identification stored as the service stores it.
    struct Reader {
        int id;
        int modelClass;
        const char* idText;
        const char* name;
        // Bytes 8 to 10, counted from 0, are the firmware triple: 03 04 0C reads as 3.4.12.
        const char* version;  // the 12 version bytes
        const char* hwId = "";
        // A negative value leaves the TPX_ACTIVE_MOD element out of the reply.
        int tpxActiveModule = -1;
    };
    // Scripts two kinds of reply to the same command: a general one that lists only the ids, and
    // one for each reader type with its details. The identification goes through the port manager
    // instead.
    void Serve(const std::vector<Reader>& readers) {
        // The USB line installed for ten readers, as the set-up program leaves it.
        const std::string line = CReaderPortMgr::GetLineKey(eReaderLineUsb);
        registry_values::WriteDword(registry_values::Root::Machine, line, "Installed", 1);
        registry_values::WriteDword(registry_values::Root::Machine, line, "MaxCount", 10);
        const std::string decl = CXmlFile::kDeclaration;
        std::string list = decl + "<CONNECTED_READERS PNP=\"9\" TC=\"4\" SID=\"\">";
        for (const Reader& r : readers) {
            const std::string id = std::to_string(r.id);
            list += "<READER ID=\"" + id + "\"/>";
            std::string element = "<READER ID=\"" + id + "\"><READER_TYPE>" + id + "</READER_TYPE><READER_PT_ID>" +
                                  std::to_string(r.modelClass) + "</READER_PT_ID><CONNECTED>2</CONNECTED>" +
                                  "<READER_NAME>" + r.name + "</READER_NAME><READER_ID>" + r.idText +
                                  "</READER_ID><READER_VERSION>" + r.version + "</READER_VERSION>" +
                                  "<READER_HW_ID>" + r.hwId + "</READER_HW_ID>";
            if (r.tpxActiveModule >= 0)
                element += "<TPX_ACTIVE_MOD>" + std::to_string(r.tpxActiveModule) + "</TPX_ACTIVE_MOD>";
            element += "</READER>";
            // This reply is tied to the reader's own READER_TYPE element, so each reader gets its
            // own name, class and version.
            fake_.InfoFor("GET_CONNECTED_READERS", "<READER_TYPE>" + id + "</READER_TYPE>", 0,
                          decl + "<CONNECTED_READERS PNP=\"9\" TC=\"4\" SID=\"\">" + element + "</CONNECTED_READERS>");
            CMemBlock idBytes;
            // strlen leaves out the terminating zero, so just the characters of the identification
            // are stored.
            idBytes.AppendBytes(reinterpret_cast<const BYTE*>(r.idText), static_cast<DWORD>(std::strlen(r.idText)));
            CReaderPortMgr::WriteIdBytes(r.id, idBytes);
        }
        // Registered after the loop, once the list holds the id of every reader.
        fake_.Info("GET_CONNECTED_READERS", 0, list + "</CONNECTED_READERS>");
    }

    testing_support::FakeCtapi fake_;
    std::vector<std::string> storesRead_;
    std::vector<int> storeErrors_;

private:
    std::string previousLibrary_;
    ModStoreVersionReader previousReader_;
    CComponentList::StoreErrorDisplay previousDisplay_;
};

TEST_F(ComponentListTest, RegistryComponentsAsTheSetUpProgramWritesThem) {
    ASSERT_TRUE(testing_support::WriteSuiteComponents());
    // Each of these fails at a different point in OnSubKey: the first has no HttpName at the final
    // check, the second has no Version to read, and the third is not a direct child of the key.
    for (const InstalledComponent& c : {
             InstalledComponent{"No Http", "1.0.0", "No Http", "", 2},             // not listed
             InstalledComponent{"No Version", "", "No Version", "NOVERSION", -1},  // not a component
             InstalledComponent{"Kavira Base Components\\Deeper", "9.9.9", "", "DEEP", -1},  // deeper: ignored
         })
        ASSERT_TRUE(testing_support::WriteInstalledComponent(c));

    CComponentList list;
    EXPECT_FALSE(list.Load());  // the preset source loads nothing
    EXPECT_EQ(list.GetSize(), 0);
    // Naming the source bypasses the preset, so the same object now loads.
    EXPECT_TRUE(list.Load(CComponentList::kRegistry));
    EXPECT_EQ(Rows(list), (std::vector<std::string>{
                              "Kavira Base Components | 7.4.3 SP 1 | BASE | 0 | 51 | 8",
                              "Kavira Control Center | 7.4.2 | DEVCENTER | 0 | 51 | 8",
                              "Quillet <signature> & API | 2.1.0 | QUILLET | 0 | 51 | 8",
                          }));
    // The three values cover the service pack cases: 1 is also appended to the version text, 0 is
    // stored without a suffix, and -1 is the default kept when the registry has no value.
    EXPECT_EQ(list.GetAt(0)->m_nServicePack, 1);
    EXPECT_EQ(list.GetAt(1)->m_nServicePack, 0);
    EXPECT_EQ(list.GetAt(2)->m_nServicePack, -1);
    EXPECT_EQ(list.GetAt(0)->m_strKeyName, "Kavira Base Components");
    // Three entries end at index 2, so 3 and -1 are the nearest indexes outside the list on either
    // side.
    EXPECT_EQ(list.GetAt(3), nullptr);
    EXPECT_EQ(list.GetAt(-1), nullptr);
}

TEST_F(ComponentListTest, ReadersOfClassesTwoFiveAndSixWithTheirModuleStores) {
    Serve({
        {2, 2, "ECV", "Kavira vinta USB 52", "03 00 00 00 07 01 02 00 03 04 0C 00"},
        {3, 1, "PP", "Kavira pinpad USB 53", "03 00 00 00 07 01 02 00 02 01 11 00"},       // class 1: none
        {4, 5, "TPX", "Kavira pinpad (a) USB 54", "03 00 00 00 07 01 02 00 04 00 03 00", "", 1},  // not module 2
        {5, 5, "TPX", "Kavira pinpad (a) USB 55", "03 00 00 00 07 01 02 00 04 00 03 00", "", 2},
        {6, 6, "TRX", "Kavira vinta (a) USB 56", "03 00 00 00 07 01 02 00 05 02 28 00", "TRXK"},
        {7, 6, "TRX", "Kavira vinta (a) USB 57", "03 00 00 00 07 01 02 00 05 02 28 00", "TRXK"},
        {8, 6, "TFX", "Kavira Lumen 58", "03 00 00 00 07 01 02 00 05 03 02 00", "LUMX"},  // store 0.0.0.0
        {9, 6, "QZ", "Kavira reader 59", "03 00 00 00 07 01 02 00 01 00 01 00", "QZZ"},     // no store
    });
    CComponentList list;
    // Readers and stores: the stores of equal hardware strings are read once more for the entry.
    EXPECT_TRUE(list.Load(CComponentList::kAll));
    // The registry is empty here, yet its loader returns TRUE, so the readers and stores are still
    // loaded. The row for reader 54 shows 0.0.1 although its bytes say 4.0.3, because module 1 is
    // active; reader 55 runs module 2 and keeps 4.0.3.
    EXPECT_EQ(Rows(list), (std::vector<std::string>{
                              "Kavira vinta USB 52 Update | 3.4.12 | FIRM_USB | 1 | 2 | 2",
                              "Kavira pinpad (a) USB 54 Update | 0.0.1 | FIRM_TPX_USB | 1 | 4 | 5",
                              "Kavira pinpad (a) USB 55 Update | 4.0.3 | FIRM_TPX_USB | 1 | 5 | 5",
                              "Kavira vinta (a) USB 56 Update | 5.2.40 | CTFIRM_TRXK | 1 | 6 | 6",
                              "Kavira vinta (a) USB 57 Update | 5.2.40 | CTFIRM_TRXK | 1 | 7 | 6",
                              "Kavira reader 59 Update | 1.0.1 | CTFIRM_QZZ | 1 | 9 | 6",
                              // one store for both readers, named after the later one without its number
                              "Kavira vinta (a) USB Modul Store | 5.2.40 SP 1 | CTFIRM_TRXK | 1 | 51 | 8",
                          }));
    // The unreadable store is shown each time it is read: for its reader and for the store entry.
    EXPECT_EQ(storeErrors_, (std::vector<int>{kErrModStoreOpen, kErrModStoreOpen}));

    // Without module stores the list keeps every class-6 reader and the result is FALSE.
    SetModStoreVersionReader([](CModStoreVersionInfo&, const std::string& path) {
        ThrowExceptionExt(kErrModStoreOpen, path);
    });
    // FALSE comes from the store loader alone; the reader entries loaded before it remain in the
    // list.
    EXPECT_FALSE(list.Load(CComponentList::kAll));
    // Readers 2, 4, 5, 6, 7, 8 and 9. Reader 8 is back because its store now fails to read instead
    // of reporting 0.0.0.0.
    EXPECT_EQ(list.GetSize(), 7);
    EXPECT_TRUE(list.Load(CComponentList::kReaders));
    // Still seven and not fourteen, since Load empties the list before it fills it.
    EXPECT_EQ(list.GetSize(), 7);
}

TEST_F(ComponentListTest, OneReadersEntryFromItsStoredVersionData) {
    Serve({{2, 2, "ECV", "Kavira vinta USB 52", "03 00 00 00 07 01 02 00 03 04 0C 00"}});
    // Only the build byte differs from the reply above, 0D against 0C, so the version shows which
    // source was used: 3.4.13 is the stored one, 3.4.12 the service's.
    CReaderPortMgr::WriteVersion(2, CMemBlock("03 00 00 00 07 01 02 00 03 04 0D 00"));
    CComponentInfo info;
    FillReaderComponentInfo(info, 2);
    EXPECT_EQ(info.m_strDisplayName, "Kavira vinta USB 01 Update");  // the port manager's display name
    EXPECT_EQ(info.m_strVersion, "3.4.13");                           // the stored version, not the service's
    EXPECT_EQ(info.m_strHttpName, "FIRM_USB");
    EXPECT_EQ(info.m_strKeyName, "ha");
    EXPECT_EQ(info.m_nKind, CComponentInfo::kHardware);
    EXPECT_EQ(info.m_nReaderClass, eModelVinta);
    // The reader name does come from the service, while the display name above is the port
    // manager's, hence 52 here and 01 there.
    EXPECT_EQ(info.m_strReaderName, "Kavira vinta USB 52");
}

TEST_F(ComponentListTest, OffersOfTheUpdateListAndNeedsUpdate) {
    ASSERT_TRUE(testing_support::WriteSuiteComponents());
    std::filesystem::create_directories(root() / "c");
    // The file written under c in the test root is the one opened below as C:\versions.dat.
    std::ofstream(root() / "c" / "versions.dat", std::ios::binary)
        << "[GENERAL]\r\nVERSION=7.5.0\r\n"
           "[BASE]\r\nCOMPNAME=Base\r\nVERSION=7.4.3\r\nSP=2\r\nSIZE=100\r\n"
           "[DEVCENTER]\r\nCOMPNAME=Device manager\r\nVERSION=7.4.2\r\nSIZE=50\r\n";
    CComponentList list;
    ASSERT_TRUE(list.Load(CComponentList::kRegistry));
    ASSERT_TRUE(list.LoadUpdateInfo("C:\\versions.dat", "EN"));
    // COMPNAME from the list has replaced the name read from the registry.
    EXPECT_EQ(list.GetAt(0)->m_strDisplayName, "Base");
    EXPECT_TRUE(list.GetAt(0)->NeedsUpdate());    // 7.4.3 SP 1 against SP 2
    EXPECT_FALSE(list.GetAt(1)->NeedsUpdate());   // the same version, no SP offered
    EXPECT_FALSE(list.GetAt(2)->NeedsUpdate());   // no section: nothing offered
    for (int i = 0; i < list.GetSize(); ++i) list.GetAt(i)->m_bSelected = TRUE;
    // The third entry counts too: it has no section, but LoadUpdateInfo gave it an offer object
    // all the same.
    EXPECT_EQ(list.CountSelected(), 3);
    // 100 for BASE and 50 for DEVCENTER; the entry without a section adds nothing.
    EXPECT_EQ(list.GetSelectedSize(), 150u);

    // The rows pin the edges of the comparison: a higher service pack wins only at equal versions,
    // a lower version loses even with SP 5, and the two-part 7.5 or the text x gives FALSE because
    // it does not parse. In the last row both service packs are -1, so TRUE means that 1.0.* ranks
    // above 1.0.0.
    struct Case {
        const char* installed;
        LONG installedSp;
        const char* offered;
        LONG offeredSp;
        BOOL needs;
    } cases[] = {
        {"7.4.3 SP 1", 1, "7.4.3", 2, TRUE},  {"7.4.3 SP 1", 1, "7.4.3", -1, FALSE},
        {"7.4.3", 0, "7.4.4", -1, TRUE},      {"7.4.3", 0, "7.4.2", 5, FALSE},
        {"7.4.3", 0, "7.5", 0, FALSE},        {"x", 0, "7.4.4", 0, FALSE},
        {"1.0.0", -1, "1.0.*", -1, TRUE},
    };
    for (const Case& c : cases) {
        CComponentInfo info;
        info.m_strVersion = c.installed;
        info.m_nServicePack = c.installedSp;
        // Without an offer the answer is FALSE whatever is installed; the same entry is asked
        // again once it has one.
        EXPECT_FALSE(info.NeedsUpdate());
        info.m_offer = std::make_unique<CComponentUpdateInfo>();
        info.m_offer->m_strVersion = c.offered;
        info.m_offer->m_nServicePack = c.offeredSp;
        EXPECT_EQ(info.NeedsUpdate(), c.needs) << c.installed << " / " << c.offered << " SP " << c.offeredSp;
    }
}

}  // namespace
