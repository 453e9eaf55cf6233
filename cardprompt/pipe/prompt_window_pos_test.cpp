// The prompt's saved position: the user's own value wins over the machine's default, and saving
// never touches the machine's key.
#include "cardprompt/pipe/prompt_window_pos.h"

#include <gtest/gtest.h>

#include "common/system/registry_values.h"
#include "testing/temp_root.h"

namespace {

using PromptWindowPosTest = testing_support::TempRootTest;
using registry_values::Root;

constexpr char kKey[] = "Software\\VARNOX\\Kavira Base Components";

TEST_F(PromptWindowPosTest, UserValueOverMachineDefault) {
    EXPECT_EQ(LoadPromptWindowPos(3), 0xFFFFFFFFu);
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kKey, "DisplayPinPos3", 0x00100020));
    EXPECT_EQ(LoadPromptWindowPos(3), 0x00100020u);
    ASSERT_TRUE(SavePromptWindowPos(3, 300, 200));
    EXPECT_EQ(LoadPromptWindowPos(3), (300u << 16) | 200u);
    EXPECT_EQ(registry_values::GetDword(Root::Machine, kKey, "DisplayPinPos3", 0), 0x00100020u);
    EXPECT_EQ(LoadPromptWindowPos(4), 0xFFFFFFFFu);
}

}  // namespace
