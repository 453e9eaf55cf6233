// The terminal operations of the signature-application object: open and close the card terminal, ask
// whether it lives and holds a card, and whether the card's signature is tied to an account.
#include <stdexcept>

#include "quillet/api/zka_sig_object_list.h"
#include "quillet/base/byte_string.h"
#include "quillet/config/zka_sig_config.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/kt/kt_command.h"
#include "quillet/kt/kt_response.h"
#include "quillet/object/zka_sig.h"
#include "quillet/pcsc/reader_observer.h"

// Finds or makes the object for a reader, hands out its handle and opens its terminal once. An
// object whose reader name equals `readerName` matches; with an empty `readerName`, so does one
// that bears the configured terminal name. The version and vendor strings are filled before the
// terminal is tried, so a caller may see them set even when the result is a failure.
C_ZkaSigResult C_ZKASIG::OPEN(int& ctHandle, std::string& readerName, std::string& apiVersion,
                              std::string& ktVersion, std::string& vendor) {
    // Captures by reference, so each log line shows the values of that moment: the caller's input
    // on entry, what was filled in on leaving.
    const auto fields = [&] {
        return std::to_string(ctHandle) + " , " + readerName + " , " + apiVersion + " , " + ktVersion + " , " + vendor;
    };
    try {
        C_ZkaSigConfig& config = C_ZkaSigConfig::Instance();
        ApiLog("C_ZKASIG OPEN - enter", fields());
        const std::string ktName = config.KtName();
        int candidate = 1;
        C_ZKASIG* object = nullptr;
        for (C_ZKASIG* o : ZkaSigObjectList::Instance().Objects()) {
            if (o == nullptr) continue;
            const bool matches = o->m_readerName == readerName || (readerName.empty() && o->m_readerName == ktName);
            if (matches) {
                object = o;
                break;
            }
            // Keeps `candidate` one above the highest handle seen so far. With handles 1, 4 and 2
            // in the list it goes 2, 5, 5, and the new object gets 5; the gap at 3 is not filled.
            // The value counts only when the loop ran to its end without a match.
            if (o->m_ctHandle >= candidate) candidate = o->m_ctHandle + 1;
        }
        if (object != nullptr) {
            ctHandle = object->m_ctHandle;
            if (readerName.empty()) readerName = ktName;
        } else {
            ctHandle = candidate;
            auto created = std::make_unique<C_ZKASIG>(readerName, candidate);
            // The raw pointer is taken before the move, since `created` is empty afterwards and
            // the rest of the method still needs the object.
            object = created.get();
            // The object joins the list before its terminal is opened. If that opening fails it
            // stays there, and the next OPEN with the same name finds it, returns the same handle
            // and tries again.
            ZkaSigObjectList::Instance().Append(std::move(created));
        }
        apiVersion = kApiVersion;
        ktVersion = object->m_ktVersion;
        vendor = object->m_ktVendor;
        if (!object->m_ktLayer) return zka_result::NoObject();
        // A second OPEN on an open terminal sends nothing and just returns the known handle and
        // strings.
        if (!object->m_ktOpened) {
            C_KTResponse response;
            response.Parse(object->m_ktLayer->OPEN());
            if (response.Failed()) {
                ApiLog("C_ZKASIG OPEN - leaving bad", fields());
                ApiLog("C_ZKASIG OPEN - result", response.Text());
                return response.GetResult();
            }
            // Set only once the answer has been parsed and found good, because CARD_AVAILABLE
            // takes this flag as leave to send its command.
            object->m_ktOpened = true;
        }
        ApiLog("C_ZKASIG OPEN - leaving", fields());
        return {};
    } catch (const C_ZkaSigException& e) {
        ApiLog("C_ZKASIG OPEN - leaving bad", fields());
        return e.Result();
    } catch (...) {
        ApiLog("C_ZKASIG OPEN - leaving unexpected bad", fields());
        // Anything not thrown as C_ZkaSigException, such as std::bad_alloc, loses its detail here
        // and becomes the general result.
        return zka_result::Unexpected();
    }
}

