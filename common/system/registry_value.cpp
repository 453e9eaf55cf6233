/*
 * Keeps a value's bytes in one owned block: the setters fill it through Alloc, and the getters
 * check the type before they copy anything out.
 */
#include "common/system/registry_value.h"

#include <cstring>

BYTE* CRegistryValue::Alloc(DWORD size) {
    // The old block is freed here, so pointers from earlier GetData or Alloc calls become invalid.
    data_ = size ? std::make_unique<BYTE[]>(size) : nullptr;
    size_ = size;
    return data_.get();
}

void CRegistryValue::Free() {
    data_.reset();
    size_ = 0;
}

void CRegistryValue::SetDword(DWORD value) {
    std::memcpy(Alloc(sizeof value), &value, sizeof value);
    type_ = REG_DWORD;
}

void CRegistryValue::SetString(const char* text, BOOL expand) {
    if (text == nullptr) text = "";
    const size_t length = std::strlen(text) + 1;
    std::memcpy(Alloc(static_cast<DWORD>(length)), text, length);
    type_ = expand ? REG_EXPAND_SZ : REG_SZ;
}

BOOL CRegistryValue::GetDword(DWORD& value) const {
    if ((type_ != REG_DWORD && type_ != REG_DWORD_BIG_ENDIAN) || size_ < sizeof value) return FALSE;
    std::memcpy(&value, data_.get(), sizeof value);
    return TRUE;
}

BOOL CRegistryValue::GetString(std::string& text) const {
    if (type_ != REG_SZ && type_ != REG_EXPAND_SZ && type_ != REG_LINK) return FALSE;
    const char* chars = reinterpret_cast<const char*>(data_.get());
    // The scan is bounded by the size, as stored text may lack its zero.
    text.assign(chars ? chars : "", chars ? ::strnlen(chars, size_) : 0);
    return TRUE;
}
