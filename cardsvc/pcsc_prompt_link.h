// What the reader's vendor codes need of its prompt manager: the remembered last key of a PIN
// entry and the words they send to the prompt. Not the prompt manager itself (pipe, program start).
#pragma once

#include <atomic>

#include "common/data/mem_block.h"
#include "platform/base/win_types.h"

class IPcScPromptLink {
public:
    static constexpr DWORD kNoKey = 0x101000FF;

    virtual ~IPcScPromptLink() = default;
    // Remembers a key word: the number, cancel, OK and clear keys and the error word; others are ignored.
    virtual void SetLastKeyPressed(DWORD word) = 0;
    // The remembered key word; it is reset to "no key".
    virtual DWORD GetLastKeyPressed() = 0;
    virtual void ResetLastKeyPressed() = 0;
    // One word (and its data) to the prompt; TRUE when it was written.
    virtual BOOL SendKeyEvent(DWORD word, const CMemBlock& data) = 0;

    // The words SetLastKeyPressed keeps.
    static bool IsRememberedKey(DWORD word) {
        return (word >= 0x10100000 && word <= 0x10100003) || word == 0x101000FE;
    }
};

// A reader without a prompt: it keeps the last key, so that the PIN-pad features still answer, and
// has nobody to send words to.
class CPcScPromptLinkKeysOnly final : public IPcScPromptLink {
public:
    void SetLastKeyPressed(DWORD word) override {
        if (IsRememberedKey(word)) m_nLastKey = word;
    }
    DWORD GetLastKeyPressed() override { return m_nLastKey.exchange(kNoKey); }
    void ResetLastKeyPressed() override { m_nLastKey = kNoKey; }
    BOOL SendKeyEvent(DWORD, const CMemBlock&) override { return FALSE; }

private:
    std::atomic<DWORD> m_nLastKey{kNoKey};
};
