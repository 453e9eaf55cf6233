// Registration of a reader with the smart-card subsystem: the listed device name, the friendly
// name, the group entries and their removal; the group mask from the reader's identification.
#include "cardsvc/reader/pcsc_reader_registration.h"

#include <cstring>

#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "cardsvc/reader/reader_line.h"
#include "common/cardaccess/pcsc_sub_system.h"
#include "common/cardaccess/reader_model_codes.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/service_manager.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/library.h"
#include "platform/client/objects/synch.h"
#include "platform/scard/winscard_types.h"

namespace {

using registry_values::Root;

// Works out which reader groups a reader belongs in and under which friendly name, then records
// both with the smart-card subsystem. GetReaderGroupAutomatic turns the identification bytes into
// a bit mask and sets the context's friendly name. RegisterReader waits for the device name to be
// listed, introduces the friendly name and enters it in the group of each mask bit. The names
// entered are kept in the context's m_groupNames and m_groupReaders, and ForgetReader works from
// that record. The mask and friendly name must therefore be settled before registration, and
// registration must come before removal.
constexpr const char* kDefaultGroup = "SCard$DefaultReaders";

// The subsystem's functions the registration uses, bound by name as every caller of the library.
struct Subsystem {
    using Establish = LONG (*)(DWORD, const void*, const void*, SCARDCONTEXT*);
    using Release = LONG (*)(SCARDCONTEXT);
    using List = LONG (*)(SCARDCONTEXT, const char*, char*, DWORD*);
    using Introduce = LONG (*)(SCARDCONTEXT, const char*, const char*);
    using Group = LONG (*)(SCARDCONTEXT, const char*, const char*);
    using Forget = LONG (*)(SCARDCONTEXT, const char*);

