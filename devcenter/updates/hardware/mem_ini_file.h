// CMemIniFile: the ini-file class read from a memory buffer instead of a disk file (a description
// text inside a package). SetBuffer copies the bytes into a buffer the object owns and loads the
// line image from it; every lookup is CIniFile's.
#pragma once

#include <cstddef>
#include <string>

#include "common/data/ini_file.h"

class CMemIniFile : public CIniFile {
public:
    static constexpr const char* kRuntimeClassName = "CMemIniFile";

    const char* GetRuntimeClassName() const override { return kRuntimeClassName; }

    // Copies `length` bytes of `text` (none with length 0) and loads the image from them.
    BOOL SetBuffer(const char* text, std::size_t length);
    void FreeBuffer();
    // The image is emptied, rewound and filled from the buffer; no file is read.
    void Load() override;
    // Nothing of a buffer reaches a disk file.
    BOOL Save(BOOL) override { return FALSE; }

private:
    std::string m_buffer;
};
