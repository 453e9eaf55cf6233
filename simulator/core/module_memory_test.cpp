// The module memory of the TRX-platform readers: what the reader takes, what it refuses, and its
// commands through the card terminal (transfer buffer, load, check, memory figures, module list).
#include <gtest/gtest.h>

#include "simulator/core/apdu.h"
#include "simulator/core/ct_terminal.h"
#include "simulator/core/module_memory.h"
#include "testing/modstore/module_store_maker.h"

namespace sim {
namespace {

using testing_support::TestStoreModule;

// The tests call this twice with the same numbers, once for the image to load and once for the one
// to sign, so equal arguments must give equal bytes.
Bytes Image(std::uint32_t id, std::uint32_t codeSize = 4096) {
    TestStoreModule m;
    m.id = id;
    m.codeSize = codeSize;
    return testing_support::MakeModuleImage(m);
}

// The steps share one memory and build on each other: no key, a refused key, an accepted key,
// refused loads, accepted loads, then the delete. Moving a step changes what the later ones find.
TEST(ModuleMemoryTest, LoadsOnlySignedImagesThatFitAfterAKeyOfTheAuthority) {
    ModuleMemory memory = ModuleMemory::FactoryOf(*FindModel("vinta-a"));
    ASSERT_EQ(memory.Modules().size(), 2u);  // SECODER and DISPLAY
    EXPECT_EQ(memory.FreeBytes(), ModuleMemory::kTotalBytes - 2 * 0x8000);

    const Bytes image = Image(0x01000010);
    const Bytes signature = testing_support::SignModuleImage(image);
    // The missing key is reported first, although image and signature are both good.
    EXPECT_EQ(memory.Load(image, signature), module_result::kNoKey);
    EXPECT_EQ(memory.UpdateKey(testing_support::StoreKeyCertificate(true)), module_result::kKeyRefused);
    EXPECT_FALSE(memory.HasKey());
    EXPECT_EQ(memory.UpdateKey(testing_support::StoreKeyCertificate()), module_result::kOk);

    Bytes damaged = signature;
    // One flipped bit keeps the length right, so the refusal has to come from the verification
    // itself.
    damaged[7] ^= 1;
    Bytes truncated = image;
    // The header now states one code byte more than there is. The signature no longer fits either,
    // but parsing comes first, hence kBadImage.
    truncated.pop_back();
    const struct {
        const char* what;
        Bytes image, signature;
        std::uint8_t result;
    } cases[] = {
        {"a stranger's signature", image, testing_support::SignModuleImage(image, true), module_result::kBadSignature},
        {"a damaged signature", image, damaged, module_result::kBadSignature},
        {"a cut image", truncated, signature, module_result::kBadImage},
        {"the store object's id", Image(1), testing_support::SignModuleImage(Image(1)), module_result::kBadImage},
        {"more code than the free memory", Image(0x01000011, 200000),
         testing_support::SignModuleImage(Image(0x01000011, 200000)), module_result::kNoRoom},
    };
    // The cases run against the same memory, so each must leave just the two factory modules
    // behind. The 200000-byte image is properly signed and thus gets as far as the room test,
    // where only 190464 bytes are free.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(memory.Load(c.image, c.signature), c.result);
        EXPECT_EQ(memory.Modules().size(), 2u);
    }
    EXPECT_EQ(memory.Load(image, signature), module_result::kOk);
    EXPECT_EQ(memory.Load(image, signature), module_result::kOk);  // the same module again replaces it
    ASSERT_EQ(memory.Modules().size(), 3u);
    EXPECT_EQ(memory.Modules().back().image.id, 0x01000010u);

