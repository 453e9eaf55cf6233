// The module manager's choice: what the tree starts with, what templates choose, what the exclusive
// rule clears, and the memory figures.
#include <gtest/gtest.h>

#include <string>

#include "devcenter/updates/modstore/module_mgr_choice.h"
#include "platform/base/text_case.h"

namespace {

// Groups: "base" (check boxes: A forced, B, C exclusive), "lang" (one of many: D, E), "extra"
// (one of many: F exclusive). B and D are in the reader. Templates: "t1" names B and E, "t2" C by
// its file name.
class ModuleMgrChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        AddGroup("base", 0);
        AddGroup("lang", 1);
        AddGroup("extra", 1);
        AddGroup("empty", 0);
        AddModule("A", "base", 0x100, 40000).m_bForce = TRUE;
        AddModule("B", "base", 0x101, 30000).m_bSelected = TRUE;
        AddModule("C", "base", 0x102, 20000).m_bExclusive = TRUE;
        modules_.back()->m_strFileName = "c_file";
        AddModule("D", "LANG", 0x103, 10000).m_bSelected = TRUE;
        AddModule("E", "lang", 0x104, 10000);
        AddModule("F", "extra", 0x105, 5000).m_bExclusive = TRUE;
        AddModule("G", "nowhere", 0x106, 1000);
        for (auto& m : modules_) m->m_bInReader = m->m_bSelected;
        t1_.m_modules = {{0x101, 0, ""}, {0x104, 0, ""}};
        t2_.m_modules = {{0x999, 0, "c_file"}};
        choice_.Build(groups_, modules_);
    }
    void AddGroup(const char* id, DWORD variant) {
        groups_.push_back(std::make_unique<CVintaAModuleGroup>());
        groups_.back()->m_strId = id;
        groups_.back()->m_nVariant = variant;
    }
    CVintaAModule& AddModule(const char* name, const char* group, DWORD id, DWORD size) {
        modules_.push_back(std::make_unique<CVintaAModule>());
        CVintaAModule& m = *modules_.back();
        m.m_desc.m_strText = name;
        m.m_strGroup = group;
        m.m_info.m_nId = id;
        m.m_info.m_nCodeSize = size;
        for (auto& g : groups_)
            if (platform::EqualNoCase(g->m_strId, group)) ++g->m_nModuleCount;
        return m;
    }
    std::size_t Index(const char* name) const {
        for (std::size_t i = 0; i < choice_.Items().size(); ++i) {
            const auto& item = choice_.Items()[i];
            if (item.module != nullptr && item.module->m_desc.m_strText == name) return i;
        }
        return choice_.Items().size();
    }
    std::size_t NoneOf(const char* group) const {
        for (std::size_t i = 0; i < choice_.Items().size(); ++i) {
            const auto& item = choice_.Items()[i];
            if (item.kind == CModuleMgrItem::kNone && item.group->m_strId == group) return i;
        }
        return choice_.Items().size();
    }
    // The tree as text: groups by id, "-" for do-not-install, modules by name; "*" chosen, "#" disabled.
    std::string Tree() const {
        std::string out;
        for (const auto& item : choice_.Items()) {
            if (!out.empty()) out += ' ';
            if (item.kind == CModuleMgrItem::kGroup) {
                out += item.group->m_strId + ":";
                continue;
            }
            out += item.kind == CModuleMgrItem::kNone ? std::string("-") : item.module->m_desc.m_strText;
            if (item.checked) out += '*';
            if (!item.enabled) out += '#';
        }
        return out;
    }

    std::vector<std::unique_ptr<CVintaAModuleGroup>> groups_;
    std::vector<std::unique_ptr<CVintaAModule>> modules_;
    CVintaATemplate t1_, t2_;
    CModuleMgrChoice choice_;
};

