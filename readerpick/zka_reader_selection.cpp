/*
 * Picks the reader for signatures, hands its PC/SC name to the caller and reports by dialog when
 * none fits. A selection first resets the remembered values, then reads the reader list, applies
 * the choice rule, remembers the chosen reader's name and copies its PC/SC name into the caller's
 * buffer. The certificate-error dialog runs later from the remembered values alone. These are one
 * set for the whole process, guarded by a mutex, so the latest selection replaces the earlier one.
 */
#include "readerpick/zka_reader_selection.h"

#include <cstring>
#include <mutex>

#include "common/data/exception_ext.h"
#include "common/data/su_version.h"
#include "readerpick/no_sig_mod_dlg.h"

namespace {

struct Memory {
    std::mutex mutex;
    CZkaReaderSelection::Remembered values;
};
// The static is constructed on the first call, which the language makes safe against concurrent
// first calls.
Memory& TheMemory() {
    static Memory memory;
    return memory;
}

// The service reports every reader it knows; pre-connected ones are read too, so that the rule
// sees them and passes them over.
constexpr LONG kAnyConnection = 3;
constexpr LONG kConnected = 2;

// The exception code of a reader name that does not fit the caller's buffer.
constexpr int kNameTooLong = 9101;

}  // namespace

// The returned pointers refer to objects of the given manager, so it must outlive the choice. With
// connected readers of platforms 1, 5 and 2, the first becomes lastUnsuitable, the second is
// chosen and the third is never looked at.
CZkaReaderSelection::Choice CZkaReaderSelection::Choose(const CPcScReaderMgr& readers) {
    Choice choice;
    for (DWORD i = 0; i < readers.GetCount(); ++i) {
        const CPcScReaderObj* reader = readers.GetReader(i);
        // A reader in another connection state is not even noted as unsuitable, so a list of only
        // such readers leads to the no-reader dialog.
        if (reader == nullptr || reader->m_nConnected != kConnected) continue;
        if (IsSignaturePlatform(reader->m_nModelClass)) {
            choice.chosen = reader;
            break;
        }
        choice.lastUnsuitable = reader;
    }
    return choice;
}

std::string CZkaReaderSelection::PcScNameOf(const CPcScReaderObj& reader) {
    return reader.m_pcscNames.empty() ? reader.m_strPcscDev : reader.m_pcscNames.front().second;
}

// Asking whether the minimum is greater lets equal versions pass.
bool CZkaReaderSelection::IsModuleVersionSufficient(const std::string& moduleVersion,
                                                    const std::string& minimum) {
    CSuVersion module;
    CSuVersion least;
    module.Parse(moduleVersion);
    least.Parse(minimum);
    return !least.IsGreater(module);
}

int CZkaReaderSelection::GetZkaReader(const char* callerVersion, char* readerName) {
    if (readerName == nullptr) return 0;
    // Emptied before anything can fail, so a return of 0 leaves an empty string in the buffer.
    readerName[0] = '\0';
    {
        std::lock_guard lock(TheMemory().mutex);
        // Clears the previous reader name as well, so that a selection without a result does not
        // leave an older reader for the certificate-error dialog.
        TheMemory().values = {callerVersion != nullptr ? callerVersion : "", "", ""};
    }
    try {
        // Owns the readers that the choice and the dialogs point to, so it has to live until the
        // dialogs below have closed.
        CPcScReaderMgr readers;
        readers.Setup(FALSE, FALSE, kAnyConnection);
        const Choice choice = Choose(readers);
        if (choice.chosen == nullptr) {
            CNoSigModDlg dialog(choice.lastUnsuitable != nullptr ? CNoSigModDlg::eNoValidReader
                                                                 : CNoSigModDlg::eNoReader);
            dialog.m_pReader = choice.lastUnsuitable;
            dialog.DoModal();
            return 0;
        }
        // Works on a copy so that the mutex is free while a modal dialog waits for the user;
        // otherwise other calls would block until it closed.
        Remembered remembered;
        {
            std::lock_guard lock(TheMemory().mutex);
            TheMemory().values.readerName = choice.chosen->m_strReaderName;
            remembered = TheMemory().values;
        }
        // A cut name would name another reader, or none: no reader is chosen then.
        const std::string name = PcScNameOf(*choice.chosen);
        // The terminating zero needs a place too: 1023 characters fit, 1024 do not. The exception
        // ends in the handler below, so the caller gets 0 and no dialog appears.
        if (name.size() >= kReaderNameSize) ThrowExceptionExt(kNameTooLong, "reader name too long", 0, 0);
        std::memcpy(readerName, name.c_str(), name.size() + 1);

        if (!IsModuleVersionSufficient(remembered.moduleVersion, kMinModuleVersion)) {
            CNoSigModDlg dialog(CNoSigModDlg::eModuleOld);
            dialog.m_pReader = choice.chosen;
            dialog.m_strVersionDll = remembered.callerVersion;
            dialog.m_strVersionModule = remembered.moduleVersion;
            dialog.m_strVersionModuleMin = kMinModuleVersionText;
            dialog.DoModal();
        }
        return 1;
    } catch (...) {
        // The name may already have been copied when the exception came, so it is cleared again.
        readerName[0] = '\0';
        return 0;
    }
}

// Before any selection the remembered strings are empty, and the message then shows "<>" for the
// reader.
int CZkaReaderSelection::ShowLoadCertErrDlg() {
    const Remembered remembered = GetRemembered();
    CNoSigModDlg dialog(CNoSigModDlg::eLoadCertError);
    dialog.m_strReaderName = remembered.readerName;
    dialog.m_strVersionModule = remembered.moduleVersion;
    dialog.m_strVersionDll = remembered.callerVersion;
    dialog.m_nPlatformId = CNoSigModDlg::kCertErrorPlatform;
    dialog.DoModal();
    return 1;
}

// The returned copy is made before the lock is released, so the three strings belong together.
CZkaReaderSelection::Remembered CZkaReaderSelection::GetRemembered() {
    std::lock_guard lock(TheMemory().mutex);
    return TheMemory().values;
}