// Closes the terminal of the object that `ctHandle` names, which need not be this one. The object
// is not taken off the list here, so a later OPEN for its reader finds it and gives the same
// handle.
C_ZkaSigResult C_ZKASIG::CLOSE(int ctHandle) {
    const std::string handle = std::to_string(ctHandle);
    try {
        ApiLog("C_ZKASIG CLOSE - enter", handle);
        C_ZKASIG* object = GETZKASIGBYCTHANDLE(ctHandle);
        if (object == nullptr || !object->m_ktLayer) return zka_result::NoObject();
        C_KTResponse response;
        response.Parse(object->m_ktLayer->CLOSE());
        // On a failed answer the flag stays set: the terminal still counts as open and CLOSE can
        // be called again.
        if (response.Failed()) {
            ApiLog("C_ZKASIG CLOSE - leaving bad", handle);
            return response.GetResult();
        }
        object->m_ktOpened = false;
        ApiLog("C_ZKASIG CLOSE - leaving", handle);
        return {};
    } catch (const C_ZkaSigException& e) {
        ApiLog("C_ZKASIG CLOSE - leaving bad", handle);
        return e.Result();
    } catch (...) {
        ApiLog("C_ZKASIG CLOSE - leaving bad", handle);
        return zka_result::Unexpected();
    }
}

// Works on this object and its own card handle, with no lookup by terminal handle.
C_ZkaSigResult C_ZKASIG::ALIVE() {
    try {
        ApiLog("C_ZKASIG ALIVE - enter", CardHandleText());
        if (!m_ktLayer) return zka_result::NoObject();
        // The return value is not used, so a failure shows here only as an exception.
        KtCall(kKtAlive, m_ktCardHandle, false);
        ApiLog("C_ZKASIG ALIVE - leaving", CardHandleText());
        return {};
    } catch (const C_ZkaSigException& e) {
        ApiLog("C_ZKASIG ALIVE - leaving bad", ResultText(e.Result()));
        return e.Result();
    } catch (...) {
        ApiLog("C_ZKASIG ALIVE - leaving bad", "");
        return zka_result::Unexpected();
    }
}

C_ZkaSigResult C_ZKASIG::CARD_AVAILABLE(int ctHandle) {
    const std::string handle = std::to_string(ctHandle);
    try {
        ApiLog("C_ZKASIG CARD_AVAILABLE - enter", handle);
        C_ZKASIG* object = ZkaSigObjectList::Instance().Last([ctHandle](const C_ZKASIG& o) { return o.m_ctHandle == ctHandle; });
        // Handle 0 is refused even if an object should carry it; OPEN numbers new objects from 1.
        if (object == nullptr || !object->m_ktLayer || ctHandle == 0) return zka_result::NoObject();
        // Without an open terminal the answer is given at once, with no command sent: code 1 and
        // byte 01, the same pair that C_KTPCSCTransport::SendCtCommand throws when it has no
        // connection.
        if (!object->m_ktOpened) return {1, Bytes({0x01})};
        C_KTResponse response;
        response.Parse(object->m_ktLayer->Command(kKtCardAvailable));
        if (response.Failed()) {
            ApiLog("C_ZKASIG CARD AVAILABLE - leaving bad", handle);
            ApiLog("C_ZKASIG CARD AVAILABLE - result", response.Text());
            return response.GetResult();
        }
        ApiLog("C_ZKASIG CARD_AVAILASBLE - leaving", handle);
        return {};
    } catch (const C_ZkaSigException& e) {
        return e.Result();
    } catch (...) {
        return zka_result::Unexpected();
    }
}

