// A root with the pass-through test reader "KvCtApi" in it: the reader the signature API opens as it
// would a reader of the PC/SC service, and the test's hand on it (cards, keys, display, time-out,
// a failing exchange, the driver's counts) through a control channel of the test's own. Needs a root
// (KAVIRA_ROOT) whose user is privileged in it (ScopedRoot).
#pragma once

#include <string>
#include <vector>

#include "testing/kvctapi_codes.h"
#include "testing/scard_fixture.h"
#include "testing/signature_test_reader.h"

namespace testing_support {

class CtApiReader : public SignatureTestReader {
public:
    // Starts the reader of that type (false: the PIN-pad reader, true: the keyboard reader); an empty
    // text, or what went wrong.
    std::string Start(bool keyboard = false) override;
    const std::string& Name() const override { return reader_.name; }
    // Its smart-card interface, where the test controls go (for a test's other processes).
    const std::string& DevicePath() const { return reader_.path; }

    // Puts a card in (a signature card with its options as words) and waits until the resource
    // manager has seen it; a Win32 error.
    DWORD Insert(KvCtApiCard kind, const std::string& options = {}) override;
    DWORD Remove() override;
    DWORD Keys(const std::string& keys) override;
    DWORD TimeOutEntry() override;
    // Powers the card down as a power request of the service would.
    DWORD PowerDown();
    DWORD FailNextExchange();
    std::string Display();
    bool ExchangePending() override;
    KvCtApiCounts Counts() override;
    bool Served() const override { return false; }
    // The pass-through inputs since the last call ([destination][source][command] each).
    std::vector<std::string> TakeExchanges();

private:
    DWORD Send(DWORD code, const void* in, DWORD inLength, void* out = nullptr, DWORD outLength = 0,
               DWORD* returned = nullptr);

    TestReader reader_;
};

}  // namespace testing_support