    // A function the library does not export leaves its pointer null, so Bound() has to be checked
    // before the first call through this object.
    Subsystem() : library(CPcScSubSystem::GetLibraryName().c_str()) {
        HMODULE m = library.Get();
        establish = reinterpret_cast<Establish>(GetProcAddress(m, "SCardEstablishContext"));
        release = reinterpret_cast<Release>(GetProcAddress(m, "SCardReleaseContext"));
        list = reinterpret_cast<List>(GetProcAddress(m, "SCardListReadersA"));
        introduce = reinterpret_cast<Introduce>(GetProcAddress(m, "SCardIntroduceReaderA"));
        add = reinterpret_cast<Group>(GetProcAddress(m, "SCardAddReaderToGroupA"));
        remove = reinterpret_cast<Group>(GetProcAddress(m, "SCardRemoveReaderFromGroupA"));
        forget = reinterpret_cast<Forget>(GetProcAddress(m, "SCardForgetReaderA"));
    }
    bool Bound() const { return establish && release && list && introduce && add && remove && forget; }
    // The first call asks for the length, the second fills the buffer. The result is a run of
    // zero-terminated names closed by an empty one: "A\0BC\0\0" yields "A" and "BC". The extra
    // zeroed byte ends the walk even for a length of 0. A list that grows between the calls makes
    // the second one fail, and its code goes back to the caller. Names are appended, not replaced.
    LONG ListNames(SCARDCONTEXT context, std::vector<std::string>& names) const {
        DWORD length = 0;
        LONG result = list(context, nullptr, nullptr, &length);
        if (result != SCARD_S_SUCCESS) return result;
        std::string buffer(length + 1, '\0');
        result = list(context, nullptr, buffer.data(), &length);
        if (result != SCARD_S_SUCCESS) return result;
        for (const char* p = buffer.c_str(); *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
        return SCARD_S_SUCCESS;
    }

    // Keeps the module loaded for the pointers below, so they must not be used after this object
    // has gone.
    platform::Library library;
    Establish establish = nullptr;
    Release release = nullptr;
    List list = nullptr;
    Introduce introduce = nullptr;
    Group add = nullptr;
    Group remove = nullptr;
    Forget forget = nullptr;
};

// Waits up to `ms` for the stop of the reader's workers or for its reopen (the device the registration
// waits for has gone, an unplug, and the reader is opened afresh); true when one of them came. A context
// without its events (a reader thread that made none) does not wait.
bool StoppedOrReopened(CPcScReaderContext& context, DWORD ms) {
    HANDLE events[2];
    DWORD count = 0;
    for (HANDLE event : {context.m_hStopWorkers, context.m_hReopen})
        if (event != nullptr) events[count++] = event;
    // With no event to wait on the call returns at once, whatever `ms` says.
    if (count == 0) return false;
    const DWORD result = WaitForMultipleObjects(count, events, FALSE, ms);
    // WAIT_TIMEOUT and WAIT_FAILED are both far above the one or two event indexes, so a timeout
    // and a failed wait give false alike.
    return result < WAIT_OBJECT_0 + count;
}

// The unsigned cast prints a negative result code as its eight hex digits, such as 8010002E. The
// caller adds any "0x".
std::string Hex(LONG value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return text;
}

// Whether the identification's type field (positions 5 to 9) names that model: it starts with the code
// (a display reader's field carries its display module code, which starts with the type code).
bool HasCode(const std::string& id, std::string_view code) {
    // The length check comes first because compare throws when its start lies past the end of the
    // text.
    return id.size() >= 10 && id.compare(5, code.size(), code) == 0;
}

// A reader kind the registration names by its model code alone: its model words and group bits.
struct NamedModel {
    std::string_view code;
    // Carries its own leading and trailing blank, since it is joined directly between the vendor
    // and the version.
    const char* words;
    DWORD bits;
};

// The secoder-like models: class-3 readers, known by name only.
constexpr NamedModel kClass3Models[] = {
    {reader_model_codes::kSecoder, " Kavira secoder USB ", 4},
    {reader_model_codes::kMultifunction, " Kavira multifunction USB ", 4},
    {reader_model_codes::kTlsSecoder, " Kavira secoder TLS USB ", 4},
    {reader_model_codes::kWave, " Kavira wave USB ", 4},
};

// The "EC" platform's applications, each probed with a selection on the reader's module unit
// (destination 13) and the group bit its "90 00" adds.
struct Probe {
    const char* command;
    DWORD bit;
};
// The bits index kReaderGroups: 64 is bit 6 (Geldkarte), 8 is bit 3 (ZKA-SIG) and 32 is bit 5 (Sec
// - Banking).
constexpr Probe kEcProbes[] = {{"00 A4 00 04", 64}, {"00 A4 00 07", 8}, {"00 A4 00 09", 32}};
constexpr BYTE kModuleUnit = 13;

// A missing binding, a lock not obtained or a failed exchange counts as "not answered", so the
// group bit simply stays off. The lock covers this one exchange and is released before the answer
// is judged. The answer must be exactly the two bytes 90 00; the length is tested before the bytes
// are read.
bool ProbeAnswered(CPcScReaderContext& context, const char* hex) {
    CPcScCtApiDll* ctApi = context.m_pCtApi;
    if (ctApi == nullptr || !ctApi->Lock()) return false;
    CMemBlock command(hex), answer(CPcScCtApiDll::kAnswerSize);
    BYTE dad = kModuleUnit, sad = 2;
    const BOOL sent = ctApi->Data(dad, sad, command, answer);
    ctApi->Unlock();
    return sent && answer.GetLength() == 2 && answer[0] == 0x90 && answer[1] == 0x00;
}

// Text from `from` up to, but without, `end`, or to the end of the text when `end` does not occur.
// A start past the text gives an empty string, where substr could throw.
std::string UpTo(const std::string& text, std::size_t from, char end) {
    if (from >= text.size()) return {};
    const std::size_t stop = text.find(end, from);
    return text.substr(from, stop == std::string::npos ? std::string::npos : stop - from);
}

}  // namespace

void CPcScReaderRegistration::RegisterReaderGroups(CPcScReaderContext& context) {
    // A value of 0 skips the whole registration, the friendly name included. Nothing is recorded
    // then, so ForgetReader has no names to remove.
    if (registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "PcScReaderGroups", 1) == 0) {
        context.Log("Skipping PC/SC reader groups");
        return;
    }
    const DWORD mask = context.m_pThread->GetReaderGroupMask();
    RegisterReader(context, context.m_sPcScDeviceName, mask);
}

