/*
 * Feeds CIniFile's line image from an owned string, which FreeBuffer empties without touching the
 * image until the next Load.
 */
#include "devcenter/updates/hardware/mem_ini_file.h"

BOOL CMemIniFile::SetBuffer(const char* text, std::size_t length) {
    if (text == nullptr && length != 0) return FALSE;
    m_buffer.assign(text != nullptr ? text : "", length);
    Load();
    return TRUE;
}

void CMemIniFile::FreeBuffer() {
    m_buffer.clear();
    m_buffer.shrink_to_fit();
}

void CMemIniFile::Load() { SetImage(m_buffer); }
