/*
 * Carries out one calling-home request: address, reader list, query, transfer, page check, page
 * file, restart interval. A step that fails throws, so the later ones do not run, and the file is
 * written only after the digest has matched. The caller then owns the file's folder and gives it
 * back through RemoveCallingHomePage.
 */
#include "devcenter/updates/online/calling_home_request.h"

#include <stdlib.h>

#include <fstream>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/data/exception_ext.h"
#include "common/system/edition_data_mgr.h"
#include "devcenter/updates/online/http_fetch.h"
#include "devcenter/updates/online/internet_errors.h"

namespace {

std::filesystem::path WritePageFile(const std::string& signedText) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavira-ch-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so pattern names the real folder from here
    // on.
    if (::mkdtemp(pattern.data()) == nullptr) ThrowExceptionExt(kErrInternetGeneral, "PageFile");
    const std::filesystem::path file = std::filesystem::path(pattern) / "page.htm";
    std::ofstream out(file, std::ios::binary);
    out.write(signedText.data(), static_cast<std::streamsize>(signedText.size()));
    // The stream remembers earlier errors, so a failed open or write is noticed here too. The
    // folder is removed at once because the caller never learns its path.
    if (!out.flush()) {
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
        ThrowExceptionExt(kErrInternetGeneral, "PageFile");
    }
    return file;
}

}  // namespace

CallingHomePage RequestCallingHomePage(const std::string& commandLine) {
    // Read first, so a refused address ends the run before readers or network are touched.
    const std::string url = CallingHomeServerUrl();
    {
        CPcScReaderMgr readers;
        readers.Setup(TRUE, FALSE, 2);
    }
    // Goes in as the request text and is used as the answer after the call.
    std::string readerList = kConnectedReadersRequest;
    if (!CPcScReaderMgr::InfoRequest("GET_CONNECTED_READERS", readerList))
        ThrowExceptionExt(kErrInternetGeneral, "CPcScReaderMgr::InfoRequest ()");
    const std::string query =
        BuildCallingHomeQuery(CEditionDataMgr::GetSuiteVersion(), readerList, CallingHomeClientValue(commandLine));
    CMemBlock body;
    TransferFileRaw(url + "?" + query, body, HttpTransfer::CallingHome);
    std::string pageText(reinterpret_cast<const char*>(body.GetBytes()), body.GetLength());
    // The page ends at the first zero byte; anything behind it is dropped before the check.
    if (const auto zero = pageText.find('\0'); zero != std::string::npos) pageText.resize(zero);
    const std::string signedText = CheckPageDigest(pageText);
    CallingHomePage page;
    page.pageFile = WritePageFile(signedText);
    page.parameters = ReadPageParameters(pageText);
    // ReadPageParameters has already raised the value to at least 60.
    CPcScReaderMgr::SendParamInt("SET_PARAM_CH_RESTART", "CH_RESTART", page.parameters.restart);
    return page;
}

void RemoveCallingHomePage(const CallingHomePage& page) {
    // A page that was never filled has no path and so no folder to remove.
    if (page.pageFile.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(page.pageFile.parent_path(), ignored);
}
