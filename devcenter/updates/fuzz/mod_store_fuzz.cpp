// Fuzz target for the documents of a module store read from outside bytes: the input is the store's
// version.xml, its content.xml and a description page at once. Whatever is read must stay inside
// the store's entries, and a page must fill without reading past a record's fields. What was read
// then goes to the module manager's choice: every template, then clicks the input's bytes give.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/fuzz/fuzz_check.h"
#include "devcenter/updates/modstore/mod_store_description_page.h"
#include "devcenter/updates/modstore/mod_store_version_xml.h"
#include "devcenter/updates/modstore/module_mgr_choice.h"
#include "testing/devcenter/transfer_file_builder.h"
#include "devcenter/updates/modstore/vinta_a_modul_store_file.h"
#include "testing/temp_root.h"

namespace {

// A one-of-many group has exactly one of its items chosen; a forced module stays chosen and fixed.
void CheckChoice(const CModuleMgrChoice& choice) {
    for (const CModuleMgrItem& group : choice.Items()) {
        if (group.kind != CModuleMgrItem::kGroup || group.group->m_nVariant == 0) continue;
        int chosen = 0;
        for (const CModuleMgrItem& item : choice.Items())
            if (item.group == group.group && (item.kind == CModuleMgrItem::kNone || item.kind == CModuleMgrItem::kRadio))
                chosen += item.checked ? 1 : 0;
        FUZZ_CHECK(chosen == 1);
    }
    for (const CModuleMgrItem& item : choice.Items())
        if (item.kind == CModuleMgrItem::kCheck && item.module->m_bForce) FUZZ_CHECK(item.checked && !item.enabled);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000) return 0;
    static testing_support::ScopedRoot root;
    static const bool ready = std::filesystem::create_directories(root.path() / "c") || true;
    (void)ready;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::ofstream(root.path() / "c" / "fuzz.vrnx", std::ios::binary | std::ios::trunc)
        << BuildTransferImage({{"version.xml", text},
                               {"content.xml", text},
                               {"key.bin", "K"},
                               {"a.bin", "A"},
                               {"a.sig", "S"},
                               {"in.vrnx", BuildTransferImage({{"version.xml", "<setup/>"}})}});

    CVintaAModulStoreFile store;
    try {
        // Empty entries count as absent.
        FUZZ_CHECK(store.Open("C:\\fuzz.vrnx") == (text.empty() ? CVintaAModulStoreFile::kUnknownStore
                                                                : CVintaAModulStoreFile::kMultipleStore));
    } catch (const CExceptionExt&) {
        FUZZ_CHECK(false);
    }
    try {
        CTransferFileContainer target;
        store.OpenStoreForHardware("HW", target);
    } catch (const CExceptionExt&) {
    }

    CModStoreVersionXml xml(store, "EN");
    try {
        CSuVersion suite;
        suite.Parse("99.0.0");
        xml.ReadSetup(suite, "HW");
        xml.ReadGroups();
        xml.ReadTemplates();
        xml.ReadKey();
        FUZZ_CHECK(xml.m_pKey != nullptr && xml.m_nKeyLen > 0);
        xml.ReadModules([](CVintaAModule& module) {
            FUZZ_CHECK(module.m_pBinary != nullptr && module.m_nBinaryLen > 0);
            FUZZ_CHECK(module.m_pSignature != nullptr && module.m_nSignatureLen > 0);
            module.m_info.m_nId = module.m_pBinary[module.m_nBinaryLen - 1];
            module.m_info.m_nCodeSize = 100000;
        });
    } catch (const CExceptionExt&) {
    }
    for (const auto& group : xml.m_groups)
        FillDescriptionPage(text, xml.m_strLangId, "C:\\T\\", group.get(), nullptr);
    for (const auto& module : xml.m_modules) {
        FillDescriptionPage(text, xml.m_strLangId, "C:\\T\\", nullptr, module.get());
        for (const auto& templ : xml.m_templates) TemplateNamesModule(*templ, *module);
    }

    CModuleMgrChoice choice;
    choice.Build(xml.m_groups, xml.m_modules);
    CheckChoice(choice);
    for (const auto& templ : xml.m_templates) {
        choice.ApplyTemplate(templ.get());
        CheckChoice(choice);
    }
    for (std::size_t i = 0; i + 1 < size && i < 64 && !choice.Items().empty(); i += 2) {
        choice.Choose(data[i] % choice.Items().size(), data[i + 1] & 1);
        CheckChoice(choice);
    }
    const CModuleMgrChoice::Info info = choice.GetInfo();
    FUZZ_CHECK(info.freeKb <= CModuleMgrChoice::kMemoryBytes / 1024);
    FUZZ_CHECK(choice.TakeSelection() <= static_cast<int>(xml.m_modules.size()));
    return 0;
}