// `connected` is written only after the record has been read; on an earlier exit it keeps the
// caller's value.
C_ZkaSigResult C_ZKASIG::CARD_ACCOUNT_CONNECTED(std::uint8_t& connected) {
    return RunFrame("C_ZKASIG CARD_ACCOUNT_CONNECTED", FrameCatch::kVeryBad, [&]() -> C_ZkaSigResult {
        ApiLog("C_ZKASIG CARD_ACCOUNT_CONNECTED - enter", CardHandleText());
        if (!m_ktLayer) return zka_result::NoObject();
        TRANSPARENTCMD(Bytes({0x00, 0xA4, 0x00, 0x0C}));
        SE1_RESTORE();
        // ISO 7816 SELECT by a two-byte file identifier, here 00 15, asking for no file data back.
        // It must come directly before the search, which names no file itself.
        TRANSPARENTCMD(Bytes({0x00, 0xA4, 0x02, 0x0C, 0x02, 0x00, 0x15}));
        // SEARCH RECORD with a zero short file identifier in P2 (07 is 00000 111 in bits), so it
        // searches the file selected just before. An answer whose byte 4 is 03 gives 0; another
        // value there, say 02, gives 1.
        const ByteString record = TRANSPARENTCMD(Bytes({0x00, 0xA2, 0x01, 0x07, 0x04, 0x04, 0x02, 0x0E, 0x03, 0x00}));
        // Byte 4 is the counter record; an answer too short to hold it is refused, never read past.
        connected = static_cast<std::uint8_t>(record.at(4)) == 0x03 ? 0 : 1;
        ApiLog("C_ZKASIG CARD_ACCOUNT_CONNECTED  - leaving", CardHandleText());
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::wait_reader_event(const std::string& readerName, int timeoutMs, int& event) {
    ApiLog("C_ZKASIG wait_reader_event - enter",
           readerName + " , " + std::to_string(timeoutMs) + " , " + std::to_string(event));
    try {
        const std::string ktName = C_ZkaSigConfig::Instance().KtName();
        // The name must equal the configured one exactly; an empty name does not stand for it, as
        // it can in OPEN.
        if (readerName != ktName) {
            ApiLog("C_ZKASIG wait_reader_event - leaving bad", std::to_string(event));
            return zka_result::OutOfRange();
        }
        // What to watch is found under the API's lock; the wait itself runs without it and without the
        // object, which another thread may use or close meanwhile.
        std::string watched = ktName;
        {
            std::lock_guard lock(ZkaSigApiLock());
            for (C_ZKASIG* o : ZkaSigObjectList::Instance().Objects())
                if (o != nullptr && o->m_readerName == ktName) {
                    // The name is copied into a string of this call, so it stays valid after the
                    // lock is gone. The first object with the configured name decides; if it has
                    // no layer or no transport, the configured name itself is watched.
                    if (o->m_ktLayer && o->m_ktLayer->HasTransport()) watched = o->m_ktLayer->WatchedReader();
                    break;
                }
        }
        ObserverWait(watched, timeoutMs, event);
        ApiLog("C_ZKASIG wait_reader_event - leaving", std::to_string(event));
        return {};
    } catch (const C_ZkaSigException& e) {
        ApiLog("C_ZKASIG wait_reader_event - leaving bad", std::to_string(event));
        return e.Result();
    } catch (...) {
        ApiLog("C_ZKASIG wait_reader_event - leaving bad", std::to_string(event));
        return zka_result::Unexpected();
    }
}

C_ZkaSigResult C_ZKASIG::cancel_wait_reader_event(const std::string& readerName) {
    ApiLog("C_ZKASIG cancel_wait_reader_event - enter", readerName);
    try {
        const std::string ktName = C_ZkaSigConfig::Instance().KtName();
        // The same exact comparison as in wait_reader_event, so a name refused there is refused
        // here with the same result.
        if (readerName != ktName) {
            ApiLog("C_ZKASIG cancel_wait_reader_event - leaving bad", "");
            return zka_result::OutOfRange();
        }
        ObserverCancel(ktName);
        ApiLog("C_ZKASIG cancel_wait_reader_event - leaving", "");
        return {};
    } catch (const C_ZkaSigException& e) {
        ApiLog("C_ZKASIG cancel_wait_reader_event - leaving bad", "");
        return e.Result();
    } catch (...) {
        ApiLog("C_ZKASIG cancel_wait_reader_event - leaving bad", "");
        return zka_result::Unexpected();
    }
}