// Listing runs in user scope, the changes in system scope. Tries 1 to 3 are followed by a second's
// wait, tries 4 to 6 by a repair that waits 4, 5 and 6 seconds, so a device name that stays
// unlisted costs about 18 seconds of waiting. A failed context or listing uses up a try without a
// wait.
void CPcScReaderRegistration::RegisterReader(CPcScReaderContext& context, const std::string& deviceName, DWORD mask) {
    CPcScSubSystem::WaitForSmartCardService(kServiceWaitMs);
    Subsystem scard;
    if (!scard.Bound()) return;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        if (StoppedOrReopened(context, 0)) {
            context.Log("CTMGR: Registration given up (stop or reopen)");
            return;
        }
        // Every try takes a fresh context, because RepairMissingReader may restart the service
        // between tries and a context does not survive that.
        SCARDCONTEXT listing = 0;
        if (scard.establish(SCARD_SCOPE_USER, nullptr, nullptr, &listing) != SCARD_S_SUCCESS) {
            context.Log("CTMGR: #ERROR can't establish SCARD Contect");
            continue;
        }
        context.Log("CTMGR: SCARD Ctx established");
        std::vector<std::string> names;
        const LONG listed = scard.ListNames(listing, names);
        bool found = false;
        // "No readers available" is an empty list rather than an error: the try goes on to the
        // wait or repair below.
        if (listed != SCARD_S_SUCCESS && listed != static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)) {
            context.Log("CTMGR: #ERROR: Can't enumerate readers (err=" + Hex(listed) +
                        ", e=" + CPcScSubSystem::FormatErrorText(listed) + ")");
            scard.release(listing);
            continue;
        }
        for (const std::string& name : names) {
            context.Log("CTMGR: -> " + name);
            if (name == deviceName) {
                context.Log("CTMGR: reader found");
                found = true;
                break;
            }
            context.Log("CTMGR: this is not the reader -> continue");
        }
        scard.release(listing);
        if (found) break;
        // The wait's result can be dropped here because the next try polls the same events first.
        // That relies on events that stay signalled after a wait, as manual-reset ones do.
        if (attempt <= 3)
            StoppedOrReopened(context, 1000);
        else
            RepairMissingReader(context, attempt);
    }
    SCARDCONTEXT system = 0;
    if (scard.establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &system) != SCARD_S_SUCCESS) {
        context.Log("CTMGR: #ERROR can't establish SCARD Contect");
        return;
    }
    // A reader without a friendly name (the box reader) joins its groups under its device name.
    if (context.m_sFriendlyName.empty()) context.m_sFriendlyName = deviceName;
    const std::string& friendly = context.m_sFriendlyName;
    // A failure is logged and the group entries are still tried, since the name may already be
    // known to the subsystem.
    const LONG introduced = scard.introduce(system, friendly.c_str(), deviceName.c_str());
    if (introduced == SCARD_S_SUCCESS)
        context.Log("CTMGR: Friendly reader name <" + friendly + "> successfully introduced");
    else
        context.Log("CTMGR: #ERROR introducing friendly reader name <" + friendly + "> err: 0x" + Hex(introduced));
    // Mask 0x05 has bits 0 and 2 set and enters the reader in "VRNX Readers" and "VRNX Class 3
    // Readers".
    for (std::size_t bit = 0; bit < kReaderGroups.size(); ++bit) {
        if ((mask & (1u << bit)) == 0) continue;
        const char* group = kReaderGroups[bit];
        const LONG added = scard.add(system, friendly.c_str(), group);
        const std::string head = "Adding Reader <" + friendly + "> To Group <" + group;
        // Successful entries alone are recorded. The two lists grow in step, one element per
        // group, so a reader in two groups has its name in m_groupReaders twice.
        if (added == SCARD_S_SUCCESS) {
            context.Log(head + ">...OK");
            context.m_groupNames.emplace_back(group);
            context.m_groupReaders.push_back(friendly);
        } else {
            context.Log(head + ">...ERROR <0x" + Hex(added) + ">");
        }
    }
    // A friendly name of its own leaves the default group; a reader registered under its device
    // name stays there.
    if (friendly != deviceName) scard.remove(system, friendly.c_str(), kDefaultGroup);
    scard.release(system);
}

