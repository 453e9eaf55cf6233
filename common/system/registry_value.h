// One registry value of any type as the registry class reads and writes it: the data bytes, their
// size and the type number. It converts to and from DWORD and text; it never expands environment
// references and never reads the registry itself (that is CRegistry's job).
#pragma once

#include <memory>
#include <string>

#include "platform/base/win_types.h"
#include "platform/registry/registry.h"

class CRegistryValue {
public:
    CRegistryValue() = default;
    explicit CRegistryValue(DWORD value) { SetDword(value); }
    explicit CRegistryValue(const char* text) { SetString(text, FALSE); }
    ~CRegistryValue() = default;
    CRegistryValue(const CRegistryValue&) = delete;
    CRegistryValue& operator=(const CRegistryValue&) = delete;

    // Replaces the data by a zero-filled block of `size` bytes and returns it (none for 0).
    BYTE* Alloc(DWORD size);
    // Releases the data; the size becomes 0.
    void Free();

    // 4 bytes in memory order, type REG_DWORD.
    void SetDword(DWORD value);
    // The text and its terminating zero, REG_EXPAND_SZ with `expand`, else REG_SZ; no text stores
    // the empty text.
    void SetString(const char* text, BOOL expand);
    void SetType(DWORD type) { type_ = type; }

    // TRUE and the first four bytes in memory order for REG_DWORD and REG_DWORD_BIG_ENDIAN data of
    // at least four bytes; FALSE otherwise, with `value` untouched.
    BOOL GetDword(DWORD& value) const;
    // TRUE and the data up to the first zero byte (or its end) for REG_SZ, REG_EXPAND_SZ and
    // REG_LINK; FALSE otherwise, with `text` untouched.
    BOOL GetString(std::string& text) const;

    BYTE* GetData() const { return data_.get(); }
    DWORD GetSize() const { return size_; }
    DWORD GetType() const { return type_; }

private:
    std::unique_ptr<BYTE[]> data_;
    DWORD size_ = 0;
    DWORD type_ = REG_NONE;
};