    // A check looks at the key it is given and the whole memory, and keeps nothing.
    EXPECT_EQ(ModuleMemory::Check(testing_support::StoreKeyCertificate(), Image(0x01000011, 200000),
                                  testing_support::SignModuleImage(Image(0x01000011, 200000))),
              module_result::kOk);
    // The key is judged before the image, so a good image and signature do not help.
    EXPECT_EQ(ModuleMemory::Check(testing_support::StoreKeyCertificate(true), image, signature),
              module_result::kKeyRefused);
    EXPECT_EQ(memory.DeleteAll(), module_result::kOk);
    EXPECT_TRUE(memory.Modules().empty());
    EXPECT_EQ(memory.Deletes(), 1u);
}

// Drives the same memory through the terminal's commands. Each test gets a fresh terminal, but
// within a test the transfer buffer, the key and the modules carry over from one command to the
// next.
class ModuleCommandsTest : public ::testing::Test {
protected:
    // The terminal's answer bytes to a vendor command.
    Bytes Send(Bytes command) {
        // No answer becomes empty bytes, which fail the comparison in the test instead of being
        // dereferenced.
        auto answer = terminal_.Command(1, command, 0);
        return answer ? answer->bytes : Bytes{};
    }
    // Puts the bytes into the transfer buffer in pieces and runs the request; the reader's result.
    Bytes Request(std::uint8_t p1, const Bytes& buffer) {
        // The test for 0 sends one piece even for an empty buffer. 500 bytes go out as 240, 240
        // and 20; the first piece starts the buffer anew and the others add to it.
        for (std::size_t at = 0; at == 0 || at < buffer.size(); at += 240) {
            const std::size_t n = std::min<std::size_t>(240, buffer.size() - at);
            Bytes piece = {0xFF, 0xB3, static_cast<std::uint8_t>(at == 0 ? 0 : 1), 0x00, static_cast<std::uint8_t>(n)};
            piece.insert(piece.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at),
                         buffer.begin() + static_cast<std::ptrdiff_t>(at + n));
            EXPECT_EQ(Send(piece), (Bytes{0x90, 0x00}));
            if (n == 0) break;
        }
        return Send({0xFF, 0xB4, p1, 0x00});
    }
    // Puts a four-byte length, low byte first, before the bytes: an image of 8268 bytes starts
    // with 4C 20 00 00.
    static void Part(Bytes& out, const Bytes& part) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(part.size() >> (8 * i)));
        out.insert(out.end(), part.begin(), part.end());
    }

    CtTerminal terminal_{*FindModel("vinta-a"), [](const std::string&) {}};
};

TEST_F(ModuleCommandsTest, DeleteKeyLoadAndFiguresChangeTheModuleList) {
    const Bytes image = Image(0x01000020, 8192);
    const Bytes signature = testing_support::SignModuleImage(image);
    Bytes check;
    Part(check, testing_support::StoreKeyCertificate());
    Part(check, image);
    Part(check, signature);
    // Passes before any key update, because the check brings its own certificate as the first
    // part.
    EXPECT_EQ(Request(0x03, check), (Bytes{0x00, 0x90, 0x00}));

    // Clears the factory modules, so the figures and the list below show the loaded module alone.
    EXPECT_EQ(Send({0xFF, 0xB2, 0x00, 0x00}), (Bytes{0x00, 0x90, 0x00}));
    EXPECT_EQ(Request(0x01, testing_support::StoreKeyCertificate()), (Bytes{0x00, 0x90, 0x00}));
    Bytes load;
    Part(load, image);
    Part(load, signature);
    EXPECT_EQ(Request(0x02, load), (Bytes{0x00, 0x90, 0x00}));
    Bytes broken = load;
    // The signature's length now promises one byte more than follows, so the request itself is
    // refused, not the signature.
    broken.pop_back();
    EXPECT_EQ(Request(0x02, broken), (Bytes{module_result::kBadRequest, 0x90, 0x00}));

    const Bytes figures = Send({0xFF, 0x80, 0x05, 0x00});
    ASSERT_EQ(figures.size(), 10u);
    // Three bytes of each number are enough: 256000 is 0x03E800 and arrives as 00 E8 03.
    EXPECT_EQ(figures[0] | figures[1] << 8 | figures[2] << 16, 256000);
    EXPECT_EQ(figures[4] | figures[5] << 8 | figures[6] << 16, 256000 - 8192);

    // The list: the store record's object, then the loaded module with the image's header.
    const Bytes list = Send({0xFF, 0x80, 0x00, 0x00, 0x00});
    // Two entries of 84 bytes and the status word make 170 bytes.
    ASSERT_EQ(list.size(), 2 * 84u + 2);
    EXPECT_EQ(list[12], 1);
    const std::uint8_t* module = list.data() + 84;
    EXPECT_EQ(module[12] | module[13] << 8 | module[14] << 16 | module[15] << 24, 0x01000020);
    EXPECT_EQ(module[24] | module[25] << 8, 8192);
    // Reads up to the first zero byte, so the name must be terminated within the entry.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(module + 48)), "MODULE");
}

}  // namespace
}  // namespace sim