void CPcScReaderRegistration::ForgetReader(CPcScReaderContext& context) {
    // Put together for the log line below; the removal itself goes by the recorded names.
    const std::string device = context.m_sVendor + " " + [&] {
        std::string model;
        context.m_pThread->GetReaderName(model);
        return model;
    }() + " " + std::to_string(context.m_pThread->GetReaderNumber());
    context.Log("Removing Reader <" + context.m_sFriendlyName + "> <" + device + "> from Group");
    if (context.m_groupReaders.empty()) return;
    CPcScSubSystem::WaitForSmartCardService(kServiceWaitMs);
    Subsystem scard;
    SCARDCONTEXT system = 0;
    // Leaving here keeps the recorded names, so a later call can try again.
    if (!scard.Bound() || scard.establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &system) != SCARD_S_SUCCESS) return;
    for (const std::string& reader : context.m_groupReaders) {
        const LONG result = scard.forget(system, reader.c_str());
        if (result == SCARD_S_SUCCESS)
            context.Log("Forget Reader <" + reader + " >...OK");
        else
            context.Log("#FEHLER: Forget Reader <" + reader + " > <ERR: " + std::to_string(result) + ">");
    }
    // Cleared even if a name could not be forgotten; such a name is logged and not tried again.
    context.m_groupNames.clear();
    context.m_groupReaders.clear();
    scard.release(system);
}

BOOL CPcScReaderRegistration::RepairMissingReader(CPcScReaderContext& context, int attempt) {
    context.Log("CTMGR: Reader not found, trying to repair...");
    context.Log("CTMGR: Trying to repair missing PC/SC device (try=" + std::to_string(attempt) + ")");
    context.Log("CTMGR: Waiting for " + std::to_string(attempt * 1000) + " ms");
    context.Log("CTMGR: Trying to restart scardsvr service...");
    // A reader that went meanwhile (or a stop) needs no repair: the smart-card service is not restarted for it.
    if (StoppedOrReopened(context, static_cast<DWORD>(attempt) * 1000)) return FALSE;
    // The status query is a test that the service can be reached: its contents are not used, and a
    // failure means no restart is attempted.
    CServiceManager manager;
    SERVICE_STATUS status{};
    if (!manager.QueryStatus(nullptr, "scardsvr", status)) {
        context.Log("CTMGR: Error - Can't determine service status");
        return FALSE;
    }
    context.Log("CTMGR: Restarting scardsvr service");
    return manager.Restart(nullptr, "scardsvr");
}