TEST_F(ModuleMgrChoiceTest, StartsFromTheReadersModulesAndTemplatesPresetTheChoice) {
    // Groups without modules and modules without a group are left out; the forced module is
    // checked and cannot be changed; a one-of-many group without a module in the reader chooses
    // its do-not-install item.
    EXPECT_EQ(Tree(), "base: A*# B* C lang: - D* E extra: -* F");
    EXPECT_FALSE(choice_.Choose(Index("A"), FALSE));
    EXPECT_FALSE(choice_.Choose(0, TRUE));              // a group item
    EXPECT_FALSE(choice_.Choose(Index("D"), FALSE));    // a radio item is left by choosing another
    EXPECT_EQ(Tree(), "base: A*# B* C lang: - D* E extra: -* F");

    choice_.ApplyTemplate(&t1_);
    EXPECT_EQ(Tree(), "base: A*# B* C lang: - D E* extra: -* F");
    choice_.ApplyTemplate(&t2_);  // by file name; the forced module stays
    EXPECT_EQ(Tree(), "base: A*# B C* lang: -* D E extra: -* F");
    choice_.ApplyTemplate(nullptr);  // the user's own choice: nothing changes
    EXPECT_EQ(Tree(), "base: A*# B C* lang: -* D E extra: -* F");
}

TEST_F(ModuleMgrChoiceTest, AnExclusiveModuleClearsTheOtherChoicesAndAnyOtherChoiceClearsIt) {
    const struct Step {
        const char* what;
        const char* item;  // a module, or "-group" for its do-not-install item
        BOOL checked;
        const char* tree;
    } steps[] = {
        {"E chosen", "E", TRUE, "base: A*# B* C lang: - D E* extra: -* F"},
        {"exclusive F in a one-of-many group", "F", TRUE, "base: A*# B C lang: -* D E extra: - F*"},
        {"B chosen clears F", "B", TRUE, "base: A*# B* C lang: -* D E extra: -* F"},
        {"exclusive check box C stays chosen alone", "C", TRUE, "base: A*# B C* lang: -* D E extra: -* F"},
        {"D chosen clears C", "D", TRUE, "base: A*# B C lang: - D* E extra: -* F"},
        {"F chosen, then cleared by its do-not-install", "F", TRUE, "base: A*# B C lang: -* D E extra: - F*"},
        {"clearing an exclusive module leaves the rest", "-extra", TRUE, "base: A*# B C lang: -* D E extra: -* F"},
        {"C chosen and cleared again", "C", TRUE, "base: A*# B C* lang: -* D E extra: -* F"},
        {"C cleared", "C", FALSE, "base: A*# B C lang: -* D E extra: -* F"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::size_t index = step.item[0] == '-' ? NoneOf(step.item + 1) : Index(step.item);
        EXPECT_TRUE(choice_.Choose(index, step.checked));
        EXPECT_EQ(Tree(), step.tree);
    }
}

TEST_F(ModuleMgrChoiceTest, MemoryFiguresAndTheSelectionTaken) {
    // A 40000, B 30000 chosen.
    CModuleMgrChoice::Info info = choice_.GetInfo();
    EXPECT_EQ(info.count, 3);  // A, B and D
    EXPECT_EQ(info.bytes, 80000u);
    EXPECT_EQ(info.freeKb, (256000u - 80000u) / 1024);
    EXPECT_EQ(info.barPercent, 31);

    // Chosen code sizes of 131072 bytes: 122 KB free, the bar at 51.
    modules_[0]->m_info.m_nCodeSize = 131072 - 30000 - 10000;
    info = choice_.GetInfo();
    EXPECT_EQ(info.freeKb, 122u);
    EXPECT_EQ(info.barPercent, 51);
    // More than the memory: nothing free (not a wrapped number).
    modules_[0]->m_info.m_nCodeSize = 300000;
    EXPECT_EQ(choice_.GetInfo().freeKb, 0u);

    EXPECT_EQ(choice_.TakeSelection(), 1);  // A is forced, so chosen, and not in the reader
    choice_.Choose(Index("E"), TRUE);
    EXPECT_EQ(choice_.TakeSelection(), 3);  // A, D out, E in
    EXPECT_TRUE(modules_[4]->m_bSelected);
    EXPECT_FALSE(modules_[3]->m_bSelected);
}

}  // namespace
