// The service's end of a prompt pipe: the pipe lies in the service user's own pipe folder under a
// name from the system's random source, admits the console user alone, and never blocks its writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

class CPromptPipe {
public:
    static constexpr DWORD kHelloWord = 0xF0010000;
    // How long one word may wait for room in the pipe before the reader counts as gone.
    static constexpr std::uint32_t kWriteBoundMs = 200;
    static constexpr DWORD kBufferSize = 10000;

    enum class Connection { Connected, Waiting, Gone };

    CPromptPipe() = default;
    ~CPromptPipe() { Close(); }
    CPromptPipe(const CPromptPipe&) = delete;
    CPromptPipe& operator=(const CPromptPipe&) = delete;

    // A new pipe only `consoleUserId` may open; `prefix` leads its random name.
    BOOL Create(std::uint32_t consoleUserId, const std::string& prefix = "vrnx_prompt_");
    const std::string& GetName() const { return m_name; }
    BOOL IsOpen() const { return m_hPipe != nullptr; }
    // One look whether the reader has come: Connected once it has (also when it came before this
    // call), Waiting while none has, Gone when one came and left (or there is no pipe).
    Connection Connect();
    // The process that opened the pipe, as the system host saw it open; 0 when none has.
    DWORD ClientProcessId() const;
    // Waits up to `timeoutMs` for the prompt to connect, then writes the hello word.
    BOOL WaitForReader(std::uint32_t timeoutMs);
    // The word with the extra-count bits set for `extra` (cut at 32767 bytes), then the bytes. FALSE
    // when the reader is gone or did not make room within kWriteBoundMs.
    BOOL Send(DWORD word, const std::vector<BYTE>& extra = {});
    BOOL Send(DWORD word, const BYTE* extra, std::size_t count);
    // Writes the word and closes the pipe: what was written stays readable for the prompt.
    BOOL SendStop(DWORD word, const std::vector<BYTE>& extra = {});
    void Close();

private:
    HANDLE m_hPipe = nullptr;
    std::string m_name;
};