// Reads fixed positions of the identification: maker at 0, type at 5, version at 11, release
// details further on. The first matching branch decides the name and adds its bits to the maker's
// bit.
DWORD CPcScReaderRegistration::GetReaderGroupAutomatic(CPcScReaderContext& context) {
    CMemBlock idBytes(256);
    CReaderPortMgr::ReadIdBytes(context.m_nReaderId, idBytes);
    // Too short to hold the type field: the mask is 0 and the context's friendly name stays as it
    // was.
    if (idBytes.GetLength() <= 9) return 0;
    std::string id(reinterpret_cast<const char*>(idBytes.GetData()), idBytes.GetLength());
    // At least 80 characters result, so the fixed offsets below, up to 47, stay inside the text
    // even for a short identification; absent fields read as blanks.
    id.append(70, ' ');
    context.Log("ReaderID: <" + id + ">");
    std::string model;
    context.m_pThread->GetReaderName(model);
    const std::string number = std::to_string(context.m_pThread->GetReaderNumber());
    const std::string& vendor = context.m_sVendor;
    std::string friendly = vendor + " " + model + " " + number;
    DWORD mask = id.compare(0, 5, "XAVRN") == 0 ? 1 : 0;
    // In "XAVRNPP   V2.00" the V stands at 10, so the version is "2.00".
    const std::string version = id.substr(11, 4);
    using namespace reader_model_codes;
    const NamedModel* class3 = nullptr;
    for (const NamedModel& m : kClass3Models)
        if (class3 == nullptr && HasCode(id, m.code)) class3 = &m;
    if (id.compare(5, 2, kPinPad) == 0) {
        friendly = vendor + " Kavira pinpad USB " + version + " - Rel." + UpTo(id, 45, ';') + " " + number;
        mask |= 1 | 2 | 8;
        const std::string firmware = id.substr(41, 6);
        // This is a text comparison: "2.0.10" cut to five characters is "2.0.1", which sorts below
        // "2.0.3", so it is named separately. With the maker's bit, "2.0.10" gives 0x1B, while
        // "2.0.3" is not greater than itself and gives 0x0B.
        if (firmware == "2.0.10" || id.substr(41, 5) > "2.0.3") mask |= 16;
    } else if (HasCode(id, kTpxPlatform)) {
        // The release is a binary byte here, not text: a byte of value 3 prints as "Rel.3".
        friendly = vendor + " Kavira pinpad (a) USB " + version + " - Rel." +
                   std::to_string(static_cast<BYTE>(id[37])) + " " + number;
        mask |= 2 | 8 | 16;
    } else if (class3 != nullptr) {
        friendly = vendor + class3->words + version + " " + number;
        mask |= class3->bits;
    } else if (id.compare(5, 5, "     ") == 0) {
        friendly = vendor + " Kavira keyboard " + version + " " + number;
        mask |= 2 | 8;
    } else {
        bool trx = false;
        for (std::size_t i = 0; i < kTrxFamily.size() && !trx; ++i) {
            if (!HasCode(id, kTrxFamily[i])) continue;
            trx = true;
            friendly = vendor + " Kavira " + std::string(kTrxFamily[i]) + " " + version + " - Rel. " + id.substr(23, 2) +
                       " " + number;
            mask |= 4 | 16;
            // The last entry of kTrxFamily stands for the RFID group, so the order of that table
            // matters.
            if (i == kTrxFamily.size() - 1) mask |= 128;
            const CMemBlock& modules = context.m_moduleStoreInfo;
            // Records of 84 bytes; a store whose length is not a whole number of them is ignored.
            if (modules.GetLength() > 0 && modules.GetLength() % 84 == 0)
                for (DWORD at = 0; at < modules.GetLength(); at += 84) {
                    // The module id is little-endian at offset 12: 01 00 00 02 reads as
                    // 0x02000001. The top byte is widened first so that its shift cannot reach a
                    // sign bit.
                    const DWORD moduleId = modules[at + 12] | modules[at + 13] << 8 | modules[at + 14] << 16 |
                                           static_cast<DWORD>(modules[at + 15]) << 24;
                    if (moduleId == 0x02000001) mask |= 8;
                    if (moduleId == 0x02000002) mask |= 64;
                }
        }
        if (!trx && id.compare(5, 2, kEcPlatform) == 0) {
            // With "3.4.12;" at position 41, the text from 43 to the semicolon is "4.12".
            friendly = vendor + " Kavira vinta USB " + version + " - Rel." + UpTo(id, 43, ';') + " " + number;
            mask |= 4 | 8 | 16;
            // The maker's bit and the fixed bits make 0x1D; if all three probes are answered the
            // mask becomes 0x7D.
            for (const Probe& probe : kEcProbes)
                if (ProbeAnswered(context, probe.command)) mask |= probe.bit;
        } else if (!trx && HasCode(id, kCtModel)) {
            friendly = vendor + " Kavira CT USB " + version + " - Rel.0 " + number;
            mask |= 4 | 16;
        } else if (!trx && HasCode(id, kClass1)) {
            // No bits are added, so such a reader has at most the maker's bit.
            friendly = vendor + " Kavira basic USB " + version + " - Rel.0 " + number;
        } else if (!trx) {
            context.Log("# Warning - No Reader Tag found");
        }
    }
    // Checked after the branches so that the mask keeps its groups and just the name changes.
    if (registry_values::GetDword(Root::Machine, CReaderPortMgr::kProductKey, "FriendlyReaderNames", 1) == 0) {
        context.Log("Skipping friendly reader names");
        friendly = context.m_sPcScDeviceName;
    }
    // RegisterReader introduces this name; were it still empty there, the device name would take
    // its place.
    context.m_sFriendlyName = friendly;
    context.Log("SetFriendly Reader Name <" + friendly + ">");
    context.Log("GetReaderGroupAutomatic:");
    context.Log(" -> Mask: " + Hex(static_cast<LONG>(mask)));
    context.Log(" -> FN:   " + friendly);
    return mask;
}
