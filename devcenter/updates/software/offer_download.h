// The local copy of an offered download and its installation: the list's LOCAL_FILE names a file
// inside the data folder (a name that would leave it is refused); an earlier copy of the listed
// size and CRC is reused; otherwise the file and its detached signature ("<URL>.sig") are fetched
// to temporary names beside the target, checked for the listed size and CRC and only then renamed
// into place. Whether it may run is decided when it is used (the installer checks the signature
// over the bytes it extracts).
#pragma once

#include <string>

#include "devcenter/updates/online/file_download.h"
#include "devcenter/updates/software/update_list.h"

enum class OfferDownload { Reused, Downloaded, Failed, Refused };

// "<dataDir>\<localFile>", or empty when the name would leave the data folder.
std::string OfferLocalPath(const std::string& dataDir, const std::string& localFile);

// Makes sure the offer's file is in the data folder; `localPath` names it.
OfferDownload EnsureOfferDownloaded(const DownloadKind& kind, DownloadPage& page, ICredentialDialog* dialog,
                                    const std::string& dataDir, const std::string& url, const std::string& localFile,
                                    DWORD size, const std::string& crc, std::string& localPath);

// Whether the offer is newer than the installed version (three-part versions, then service packs).
bool OfferIsNewer(const CComponentUpdateInfo& offer, const std::string& installedVersion, LONG installedServicePack);
