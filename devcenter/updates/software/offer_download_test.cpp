// An offer from the maker's list served by nginx: newer than what is installed, downloaded once
// (its signature beside it), installed by its setup script, and reused by CRC on the next run.
#include "devcenter/updates/software/offer_download.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/data/mem_block.h"
#include "devcenter/updates/online/http_fetch.h"
#include "testing/devcenter/online_test_fixture.h"
#include "testing/devcenter/transfer_file_builder.h"
#include "devcenter/updates/transfer/transfer_file_installer.h"
#include "platform/base/root.h"
#include "platform/crypt/code_signature.h"
#include "testing/web_contract.h"

namespace {

namespace fs = std::filesystem;

// A page without a window: it does not cancel, and it answers an error with IDCANCEL, so a failed
// download ends instead of being retried. The counter lets a test check how many errors would have
// been shown.
struct SilentPage : DownloadPage {
    int errors = 0;
    void ShowProgress(std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void PumpMessages() override {}
    bool IsCancelled() override { return false; }
    void ClearCancel() override {}
    int ShowError(DWORD, const std::string&) override {
        ++errors;
        return IDCANCEL;
    }
    void UseBrowser() override {}
};

// Writes the version it is given into "version.txt" beside itself.
const char kSetVersion[] = "#!/bin/sh\nprintf %s \"$1\" > \"$(dirname \"$0\")/version.txt\"\n";

// The folder "c" below root() plays drive C:, so "C:\\Data\\x" in a call and root() / "c" / "Data"
// / "x" in a check are the same file.
class OfferDownloadTest : public online_testing::OnlineTest {
protected:
    void SetUp() override {
        OnlineTest::SetUp();
        for (const char* folder : {"Kavira/cardsvc", "Data", "Temp", "Windows/System32"})
            fs::create_directories(root() / "c" / folder);
        // The installed version is simply the text of this file. The package's script overwrites
        // it, which is how a test sees that the installation really ran.
        std::ofstream(root() / "c" / "Kavira" / "cardsvc" / "version.txt") << "1.2.3";
        TrustTestSigners();
    }

    // Serves the package and a list naming it; the list's CRC is the package's.
    void Serve(const std::string& localFile, long sizeDelta = 0) {
        // The script extracts setver into the component's folder and runs it with 1.2.4; setver
        // then writes that argument into version.txt beside itself, where Installed() reads it.
        package_ = BuildTransferImage({{"setup.tfi",
                                        "EXTRACT setver, <KVINSTDIR>\\cardsvc\n"
                                        "EXECWAIT <KVINSTDIR>\\cardsvc\\setver, 1.2.4\n"},
                                       {"setver", kSetVersion}});
        ASSERT_TRUE(testing_support::WriteSignedPackage(server_, "component_updates/cardsvc.vrnx",
                                                        std::vector<std::uint8_t>(package_.begin(), package_.end()),
                                                        trusted_));
        // ComputeFileCrc32 takes a path, so the package is written to disk once just to be
        // measured.
        std::ofstream(root() / "c" / "crc.bin", std::ios::binary) << package_;
        const std::string crc = ComputeFileCrc32("C:\\crc.bin");
        char crcText[16];
        // The CRC is listed as four hex bytes with colons, 11 characters and the terminator. The
        // mask matters where char is signed: a byte 9c would otherwise be widened to ffffff9c.
        std::snprintf(crcText, sizeof crcText, "%02x:%02x:%02x:%02x", crc[0] & 0xFF, crc[1] & 0xFF, crc[2] & 0xFF,
                      crc[3] & 0xFF);
        // sizeDelta changes only the listed SIZE; the served package and its CRC stay true. With
        // -1 the list promises one byte less than the server sends.
        testing_support::WriteVersionsDat(
            server_, "[GENERAL]\nVERSION=7.0.0\n[cardsvc]\nCOMPNAME=Card service\nVERSION=1.2.4\nURL=" +
                         Url("/component_updates/cardsvc.vrnx") + "\nLOCAL_FILE=" + localFile +
                         "\nSIZE=" + std::to_string(static_cast<long>(package_.size()) + sizeDelta) + "\nCRC=" +
                         crcText + "\n");
    }

    // Fetches the list into the data folder and reads the component's offer.
    CUpdateListEntry FetchOffer() {
        // Takes the list over HTTP and through a file in the data folder, so the offer is parsed
        // from what was served rather than built by hand.
        CMemBlock list;
        EXPECT_TRUE(TransferFileRaw(Url("/component_updates/versions.dat"), list, HttpTransfer::UpdateList));
        std::ofstream(root() / "c" / "Data" / "versions.dat", std::ios::binary)
            << std::string(reinterpret_cast<const char*>(list.GetData()), list.GetLength());
        // The display name starts empty; the test expects it to come back as the list's COMPNAME.
        std::vector<CUpdateListEntry> entries = {{"cardsvc", "", {}}};
        LoadUpdateInfo("C:\\Data\\versions.dat", "EN", entries);
        return entries[0];
    }

