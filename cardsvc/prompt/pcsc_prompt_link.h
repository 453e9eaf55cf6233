// What the reader's vendor codes need of its prompt manager: the remembered last key of a PIN
// entry and the words they send to the prompt; tests put a recording link in its place. Not the
// prompt manager itself (pipe, program start).
#pragma once

#include <memory>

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
    // Waits (bounded) until every key word the reader has written is taken into the remembered key.
    virtual BOOL WaitKeysRelayed(DWORD timeoutMs) = 0;
    // One word (and its data) to the prompt; TRUE when it was written.
    virtual BOOL SendKeyEvent(DWORD word, const CMemBlock& data) = 0;
};

class CPcScReaderUiMgr;

// The link of a reader context: its own prompt manager.
class CPcScPromptLinkUiMgr final : public IPcScPromptLink {
public:
    explicit CPcScPromptLinkUiMgr(std::unique_ptr<CPcScReaderUiMgr>& manager) : m_manager(manager) {}
    void SetLastKeyPressed(DWORD word) override;
    DWORD GetLastKeyPressed() override;
    void ResetLastKeyPressed() override;
    BOOL WaitKeysRelayed(DWORD timeoutMs) override;
    BOOL SendKeyEvent(DWORD word, const CMemBlock& data) override;

private:
    std::unique_ptr<CPcScReaderUiMgr>& m_manager;
};
