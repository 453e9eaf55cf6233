// The owner cells of the reader hand-over: for the keyboard reader, the parallel-port reader and
// USB readers 1 to 32 the id of the process that holds the reader, in memory that every process
// of the machine using the reader library shares (a named file mapping open to every user). A cell
// holds PID_NOT_VALID while nobody holds its reader. Who may write a cell is the hand-over's rule
// (under the reader's ISPID mutex), not the mapping's.
#pragma once

#include <cstdint>
#include <memory>

#include "common/cardaccess/reader_ids.h"
#include "platform/base/win_types.h"

inline constexpr DWORD PID_NOT_VALID = 0x0A000000;

class CReaderOwnerCells {
public:
    // The process's view of the cells of the current root, shared by its reader objects; null
    // when the mapping cannot be had. The view goes when its last holder does.
    static std::shared_ptr<CReaderOwnerCells> Acquire();
    ~CReaderOwnerCells();
    CReaderOwnerCells(const CReaderOwnerCells&) = delete;
    CReaderOwnerCells& operator=(const CReaderOwnerCells&) = delete;

    // The cell of a reader (ReaderId 0 keyboard, 1 parallel port, 2 to 33 USB 1 to 32);
    // PID_NOT_VALID for a reader without a cell.
    DWORD Read(ReaderId id) const;
    void Write(ReaderId id, DWORD pid);
    bool HasCell(ReaderId id) const { return CellOffset(id) >= 0; }

    // The mapping's name and layout: keyboard at 0, parallel port at 4, USB n at 8 + 4 (n - 1),
    // the initialised flag of the USB cells at 136.
    static constexpr const char* kMappingName = "KVRDRLINK32_SHARED_OWNERS";
    static constexpr DWORD kSize = 140;

private:
    explicit CReaderOwnerCells(BYTE* view) : view_(view) {}
    static long CellOffset(ReaderId id);

    BYTE* view_;
};