    // A missing file reads as an empty string.
    std::string Installed() {
        std::ifstream in(root() / "c" / "Kavira" / "cardsvc" / "version.txt");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    std::string package_;
};

TEST_F(OfferDownloadTest, ANewerComponentIsDownloadedOnceInstalledAndThenReusedByItsCrc) {
    Serve("cardsvc.vrnx");
    const CUpdateListEntry entry = FetchOffer();
    const CComponentUpdateInfo& offer = entry.m_offer;
    EXPECT_EQ(entry.m_strDisplayName, "Card service");
    // 1.2.4 against 1.2.3 is decided by the version alone; the service pack of -1 plays no part
    // yet.
    EXPECT_TRUE(OfferIsNewer(offer, Installed(), -1));
    std::printf("update list: %s installed %s, offered %s (%u bytes, CRC %s)\n", entry.m_strDisplayName.c_str(),
                Installed().c_str(), offer.m_strVersion.c_str(), static_cast<unsigned>(offer.m_nSize),
                offer.m_strCrc.c_str());

    SilentPage page;
    std::string local;
    ASSERT_EQ(EnsureOfferDownloaded(kComponentDownload, page, nullptr, "C:\\Data", offer.m_strUrl,
                                    offer.m_strLocalFile, offer.m_nSize, offer.m_strCrc, local),
              OfferDownload::Downloaded);
    EXPECT_EQ(local, "C:\\Data\\cardsvc.vrnx");
    // The temporary name must be gone, since the finished file was renamed and not copied.
    EXPECT_FALSE(fs::exists(root() / "c" / "Data" / "cardsvc.vrnx.part"));

    CTransferFileInstaller installer;
    // The first folder is the one the script reaches as <KVINSTDIR>, so setver lands in
    // C:\Kavira\cardsvc beside version.txt.
    installer.SetFolders({"C:\\Kavira", "C:\\Data", "C:\\Windows", "C:\\Windows\\System32", "C:\\Temp", "EN"});
    ASSERT_TRUE(installer.RunScript(local, nullptr, FALSE, TRUE)) << installer.GetReport();
    EXPECT_EQ(Installed(), "1.2.4");
    // The versions are now equal, so the service packs decide: the list names none, and the offer
    // must not count as higher than -1.
    EXPECT_FALSE(OfferIsNewer(offer, Installed(), -1));
    std::printf("installed: signed package checked, its script run; %s is now %s\n", entry.m_strDisplayName.c_str(),
                Installed().c_str());

    // The next run finds the copy by size and CRC and fetches nothing.
    ASSERT_EQ(EnsureOfferDownloaded(kComponentDownload, page, nullptr, "C:\\Data", offer.m_strUrl,
                                    offer.m_strLocalFile, offer.m_nSize, offer.m_strCrc, local),
              OfferDownload::Reused);
    // Still one request after two calls: the second one was answered from the data folder.
    EXPECT_EQ(Requests("/component_updates/cardsvc.vrnx", 3), 1);
    std::printf("second run: the copy in the data folder is reused by its CRC (%d request for the package)\n",
                Requests("/component_updates/cardsvc.vrnx", 3));
    EXPECT_EQ(page.errors, 0);
}

TEST_F(OfferDownloadTest, ALocalNameOutsideTheDataFolderOrAnOversizedBodyLeavesNothingInPlace) {
    // A step to the parent, a full path with a drive and a path from the root. The URL, size and
    // CRC are valid each time, so the name alone causes the refusal, which comes before the
    // download starts.
    for (const char* name : {"..\\evil.vrnx", "C:\\evil.vrnx", "\\evil.vrnx"}) {
        Serve(name);
        const CUpdateListEntry entry = FetchOffer();
        SilentPage page;
        std::string local;
        EXPECT_EQ(EnsureOfferDownloaded(kComponentDownload, page, nullptr, "C:\\Data", entry.m_offer.m_strUrl,
                                        entry.m_offer.m_strLocalFile, entry.m_offer.m_nSize, entry.m_offer.m_strCrc,
                                        local),
                  OfferDownload::Refused)
            << name;
        EXPECT_FALSE(fs::exists(root() / "c" / "evil.vrnx")) << name;
    }
    Serve("cardsvc.vrnx", -1);  // the server sends one byte more than the list says
    const CUpdateListEntry entry = FetchOffer();
    SilentPage page;
    std::string local;
    EXPECT_EQ(EnsureOfferDownloaded(kComponentDownload, page, nullptr, "C:\\Data", entry.m_offer.m_strUrl,
                                    entry.m_offer.m_strLocalFile, entry.m_offer.m_nSize, entry.m_offer.m_strCrc, local),
              OfferDownload::Failed);
    // One error was shown, and the IDCANCEL answer ended the attempt without a second try.
    EXPECT_EQ(page.errors, 1);
    EXPECT_FALSE(fs::exists(root() / "c" / "Data" / "cardsvc.vrnx"));
    EXPECT_FALSE(fs::exists(root() / "c" / "Data" / "cardsvc.vrnx.part"));
}

}  // namespace
