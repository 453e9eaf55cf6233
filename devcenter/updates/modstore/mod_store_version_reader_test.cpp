/*
 * Tests the reader through ReadModStoreVersionInfo rather than by a direct call, using transfer
 * files built in memory and written below a temporary root. The fixture installs the reader before
 * each test and removes it afterwards, because the registration outlives the test object. One test
 * reads a good file; the other goes through missing, damaged and incomplete ones, each with the
 * throw flag on and then off.
 */
#include "devcenter/updates/modstore/mod_store_version_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/data/exception_ext.h"
#include "testing/devcenter/transfer_file_builder.h"
#include "devcenter/updates/transfer/transfer_file_header.h"
#include "testing/temp_root.h"

namespace {

class ModStoreVersionReaderTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root() / "c");
        InstallModStoreVersionReader();
    }
    void TearDown() override { SetModStoreVersionReader(nullptr); }

    // Writes into the host folder "c" but returns the Windows path of the same file, since the
    // reader is given Windows paths.
    std::string Write(const std::string& bytes) {
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before its path is used.
        std::ofstream(root() / "c" / "store.vrnx", std::ios::binary) << bytes;
        return "C:\\store.vrnx";
    }
};

// The entry is named "Version.XML" while the reader asks for "version.xml", so the lookup has to
// ignore case. The entry in front of it keeps the reader from passing by simply taking the first
// one.
std::string Store(const std::string& versionXml) {
    return BuildTransferImage({{"other.bin", "x"}, {"Version.XML", versionXml}});
}

TEST_F(ModStoreVersionReaderTest, ReadsVersionAndHardwareStringAndFormsTheLocalPath) {
    // This image is compressed, while those of the failure cases are not. The hardware string
    // comes before the version to show that element order does not matter.
    const std::string path = Write(CompressTransferImage(
        Store("<?xml version=\"1.0\"?><setup><hw_string>TRX-Plus</hw_string><version>2.5.17 SP "
              "1</version></setup>")));
    CModStoreVersionInfo info;
    ReadModStoreVersionInfo(info, path, TRUE);
    EXPECT_EQ(info.m_version.m_nValid, 1);
    EXPECT_EQ(info.m_version.Format(), "2.5.17 SP 1");
    EXPECT_EQ(info.m_strHwString, "TRX-Plus");
    EXPECT_EQ(info.m_strLocalPath, GetLocalModStorePath("TRX-Plus"));
    // Checks the file name on its own, because the line above only compares the path with the
    // result of GetLocalModStorePath.
    EXPECT_NE(info.m_strLocalPath.find("\\ctf_trx.vrnx"), std::string::npos);
}

TEST_F(ModStoreVersionReaderTest, FailuresCarryTheirCodeAndThePath) {
    std::string badCheck = Store("<setup><version>1.0.0</version><hw_string>ABC</hw_string></setup>");
    // Flips one bit of the finished image, so that "version.xml" no longer fits its check value
    // and must be reported like a missing entry.
    badCheck[kTransferFileHeaderSize + kTransferFileEntrySize + 272] ^= 1;
    struct Case {
        const char* what;
        std::optional<std::string> file;
        int code;
    } cases[] = {
        {"no file", std::nullopt, kErrModStoreOpen},
        {"not a transfer file", std::string("hello, world"), kErrModStoreOpen},
        {"no version.xml", BuildTransferImage({{"other.bin", "x"}}), kErrModStoreNoVersionXml},
        {"version.xml damaged", badCheck, kErrModStoreNoVersionXml},
        {"no setup element", Store("<install><version>1.0.0</version></install>"), kErrModStoreNoSetup},
        {"version.xml not XML", Store("version 1.0.0"), kErrModStoreNoSetup},
        {"no hw_string", Store("<setup><version>1.0.0</version></setup>"), kErrModStoreNoHwString},
        {"empty hw_string", Store("<setup><version>1.0.0</version><hw_string></hw_string></setup>"),
         kErrModStoreNoHwString},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears away the previous case's file, so that a case without one finds nothing wherever
        // it stands in the list. Removing a file that does not exist is no error.
        std::filesystem::remove(root() / "c" / "store.vrnx");
        const std::string path = c.file ? Write(*c.file) : "C:\\store.vrnx";
        CModStoreVersionInfo info;
        try {
            ReadModStoreVersionInfo(info, path, TRUE);
            // Records the missing exception but lets the checks below still run.
            ADD_FAILURE() << "no exception";
        } catch (const CExceptionExt& e) {
            EXPECT_EQ(e.GetCode(), c.code);
            EXPECT_EQ(e.GetText(), path);
        }
        // Filled in beforehand so that an empty field afterwards proves the record was cleared and
        // not merely left alone.
        info.m_strHwString = "stale";
        ReadModStoreVersionInfo(info, path, FALSE);  // swallowed: the record comes back cleared
        EXPECT_EQ(info.m_version.m_nValid, 0);
        EXPECT_EQ(info.m_strHwString, "");
        EXPECT_EQ(info.m_strLocalPath, "");
    }
}

}  // namespace
