// Downloads of offered files and the comparison with what is installed.
#include "devcenter/updates/software/offer_download.h"

#include <cstdio>
#include <filesystem>

#include "common/data/mem_block.h"
#include "devcenter/updates/transfer/folder_bound_name.h"
#include "devcenter/updates/online/http_fetch.h"
#include "platform/base/root.h"
#include "platform/crypt/code_signature.h"

namespace fs = std::filesystem;

// Joins folder and name with one backslash: "C:\Data" and "cardsvc.vrnx" give
// "C:\Data\cardsvc.vrnx". An empty data folder also gives an empty result, because the join would
// otherwise start at the root of the drive.
std::string OfferLocalPath(const std::string& dataDir, const std::string& localFile) {
    if (dataDir.empty() || !StaysInsideFolder(localFile)) return {};
    return dataDir + "\\" + localFile;
}

OfferDownload EnsureOfferDownloaded(const DownloadKind& kind, DownloadPage& page, ICredentialDialog* dialog,
                                    const std::string& dataDir, const std::string& url, const std::string& localFile,
                                    DWORD size, const std::string& crc, std::string& localPath) {
    localPath = OfferLocalPath(dataDir, localFile);
    if (localPath.empty()) return OfferDownload::Refused;
    const auto target = platform::MapWindowsPath(localPath);
    if (!target) return OfferDownload::Refused;
    fs::path signature = *target;
    signature += platform::kSignatureSuffix;
    std::error_code ec;
    // The cheap tests come first and the CRC, which has to read the file, comes last. With an
    // error code, file_size returns the largest uintmax_t on failure, which no DWORD size can
    // equal. A copy without its signature beside it is fetched again.
    if (fs::is_regular_file(*target, ec) && fs::file_size(*target, ec) == size && fs::exists(signature, ec) &&
        CheckFileCrc32(localPath, crc))
        return OfferDownload::Reused;

    fs::create_directories(target->parent_path(), ec);
    const std::string partial = localPath + ".part";
    const auto partialPath = platform::MapWindowsPath(partial);
    if (!partialPath) return OfferDownload::Refused;
    if (!GetFile(kind, page, dialog, url, partial, size)) {
        fs::remove(*partialPath, ec);
        return OfferDownload::Failed;
    }
    CMemBlock signatureBytes;
    bool signatureOk = false;
    // A thrown transfer error becomes an ordinary failure here, so that the partial file is still
    // removed below.
    try {
        signatureOk = TransferFileRaw(url + platform::kSignatureSuffix, signatureBytes, HttpTransfer::Download) != FALSE;
    } catch (...) {
        signatureOk = false;
    }
    if (!signatureOk || !CheckFileCrc32(partial, crc)) {
        fs::remove(*partialPath, ec);
        return OfferDownload::Failed;
    }
    fs::path partialSignature = *partialPath;
    partialSignature += platform::kSignatureSuffix;
    {
        std::FILE* file = std::fopen(partialSignature.c_str(), "wb");
        const bool written = file != nullptr &&
                             std::fwrite(signatureBytes.GetData(), 1, signatureBytes.GetLength(), file) ==
                                 signatureBytes.GetLength();
        // Buffered bytes may reach the disk only at fclose, so a failing close counts as a failed
        // write.
        if (file != nullptr && std::fclose(file) != 0) signatureOk = false;
        if (!written || !signatureOk) {
            fs::remove(*partialPath, ec);
            fs::remove(partialSignature, ec);
            return OfferDownload::Failed;
        }
    }
    // The signature is moved first: the file takes its final name only once its signature is in
    // place, and not at all if that first rename fails.
    fs::rename(partialSignature, signature, ec);
    if (!ec) fs::rename(*partialPath, *target, ec);
    if (ec) {
        fs::remove(*partialPath, ec);
        return OfferDownload::Failed;
    }
    return OfferDownload::Downloaded;
}

// Only an offer in state 0 with a readable version can be newer. 1.2.4 beats 1.2.3; with equal
// versions, service pack 2 beats 1. An installed version that cannot be parsed counts as older
// than the offer.
bool OfferIsNewer(const CComponentUpdateInfo& offer, const std::string& installedVersion, LONG installedServicePack) {
    CSuVersion offered, installed;
    if (offer.m_nState != 0 || !ParseVersion3(offer.m_strVersion, offered)) return false;
    if (!ParseVersion3(installedVersion, installed)) return true;
    if (offered.IsGreater(installed)) return true;
    return offered.IsEqual(installed) && offer.m_nServicePack > installedServicePack;
}
