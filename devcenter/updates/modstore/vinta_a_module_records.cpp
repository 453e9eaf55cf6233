/*
 * Gives a module record its own copy of its binary and decides whether a template names a given
 * module.
 */
#include "devcenter/updates/modstore/vinta_a_module_records.h"

void CVintaAModule::OwnBinary(const BYTE* bytes, DWORD count) {
    // Null bytes give an empty copy whatever the count. The copy is complete before the old one is
    // released, so the source may be the record's own earlier bytes.
    auto copy = std::make_unique<std::vector<BYTE>>(bytes, bytes + (bytes != nullptr ? count : 0));
    m_pBinary = copy->data();
    m_nBinaryLen = static_cast<DWORD>(copy->size());
    m_ownedBinary = std::move(copy);
}

BOOL TemplateNamesModule(const CVintaATemplate& templ, const CVintaAModule& module) {
    for (const auto& ident : templ.m_modules) {
        if (ident.m_nModuleId == module.m_info.m_nId && ident.m_nModuleVariant == module.m_info.m_nVariant)
            return TRUE;
        if (!module.m_strFileName.empty() && module.m_strFileName == ident.m_strFileName) return TRUE;
    }
    return FALSE;
}
