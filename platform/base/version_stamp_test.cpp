/*
 * Checks the stamp reader against a library that the build stamped, against stamped files written
 * by the test helper, and against files that carry no stamp. The damage tests load such a written
 * file into memory, change or shorten the bytes, write them out under another name and read that
 * file back. They accept a missing stamp, but where a cut file still gives one, its strings must
 * be complete.
 */
#include "platform/base/version_stamp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "testing/stamped_file.h"
#include "testing/temp_root.h"

namespace {

// Goes by the running program's own path, so the library beside it is found whatever the working
// directory is.
std::filesystem::path OwnFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

std::vector<char> Contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// A new file each time: truncating a file the disk has not written yet makes some file systems
// flush it first.
void Write(const std::filesystem::path& path, const std::vector<char>& bytes) {
    std::filesystem::remove(path);
    // The stream is a temporary that closes at the end of the statement, so the bytes are written
    // out before ReadVersionStamp opens the file.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class VersionStampTest : public testing_support::TempRootTest {};

TEST_F(VersionStampTest, BuiltLibrariesCarryTheBuildsStamp) {
    auto stamp = platform::ReadVersionStamp(OwnFolder() / "libfakeprobe.so");
    ASSERT_TRUE(stamp.has_value());
    // operator[] adds a missing name with an empty value, so a string that the stamp lacks shows
    // up as a mismatch here and not as an exception.
    EXPECT_EQ(stamp->strings["CompanyName"], "VARNOX");
    EXPECT_EQ(stamp->strings["ProductName"], "Kavira Base Components");
    EXPECT_EQ(stamp->strings["FileDescription"], "fakeprobe");
    EXPECT_EQ(stamp->strings["OriginalFilename"], "libfakeprobe.so");
    EXPECT_EQ(stamp->strings["FileVersion"], KAVIRA_VERSION_TEXT);
    EXPECT_EQ(stamp->strings["ProductVersion"], KAVIRA_VERSION_TEXT);
    const std::string numbers =
        std::to_string(stamp->fileVersion[0]) + "." + std::to_string(stamp->fileVersion[1]) + "." +
        std::to_string(stamp->fileVersion[2]) + "." + std::to_string(stamp->fileVersion[3]);
    EXPECT_EQ(numbers, KAVIRA_VERSION_TEXT);
    EXPECT_EQ(stamp->productVersion, stamp->fileVersion);
}

TEST_F(VersionStampTest, FilesWithoutAStampHaveNone) {
    Write(root() / "text", {'h', 'e', 'l', 'l', 'o'});
    Write(root() / "empty", {});
    EXPECT_FALSE(platform::ReadVersionStamp(root() / "text"));
    EXPECT_FALSE(platform::ReadVersionStamp(root() / "empty"));
    EXPECT_FALSE(platform::ReadVersionStamp(root() / "missing"));
    EXPECT_FALSE(platform::ReadVersionStamp(root()));            // a folder
    EXPECT_FALSE(platform::ReadVersionStamp("/proc/self/exe"));  // tests are not stamped
}

TEST_F(VersionStampTest, WrittenStampsReadBack) {
    platform::VersionStamp written;
    written.fileVersion = {3, 99, 7, 12};
    written.productVersion = {65535, 0, 1, 2};
    // The empty value must survive the round trip, since only an empty name ends the list of
    // strings.
    written.strings = {{"FileVersion", "3, 99, 7, 12"}, {"Comments", ""}, {"CompanyName", "VARNOX"}};
    testing_support::WriteStampedFile(root() / "stamped.dll", written);
    auto read = platform::ReadVersionStamp(root() / "stamped.dll");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->fileVersion, written.fileVersion);
    EXPECT_EQ(read->productVersion, written.productVersion);
    EXPECT_EQ(read->strings, written.strings);
}

// Cut or damaged files give the stamp or none, never a crash or a read past the data.
TEST_F(VersionStampTest, DamagedFilesAreSafe) {
    platform::VersionStamp stamp;
    stamp.strings = {{"CompanyName", "VARNOX"}};
    testing_support::WriteStampedFile(root() / "whole", stamp);
    const std::vector<char> whole = Contents(root() / "whole");
    for (size_t length = 0; length < whole.size(); ++length) {
        Write(root() / "cut",
              std::vector<char>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        auto read = platform::ReadVersionStamp(root() / "cut");
        // A cut may fall behind everything the reader needs, so a stamp is allowed here as well as
        // none.
        if (read) {
            EXPECT_EQ(read->strings, stamp.strings) << length;
        }
    }
    for (size_t at = 0; at < whole.size(); ++at) {
        std::vector<char> damaged = whole;
        // Flips all eight bits, so the byte is sure to change whatever it held. The result is not
        // looked at; the test is that the call returns.
        damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
        Write(root() / "damaged", damaged);
        (void)platform::ReadVersionStamp(root() / "damaged");
    }
}

// A file cut inside its header, of either width, has no stamp and is never read past what was read.
TEST_F(VersionStampTest, FilesCutInsideTheHeaderHaveNone) {
    platform::VersionStamp stamp;
    testing_support::WriteStampedFile(root() / "whole", stamp);
    std::vector<char> wide = Contents(root() / "whole");
    wide.resize(64);
    std::vector<char> narrow = wide;
    narrow[4] = 1;  // 32-bit: a 52-byte header
    struct Case {
        const char* kind;
        const std::vector<char>& header;
        size_t headerSize;
    } cases[] = {{"64-bit", wide, 64}, {"32-bit", narrow, 52}};
    for (const auto& c : cases)
        for (size_t length = 0; length < c.headerSize; ++length) {
            // The 32-bit lengths end at 51 and fail the first read, of 52 bytes. The 64-bit
            // lengths from 52 to 63 pass that read and fail the second one, of 64.
            Write(root() / "cut", std::vector<char>(c.header.begin(),
                                                    c.header.begin() + static_cast<std::ptrdiff_t>(length)));
            EXPECT_FALSE(platform::ReadVersionStamp(root() / "cut")) << c.kind << " " << length;
        }
}

}  // namespace
