// Test helper: a reader as the service's COM objects and control requests reach it (IReaderAccess),
// open or closed as the test sets it, with a scripted list record and a journal of what was asked
// of it ("Reopen", "Data 01 02 FF 80 03 00 00", "Contrast 7", "Escape 31307C 01 ...", ...).
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cardsvc/reader/reader_access.h"

namespace testing_support {

// Tests set the public fields to choose what the reader answers, then read the journal to see what
// was asked. The lock covers the journal alone, so fields that are not atomic should be set before
// other threads use the reader.
class FakeReaderAccess : public IReaderAccess {
public:
    std::atomic<bool> open{true};
    // A reopen request closes the reader (the CT-API manager's answer) unless cleared.
    std::atomic<bool> closesOnReopen{true};
    std::string hardwareTag = "TRX";
    ReaderListRecord record;
    bool failListRecord = false;
    // Any value but 0 makes Data return it at once, with the answer and both addresses untouched.
    int dataResult = 0;
    CMemBlock dataAnswer{"90 00"};
    DWORD escapeResult = 0;
    BOOL deviceResult = TRUE;
    BOOL cardInserted = FALSE;
    BOOL batchSignatureHandles = FALSE;
    DWORD activationId = 7;
    CMemBlock authCode;
    DWORD authCodeUser = 0;

    // Returns a copy made under the lock, so a test can walk it while other threads still add
    // lines.
    std::vector<std::string> Journal() {
        std::lock_guard lock(lock_);
        return journal_;
    }
    // Matches a whole line, not a part: "Contrast 7" does not find "Contrast 70".
    bool Has(const std::string& line) {
        for (const auto& entry : Journal())
            if (entry == line) return true;
        return false;
    }

    BOOL IsCtApiOpen() override { return open ? TRUE : FALSE; }
    std::string GetHardwareTag() override { return hardwareTag; }
    void SignalReopen() override {
        Add("Reopen");
        if (closesOnReopen) open = false;
    }
    int Data(BYTE& dad, BYTE& sad, const CMemBlock& command, CMemBlock& answer, DWORD) override {
        Add("Data " + Two(dad) + " " + Two(sad) + " " + Hex(command));
        if (dataResult != 0) return dataResult;
        answer = dataAnswer;
        // The reply travels the other way, so a command sent with dad 1 and sad 2 comes back with
        // dad 2 and sad 1.
        std::swap(dad, sad);
        return 0;
    }
    BOOL DeactivateICC() override { return Add("Deactivate"), TRUE; }
    BOOL SetDisplayContrast(BYTE value) override { return Add("Contrast " + std::to_string(value)), deviceResult; }
    BOOL SetDisplayBacklight(BYTE value) override { return Add("Backlight " + std::to_string(value)), deviceResult; }
    BOOL SetDisplayTimeout(DWORD seconds) override { return Add("Timeout " + std::to_string(seconds)), deviceResult; }
    void SetCardReleased(BYTE released) override { Add("Released " + std::to_string(released)); }
    // The code is logged in hex without leading zeros; the output block is left as it was,
    // whatever escapeResult says.
    DWORD ReaderEscape(DWORD code, const CMemBlock& input, CMemBlock&) override {
        char text[16];
        std::snprintf(text, sizeof text, "%X", code);
        Add(std::string("Escape ") + text + " " + Hex(input));
        return escapeResult;
    }
    void QueryReaderOptions() override { Add("QueryReaderOptions"); }
    void FillListRecord(ReaderListRecord& out) override {
        if (failListRecord) throw std::runtime_error("reader gone");
        // The caller's reader id is saved across the assignment, so one scripted record can serve
        // for any id.
        const ReaderId id = out.m_nReaderId;
        out = record;
        out.m_nReaderId = id;
    }
    DWORD GetActivationId() override { return activationId; }
    DWORD IncrementActivationId() override { return ++activationId; }
    // While a code is stored, a call by another user is ignored and a second call by the same user
    // clears it, whatever code it brings. User 5 sets, user 6 changes nothing, user 5 calls again
    // and the code is gone; then any user may set one.
    void SetAuthCode(const CMemBlock& code, DWORD user) override {
        if (authCode.GetLength() != 0 && authCodeUser != user) return;
        if (authCode.GetLength() != 0) {
            authCode.SetLength(0);
        } else {
            authCode = code;
            authCodeUser = user;
        }
    }
    // A stored code is good for one try: its user's call uses it up even on a mismatch, while
    // another user's call fails and leaves it stored.
    BOOL VerifyAuthCode(const CMemBlock& code, DWORD user) override {
        if (authCode.GetLength() != 0 && authCodeUser != user) return FALSE;
        // Compared before the code is cleared, and an empty stored code never matches, not even an
        // empty argument.
        const bool match = authCode.GetLength() != 0 && authCode == code;
        authCode.SetLength(0);
        return match ? TRUE : FALSE;
    }
    // Answers at once from the field; the wait time is ignored.
    BOOL WaitCardInserted(DWORD) override { return cardInserted; }
    BOOL ProcessBatchSignature(BYTE& dad, BYTE& sad, const CMemBlock& command, CMemBlock& answer) override {
        // Logged before the decision, so the journal also shows requests this reader declined.
        Add("BatchSignature " + Hex(command));
        if (!batchSignatureHandles) return FALSE;
        answer.AssignHex("90 00");
        dad = 2;
        sad = 1;
        return TRUE;
    }

private:
    static std::string Two(BYTE value) {
        char text[4];
        std::snprintf(text, sizeof text, "%02X", value);
        return text;
    }
    static std::string Hex(const CMemBlock& block) {
        std::string text;
        block.ToHexString(text, 4096, FALSE);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }
    void Add(const std::string& line) {
        std::lock_guard lock(lock_);
        journal_.push_back(line);
    }

    std::mutex lock_;
    std::vector<std::string> journal_;
};

}  // namespace testing_support
