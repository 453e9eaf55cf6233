/*
 * Reads the version of a module store file through an installed function and wraps every failure
 * in the suite's own error form. One mutex guards the process-wide reader, which can be exchanged
 * at any time; each reading works on its own copy. The caller's record is either filled, with the
 * local path derived from its hardware string, or reset to its empty state, never left half
 * written.
 */
#include "common/cardaccess/mod_store_version_info.h"

#include <cctype>
#include <mutex>
#include <utility>

#include "common/data/exception_ext.h"
#include "common/system/edition_data_mgr.h"

namespace {

std::mutex& ReaderMutex() {
    static std::mutex mutex;
    return mutex;
}

ModStoreVersionReader& Reader() {
    static ModStoreVersionReader reader;
    return reader;
}

constexpr int kErrFramework = 1001;
constexpr int kErrOther = 1000;

}  // namespace

std::string GetLocalModStorePath(const std::string& hardwareString) {
    // For "TRXK" the code is "trx" and the file "ctf_trx.vrnx"; a shorter string is used whole,
    // since substr clips its length.
    std::string code = hardwareString.substr(0, 3);
    for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return CEditionDataMgr::GetEditionData().m_strDataDir + "\\ctf_" + code + ".vrnx";
}

ModStoreVersionReader SetModStoreVersionReader(ModStoreVersionReader reader) {
    std::lock_guard lock(ReaderMutex());
    return std::exchange(Reader(), std::move(reader));
}

void ReadModStoreVersionInfo(CModStoreVersionInfo& info, const std::string& path, BOOL throwErrors) {
    info = CModStoreVersionInfo();
    ModStoreVersionReader reader;
    {
        std::lock_guard lock(ReaderMutex());
        // Copying lets the reader run without the lock, so a slow file holds up no exchange of
        // readers.
        reader = Reader();
    }
    try {
        if (!reader) ThrowExceptionExt(kErrModStoreOpen, path);
        reader(info, path);
        // A store without hardware string has no local path of its own.
        if (!info.m_strHwString.empty()) info.m_strLocalPath = GetLocalModStorePath(info.m_strHwString);
    } catch (const CExceptionExt&) {
        // The reader may have filled some fields before it threw, so the record is reset before
        // the error goes on with its original code.
        info = CModStoreVersionInfo();
        if (throwErrors) throw;
    } catch (const std::exception&) {
        info = CModStoreVersionInfo();
        if (throwErrors) ThrowExceptionExt(kErrFramework, path);
    } catch (...) {
        info = CModStoreVersionInfo();
        if (throwErrors) ThrowExceptionExt(kErrOther, path);
    }
}
