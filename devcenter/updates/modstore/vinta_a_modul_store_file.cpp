#include "devcenter/updates/modstore/vinta_a_modul_store_file.h"

#include <cstdint>

#include "common/data/exception_ext.h"
#include "common/data/file_access.h"
#include "common/system/edition_data_mgr.h"
#include "devcenter/updates/transfer/folder_bound_name.h"
#include "devcenter/updates/modstore/mod_store_content_xml.h"
#include "devcenter/updates/modstore/mod_store_errors.h"

namespace {

bool DiskFileExists(const std::string& path) {
    std::uint64_t size = 0;
    DWORD error = 0;
    return data_files::Size(path, size, error);
}

// The container reports no cause when it does not throw: the file system's answer for the path
// stands in for it (0 when the file is there but was refused as damaged).
[[noreturn]] void ThrowNotOpened(const std::string& path) {
    std::uint64_t size = 0;
    DWORD error = 0;
    if (data_files::Size(path, size, error)) error = 0;
    ThrowExceptionExt(kErrModStoreOpen, path, static_cast<LONG>(error));
}

// Restores the container's throw mode when the store file has used it quietly.
class QuietContainer {
public:
    explicit QuietContainer(CTransferFileContainer& container)
        : container_(container), mode_(container.GetThrowOnError()) {
        container_.SetThrowOnError(FALSE);
    }
    ~QuietContainer() { container_.SetThrowOnError(mode_); }
    QuietContainer(const QuietContainer&) = delete;
    QuietContainer& operator=(const QuietContainer&) = delete;

private:
    CTransferFileContainer& container_;
    BOOL mode_;
};

}  // namespace

int CVintaAModulStoreFile::Open(const std::string& path) {
    m_nKind = kUnknownStore;
    if (!CTransferFileContainer::Open(path, FALSE)) ThrowNotOpened(path);
    if (FileExists("content.xml"))
        m_nKind = kMultipleStore;
    else if (FileExists("version.xml"))
        m_nKind = kSingleStore;
    return m_nKind;
}

void CVintaAModulStoreFile::OpenStoreForHardware(const std::string& hardwareString,
                                                 CTransferFileContainer& target) {
    const std::string& fileName = GetFileName();
    if (m_nKind != kMultipleStore) ThrowExceptionExt(kErrModStoreNotMultiple, fileName);

    std::vector<CModStoreContentEntry> stores;
    {
        QuietContainer quiet(*this);
        const BYTE* data = nullptr;
        DWORD size = 0;
        if (!ReadFile("content.xml", &data, size) || size == 0)
            ThrowExceptionExt(kErrModStoreNoContentXml, fileName);
        stores =
            ReadModStoreContentXml(std::string_view(reinterpret_cast<const char*>(data), size), fileName);
    }

    const CModStoreContentEntry* chosen = nullptr;
    for (const auto& store : stores) {
        if (store.m_strHwId == hardwareString) {
            chosen = &store;
            break;
        }
    }
    if (chosen == nullptr) ThrowExceptionExt(kErrModStoreNoStoreForHw, fileName);

    // Both names come from the file: neither may lead out of the folder it is joined to.
    const auto cut = fileName.rfind('\\');
    const std::string folder = cut == std::string::npos ? std::string() : fileName.substr(0, cut + 1);
    std::string path;
    if (StaysInsideFolder(chosen->m_strLocalFile) && DiskFileExists(folder + chosen->m_strLocalFile)) {
        path = folder + chosen->m_strLocalFile;
    } else {
        if (!StaysInsideFolder(chosen->m_strEntry))
            ThrowExceptionExt(kErrModStoreNotExtracted, chosen->m_strEntry);
        path = CEditionDataMgr::GetEditionData().m_strTempDir + chosen->m_strEntry;
        BOOL extracted = FALSE;
        try {
            QuietContainer quiet(*this);
            extracted = ExtractFile(chosen->m_strEntry, path);
        } catch (const CExceptionExt&) {
            extracted = FALSE;  // a folder that could not be made
        }
        if (!extracted) ThrowExceptionExt(kErrModStoreNotExtracted, chosen->m_strEntry);
    }
    if (!target.Open(path, FALSE)) ThrowNotOpened(path);
}
