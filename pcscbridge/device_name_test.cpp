// The bridge's device names and the control-code translation between the two PC/SC families.
#include <gtest/gtest.h>

#include "pcscbridge/control_code.h"
#include "pcscbridge/device_name.h"

namespace {

using pcscbridge::ParseDeviceName;

TEST(DeviceNameTest, RootAndBindingByNameOrPosition) {
    struct Case {
        const char* text;
        bool valid;
        const char* root;
        const char* reader;
        std::size_t position;
    };
    // The rejected rows mark the limits: 15 is a position but 256 is not, "0000" fails although
    // its value is 0, and a lone opening quote stays in the text, so the root no longer starts
    // with a slash.
    for (const Case& c : {
             Case{"/var/lib/kavira:0", true, "/var/lib/kavira", "", 0},
             Case{"/r:15", true, "/r", "", 15},
             Case{"/r:VARNOX Kavira pinpad/vinta USB 52", true, "/r", "VARNOX Kavira pinpad/vinta USB 52", 0},
             Case{"/r:a:b", true, "/r", "a:b", 0},  // the first colon ends the root
             Case{"\"/r:a b\"", true, "/r", "a b", 0},
             Case{"\"/r:1", false, "", "", 0},
             Case{"/r:256", false, "", "", 0},
             Case{"/r:0000", false, "", "", 0},
             Case{"/r:", false, "", "", 0},
             Case{":0", false, "", "", 0},
             Case{"r:0", false, "", "", 0},
             Case{"/r", false, "", "", 0},
             Case{"/r:bad\nname", false, "", "", 0},
         }) {
        auto name = ParseDeviceName(c.text);
        // A mismatch ends the whole test here, so the checks below never dereference an empty
        // optional.
        ASSERT_EQ(name.has_value(), c.valid) << c.text;
        if (!c.valid) continue;
        EXPECT_EQ(name->root, c.root) << c.text;
        EXPECT_EQ(name->reader, c.reader) << c.text;
        EXPECT_EQ(name->position, c.position) << c.text;
    }
}

TEST(ControlCodeTest, LiteCodesBecomeDeviceControlCodesAndOthersPass) {
    using pcscbridge::ToResourceManagerCode;
    // The low 12 bits move up by two onto 0x310000: 1 becomes 0x310004, and 3400 (0xD48) becomes
    // 0x3520, giving 0x313520. Being static assertions, these stop the build rather than fail at
    // run time.
    static_assert(ToResourceManagerCode(0x42000000u + 1) == 0x310004u);
    static_assert(ToResourceManagerCode(0x42000000u + 3400) == 0x313520u);  // the feature request
    static_assert(ToResourceManagerCode(0x42000FFFu) == 0x313FFCu);
    static_assert(ToResourceManagerCode(0x313520u) == 0x313520u);          // already translated
    // This code and the next lie just outside 0x42000000 to 0x42000FFF, one past each end, and
    // must come back unchanged.
    static_assert(ToResourceManagerCode(0x42001000u) == 0x42001000u);      // past the 12 function bits
    static_assert(ToResourceManagerCode(0x41FFFFFFu) == 0x41FFFFFFu);
    SUCCEED();
}

}  // namespace
