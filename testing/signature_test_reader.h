// What the signature API's end-to-end tests need of the reader they run against: a name to configure,
// cards put in and taken out, keys typed while an entry waits, a time-out, and the number of
// pass-through commands for the card and for the terminal. Two readers give it: the pass-through
// test reader, and a simulated vinta served by the installed PC/SC service.
#pragma once

#include <string>

#include "platform/base/win_types.h"
#include "testing/kvctapi_codes.h"

namespace testing_support {

class SignatureTestReader {
public:
    virtual ~SignatureTestReader() = default;

    // Starts the reader (false: the PIN-pad reader, true: the keyboard reader) with no card in it; an
    // empty text, or what went wrong.
    virtual std::string Start(bool keyboard = false) = 0;
    virtual const std::string& Name() const = 0;
    // Puts a card in (a signature card with its options as words) and waits until the smart-card API
    // reports it; a Win32 error.
    virtual DWORD Insert(KvCtApiCard kind, const std::string& options = {}) = 0;
    virtual DWORD Remove() = 0;
    // Keys: digits, 'o' OK, 'c' cancel.
    virtual DWORD Keys(const std::string& keys) = 0;
    virtual DWORD TimeOutEntry() = 0;
    // Whether a keypad entry waits for its keys.
    virtual bool ExchangePending() = 0;
    // The counts; through the service only the card and terminal commands are counted.
    virtual KvCtApiCounts Counts() = 0;
    // True when the service serves the reader: the test reader's own controls are not there.
    virtual bool Served() const = 0;
};

}  // namespace testing_support
