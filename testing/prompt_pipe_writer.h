// Test helper: the writing end of a prompt pipe as the PC/SC service makes it. The pipe lies in the
// writer's own pipe folder under a name from the system's random source, admits the console user
// alone, starts with the hello word, and never blocks the writer: a prompt that stopped reading
// costs a bounded wait and then counts as gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace testing_support {

class CPromptPipeWriter {
public:
    static constexpr DWORD kHelloWord = 0xF0010000;
    // How long one word may wait for room in the pipe before the reader counts as gone.
    static constexpr std::uint32_t kWriteBoundMs = 200;

    CPromptPipeWriter() = default;
    ~CPromptPipeWriter() { Close(); }
    CPromptPipeWriter(const CPromptPipeWriter&) = delete;
    CPromptPipeWriter& operator=(const CPromptPipeWriter&) = delete;

    // A new pipe only `consoleUserId` may open.
    BOOL Create(std::uint32_t consoleUserId);
    const std::string& GetName() const { return m_name; }
    // Waits up to `timeoutMs` for the prompt to connect, then writes the hello word.
    BOOL WaitForReader(std::uint32_t timeoutMs);
    // The word with the extra-count bits set for `extra` (cut at 32767 bytes), then the bytes. FALSE
    // when the reader is gone or did not make room within kWriteBoundMs.
    BOOL Send(DWORD word, const std::vector<BYTE>& extra = {});
    // Writes the word and closes the pipe: what was written stays readable for the prompt.
    BOOL SendStop(DWORD word, const std::vector<BYTE>& extra = {});
    void Close();

private:
    HANDLE m_hPipe = nullptr;
    std::string m_name;
};

}  // namespace testing_support
