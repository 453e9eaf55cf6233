/*
 * Builds transfer files in memory, plain or gzip-compressed, writes them under a temporary root
 * whose folder "c" serves as drive C:, and checks what the container makes of them. Much of the
 * damage is made by changing bytes at fixed offsets of an image that loads, so that a refusal can
 * be put down to that change. Failures are looked at as a caught CExceptionExt with its code and
 * values, and in the other mode as a return value and a line in the log. Tests that look for
 * message keys rely on no language file being loaded in the shared language manager.
 */
#include "devcenter/updates/transfer/transfer_file_container.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "common/data/file_exception.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/updates/transfer/create_directory_chain.h"
#include "testing/devcenter/transfer_file_builder.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"
#include "testing/language_files.h"
#include "testing/temp_root.h"

namespace {

// The tests use these entries by position and count, so a new one belongs at the end and its
// effect on the expected lists has to be checked. The long run of "r" makes the image compress
// well. The firmware bytes start with NUL, hence the explicit length 6, and hold 5A, which the
// scrambling turns into 00. The empty entry covers a size of 0.
const std::vector<TestTransferEntry> kEntries = {
    {"readme.txt", std::string(3000, 'r') + "end of readme"},
    {"Sub\\Firmware.bin", std::string("\x00\x01\x02\xFF\x5A\xA5", 6)},
    {"update.def", "[Update]\r\nModules=3\r\n"},
    {"empty.txt", ""},
};

class TransferFileTest : public testing_support::TempRootTest {
protected:
    // The folder has to exist before Write is called, since std::ofstream creates files but no
    // folders.
    void SetUp() override { std::filesystem::create_directories(root() / "c"); }

    // Writes bytes to C:\<name> and gives the Windows path.
    std::string Write(const std::string& name, const std::string& bytes) {
        // Binary mode keeps bytes such as line feeds unchanged. The temporary stream is closed at
        // the end of this statement, so the file is complete before a test opens it.
        std::ofstream(root() / "c" / name, std::ios::binary) << bytes;
        return "C:\\" + name;
    }

    // Takes a path of the host, not a "C:\" path. A missing file reads as an empty string, so the
    // content alone can't show that an empty file was written.
    std::string ReadBack(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    // Opens in throw mode and turns the exception into its code; 0 means that the file loaded. The
    // text is set only on failure.
    static int OpenError(CTransferFileContainer& container, const std::string& path,
                         std::string* text = nullptr) {
        try {
            container.Open(path, TRUE);
        } catch (const CExceptionExt& e) {
            if (text) *text = e.GetText();
            return e.GetCode();
        }
        return 0;
    }
};

// Copies the data out, so the result doesn't depend on how long the image pointer stays valid. In
// throw mode a failure leaves as the exception; "<fail>" comes back only in the other mode.
std::string Data(CTransferFileContainer& container, const std::string& name) {
    const BYTE* data = nullptr;
    DWORD size = 0;
    if (!container.ReadFile(name, &data, size)) return "<fail>";
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A compressed file whose gzip header carries the optional fields of `flags` (extra field, name,
// comment, header CRC), made from one with a bare 10-byte header. `headerCrcDelta` damages the CRC.
std::string WithGzipHeaderFields(const std::string& packed, BYTE flags, BYTE headerCrcDelta = 0) {
    // The gzip header follows the 4 bytes that open a compressed file, so it takes bytes 4 to 13
    // and the deflate data start at 14. Byte 3 of the gzip header holds the flags.
    std::string header = packed.substr(4, 10);
    header[3] = static_cast<char>(flags);
    // Extra field: the length 5, low byte first, then "ab", NUL and "cd". The literal is split
    // because a hex escape takes in every hex digit after it: "\x00ab" in one piece would be a
    // single character. The explicit 7 keeps the NUL bytes.
    if (flags & 0x04)
        header += std::string(
            "\x05\x00"
            "ab\x00"
            "cd",
            7);
    // Gzip fixes the order of the fields: extra, name, comment, header CRC. Name and comment end
    // at a NUL, which the length 10 includes.
    if (flags & 0x08) header += std::string("image.bin\0", 10);
    if (flags & 0x10) header += std::string("a comment\0", 10);
    if (flags & 0x02) {
        // The header CRC is the low half of the CRC-32 over the header bytes before it, low byte
        // first, so it has to be worked out last. The check value is the complement of that CRC,
        // so its bytes are inverted back: a CRC-32 of CBF43926 gives D9 C6 first, and 26 39 is
        // written.
        auto check = TransferFileCheckValue(reinterpret_cast<const BYTE*>(header.data()), header.size());
        header += static_cast<char>(~check[0] + headerCrcDelta);
        header += static_cast<char>(~check[1]);
    }
    return packed.substr(0, 4) + header + packed.substr(14);
}

TEST(TransferFileCheckValue, IsTheComplementOfTheStandardCrc32LeastSignificantByteFirst) {
    // CRC-32 of "123456789" is CBF43926; stored without the final inversion: 340BC6D9.
    auto check = TransferFileCheckValue(reinterpret_cast<const BYTE*>("123456789"), 9);
    EXPECT_EQ(check, (std::array<BYTE, 4>{0xD9, 0xC6, 0x0B, 0x34}));
}

TEST_F(TransferFileTest, PlainAndCompressedFilesLoadAlike) {
    TestTransferOptions options;
    options.fileClass = 1;
    options.fileType = 1;
    const std::string image = BuildTransferImage(kEntries, options);
    const std::string compressed = CompressTransferImage(image);
    // Without a real gain in size the ratio check below would mean nothing.
    ASSERT_LT(compressed.size(), image.size());

    for (const auto& [path, isCompressed] :
         {std::pair{Write("plain.vrnx", image), false}, std::pair{Write("packed.vrnx", compressed), true}}) {
        SCOPED_TRACE(path);
        CTransferFileContainer container;
        ASSERT_TRUE(container.Open(path, TRUE));
        EXPECT_TRUE(container.IsOpen());
        EXPECT_EQ(container.IsCompressed(), isCompressed ? TRUE : FALSE);
        EXPECT_EQ(container.GetImageSize(), image.size());
        if (isCompressed) {
            EXPECT_LT(container.GetCompressionRatio(), 1.0f);
            // The optional header fields, a header CRC among them, change nothing.
            CTransferFileContainer withFields;
            // 1E is 02 + 04 + 08 + 10, so all four optional fields are present at once.
            EXPECT_TRUE(withFields.Open(Write("fields.vrnx", WithGzipHeaderFields(compressed, 0x1E)), TRUE));
            EXPECT_EQ(withFields.GetImageSize(), image.size());
            EXPECT_EQ(Data(withFields, kEntries[0].name), kEntries[0].data);
        } else {
            EXPECT_EQ(container.GetCompressionRatio(), 1.0f);
        }

        CTransferFileHeader descriptor;
        ASSERT_TRUE(container.GetDescriptor(descriptor));
        EXPECT_EQ(descriptor.m_nEntryCount, kEntries.size());
        EXPECT_EQ(descriptor.m_nCreationTime, 1700000000u);
        EXPECT_EQ(descriptor.m_strAuthor, "author");
        EXPECT_EQ(descriptor.m_strTitle, "title");
        EXPECT_EQ(descriptor.m_strDescription, "description");
        EXPECT_TRUE(container.CheckClass(1));
        EXPECT_TRUE(container.CheckType(1));

        // Has to stop the test on a mismatch: the loop uses the result of GetEntry without a null
        // check.
        ASSERT_EQ(container.GetEntryCount(), kEntries.size());
        for (std::size_t i = 0; i < kEntries.size(); ++i) {
            EXPECT_EQ(container.GetEntry(static_cast<DWORD>(i))->m_strName, kEntries[i].name);
            EXPECT_EQ(Data(container, kEntries[i].name), kEntries[i].data);
            EXPECT_EQ(container.GetFileSize(kEntries[i].name), kEntries[i].data.size());
        }
        EXPECT_EQ(container.GetEntry(static_cast<DWORD>(kEntries.size())), nullptr);
        EXPECT_FALSE(container.FileExists("empty.txt"));  // a size of 0 counts as absent
        EXPECT_TRUE(container.Close());
        // A second Close reports FALSE and doesn't throw, even though the container is in throw
        // mode.
        EXPECT_FALSE(container.Close());
    }
}

TEST_F(TransferFileTest, NamesAreFoundInAnyCaseAndMissingOnesAreReported) {
    CTransferFileContainer container;
    ASSERT_TRUE(container.Open(Write("a.vrnx", BuildTransferImage(kEntries)), TRUE));
    EXPECT_EQ(Data(container, "README.TXT"), kEntries[0].data);
    EXPECT_EQ(Data(container, "sub\\firmware.BIN"), kEntries[1].data);
    try {
        container.GetFileSize("missing.txt");
        FAIL() << "no exception";
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), kErrTrfFileNotInTrf);
        EXPECT_EQ(e.GetText(), "missing.txt");
    }
    container.SetThrowOnError(FALSE);
    EXPECT_EQ(container.GetFileSize("missing.txt"), 0u);
    // With no language text for it, a log line starts from the key itself, which is what is
    // searched for here.
    EXPECT_NE(container.GetLogText().find("TRF_FC_LOG_ERR_READ_NO_FILE"), std::string::npos);

    // Of names equal but for case, the first in table order is the one found.
    ASSERT_TRUE(container.Open(
        Write("b.vrnx", BuildTransferImage({{"Dup.txt", "first"}, {"DUP.TXT", "second"}})), TRUE));
    EXPECT_EQ(Data(container, "dup.TXT"), "first");
}

TEST_F(TransferFileTest, DescriptorChecksCarryTheExpectedValue) {
    TestTransferOptions options;
    options.fileClass = 0;
    options.fileType = 7;
    options.author = "";
    options.title = "";
    options.description = "";
    CTransferFileContainer container;
    ASSERT_TRUE(container.Open(Write("a.vrnx", BuildTransferImage(kEntries, options)), TRUE));
    CTransferFileHeader descriptor;
    ASSERT_TRUE(container.GetDescriptor(descriptor));
    EXPECT_EQ(descriptor.m_strAuthor + descriptor.m_strTitle + descriptor.m_strDescription, "");
    // The checks are wrapped in functions so that they run inside the try block and not while the
    // list is built. The exception carries the value asked for, not the one in the file: the file
    // has class 0 and type 7, yet value 1 is 1 both times.
    for (auto [check, code] :
         {std::pair<std::function<BOOL()>, int>{[&] { return container.CheckClass(1); }, kErrTrfWrongClass},
          {[&] { return container.CheckType(1); }, kErrTrfWrongType}}) {
        try {
            check();
            FAIL() << code;
        } catch (const CExceptionExt& e) {
            EXPECT_EQ(e.GetCode(), code);
            EXPECT_EQ(e.GetValue1(), 1);
        }
    }
    container.SetThrowOnError(FALSE);
    EXPECT_FALSE(container.CheckClass(1));
    EXPECT_TRUE(container.CheckType(7));
}

TEST(TransferFileWildcard, WalksThePatternOnceWithoutBacktracking) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.txt", "readme.TXT", true},
        {"*.txt", "read.me.txt", false},  // the first dot is taken, then "m" differs from "t"
        {"*", "anything", true},
        {"*", "", true},
        {"upd", "update.def", true},  // no wildcard: every name that begins with it
        {"update.def", "upd", false},
        {"?pdate.*", "Update.def", true},
        {"update.de?", "update.de", true},  // "?" also accepts past the end of the name
        {"update.de??x", "update.de", false},
        {"*x", "abc", false},
        {"SUB\\*.BIN", "sub\\firmware.bin", true},
        {"", "anything", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CTransferFileContainer::MatchWildcard(c.pattern, c.name), c.match ? TRUE : FALSE)
            << c.pattern << " / " << c.name;
}

TEST_F(TransferFileTest, ListsInTableOrder) {
    CTransferFileContainer container;
    ASSERT_TRUE(container.Open(Write("a.vrnx", BuildTransferImage(kEntries)), TRUE));
    // The old content shows that ListFiles replaces the list and doesn't append to it. "empty.txt"
    // is listed although FileExists reports it as absent.
    std::vector<std::string> names = {"stale"};
    ASSERT_TRUE(container.ListFiles("*.txt", names));
    EXPECT_EQ(names, (std::vector<std::string>{"readme.txt", "empty.txt"}));
    ASSERT_TRUE(container.ListFiles("*", names));
    EXPECT_EQ(names.size(), kEntries.size());
}

TEST_F(TransferFileTest, DamagedCheckValueFailsOnlyWhenDataAreRead) {
    std::string image = BuildTransferImage(kEntries);
    // Skips the header and two entries to reach the third, whose check value starts at byte 272.
    // Flipping one bit there leaves offset and size valid, so loading succeeds and GetFileSize
    // still answers; only reading the data compares the check value.
    image[kTransferFileHeaderSize + 2 * kTransferFileEntrySize + 272] ^= 1;  // update.def
    CTransferFileContainer container;
    ASSERT_TRUE(container.Open(Write("a.vrnx", image), TRUE));
    EXPECT_EQ(container.GetFileSize("update.def"), kEntries[2].data.size());
    try {
        Data(container, "update.def");
        FAIL();
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), kErrTrfFileCrc);
        EXPECT_EQ(e.GetText(), "update.def");
    }
    EXPECT_EQ(Data(container, "readme.txt"), kEntries[0].data);  // the others stay readable
    container.SetThrowOnError(FALSE);
    EXPECT_EQ(Data(container, "update.def"), "<fail>");
    EXPECT_NE(container.GetLogText().find("TRF_FC_LOG_ERR_READ_FILE_CRC"), std::string::npos);
}

// Exclusive-or undoes itself: "s" is 73 and is stored as 29, one pass gives 73 again, but a second
// pass over the same bytes would bring back 29. Decoding therefore has to go by data range and not
// by entry.
TEST_F(TransferFileTest, EntriesSharingTheirDataAreUnscrambledOnce) {
    std::string image = BuildTransferImage({{"a.txt", "shared bytes"}, {"b.txt", "xxxxxxxxxxxx"}});
    const std::size_t a = kTransferFileHeaderSize, b = a + kTransferFileEntrySize;
    // Offset, size and check value are 4 bytes each from byte 264 on. The image keeps its length,
    // so no other offset moves.
    image.replace(b + 264, 12, image.substr(a + 264, 12));  // b names a's offset, size and check
    CTransferFileContainer container;
    ASSERT_TRUE(container.Open(Write("a.vrnx", image), TRUE));
    EXPECT_EQ(Data(container, "a.txt"), "shared bytes");
    EXPECT_EQ(Data(container, "b.txt"), "shared bytes");
}

TEST_F(TransferFileTest, ExtractsIntoFoldersWithAndWithoutTrailingBackslash) {
    CTransferFileContainer container;
    ASSERT_TRUE(container.Open(Write("a.vrnx", BuildTransferImage(kEntries)), TRUE));
    // The folders don't exist yet, and "Sub" comes from the entry name; extraction has to create
    // both. The empty entry is written and counted like the others.
    EXPECT_EQ(container.ExtractFiles("*", "C:\\out\\one"), kEntries.size());
    EXPECT_EQ(container.ExtractFiles("*", "C:\\out\\two\\"), kEntries.size());
    for (const char* folder : {"one", "two"}) {
        auto base = root() / "c" / "out" / folder;
        EXPECT_EQ(ReadBack(base / "readme.txt"), kEntries[0].data);
        EXPECT_EQ(ReadBack(base / "Sub" / "Firmware.bin"), kEntries[1].data);
        EXPECT_TRUE(std::filesystem::exists(base / "empty.txt"));
    }
    EXPECT_EQ(container.ExtractFiles("*.none", "C:\\out\\three"), 0u);
    EXPECT_TRUE(container.ExtractFile("update.def", "C:\\single.def"));
    EXPECT_EQ(ReadBack(root() / "c" / "single.def"), kEntries[2].data);
}

TEST_F(TransferFileTest, EntryNamesCannotLeaveTheTargetFolder) {
    for (const char* name :
         {"..\\escape.txt", "sub\\..\\..\\escape.txt", "\\escape.txt", "C:escape.txt", "../escape.txt"}) {
        SCOPED_TRACE(name);
        CTransferFileContainer container;
        ASSERT_TRUE(container.Open(Write("a.vrnx", BuildTransferImage({{name, "bad"}})), TRUE));
        // The target exists beforehand, so a write to "..\escape.txt" would really land in C:\out.
        // The names cover climbing up, climbing after a step down, a rooted path, a drive prefix
        // and forward slashes.
        std::filesystem::create_directories(root() / "c" / "out" / "in");
        try {
            container.ExtractFiles("*", "C:\\out\\in");
            FAIL();
        } catch (const CExceptionExt& e) {
            EXPECT_EQ(e.GetCode(), kErrTrfWriteFile);
            EXPECT_EQ(e.GetValue1(), CFileException::badPath);
        }
        container.SetThrowOnError(FALSE);
        EXPECT_EQ(container.ExtractFiles("*", "C:\\out\\in"), 0u);
        EXPECT_FALSE(std::filesystem::exists(root() / "c" / "out" / "escape.txt"));
        EXPECT_FALSE(std::filesystem::exists(root() / "c" / "escape.txt"));
    }
}

TEST_F(TransferFileTest, DirectoryChainNeedsAnExistingStart) {
    CreateDirectoryChain("C:\\a\\b\\c");
    EXPECT_TRUE(std::filesystem::is_directory(root() / "c" / "a" / "b" / "c"));
    // Neither path begins with a folder that exists, so there is nothing to build the chain on.
    for (const char* path : {"", "missing\\a\\b"}) {
        try {
            CreateDirectoryChain(path);
            FAIL() << path;
        } catch (const CExceptionExt& e) {
            EXPECT_EQ(e.GetCode(), kErrTrfCreateDir) << path;
        }
    }
}

TEST_F(TransferFileTest, NothingLoadedBehavesAsIsOpen) {
    CTransferFileContainer container;
    try {
        container.GetFileSize("x");
        FAIL();
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), kErrTrfNotOpen);
    }
    container.SetThrowOnError(FALSE);
    // The list is emptied even when the call fails, so a caller can't take old names for a result.
    std::vector<std::string> names = {"stale"};
    EXPECT_FALSE(container.ListFiles("*", names));
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(container.GetEntry(0), nullptr);
    EXPECT_EQ(container.ExtractFiles("*", "C:\\out"), 0u);
}

TEST_F(TransferFileTest, ImageShorterThanTheDescriptorHasNoEntries) {
    // The entry count starts at byte 20, so the cut falls right before it and the zero padding
    // supplies a count of 0. Loading accepts that; GetDescriptor refuses the incomplete
    // descriptor.
    std::string image = BuildTransferImage({}).substr(0, 20);
    CTransferFileContainer container;
    ASSERT_TRUE(container.Open(Write("a.vrnx", image), TRUE));
    EXPECT_EQ(container.GetEntryCount(), 0u);
    CTransferFileHeader descriptor;
    try {
        container.GetDescriptor(descriptor);
        FAIL();
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), kErrTrfGetDescriptor);
    }
}

// Each damaged file is refused with its code and leaves the container empty, in both modes.
TEST_F(TransferFileTest, DamagedFilesAreRefused) {
    const std::string image = BuildTransferImage(kEntries);
    const std::size_t entry0 = kTransferFileHeaderSize;
    // Works on a fresh copy each time, so changes don't add up from case to case.
    auto damaged = [&](std::function<void(std::string&)> change) {
        std::string copy = image;
        change(copy);
        return copy;
    };
    const std::string packed = CompressTransferImage(image);
    // Bytes 6 and 7 are the major and minor version, 20 the entry count and 22 the table offset.
    // An offset such as FFFFFFF0 would wrap to a small number if the table size were added in 32
    // bits. The unfinished gzip name is cut at 20 bytes: 4 + 10 + "image.", with no NUL. Gzip
    // itself allows several members in a row; here anything after the first is refused. The limit
    // of 2000 is below the readme data alone.
    struct Case {
        const char* what;
        std::string bytes;
        int code;
        DWORD limit = CTransferFileContainer::kDefaultMaxImageSize;
    } cases[] = {
        {"empty file", "", kErrTrfFileMagic},
        {"shorter than 8 bytes", image.substr(0, 7), kErrTrfFileMagic},
        {"wrong magic", damaged([](std::string& s) { s[0] = 'X'; }), kErrTrfFileMagic},
        {"version 1.1", damaged([](std::string& s) { s[7] = 1; }), kErrTrfFileVersion},
        {"version 2.0", damaged([](std::string& s) { s[6] = 2; }), kErrTrfFileVersion},
        {"entry count past the end", damaged([](std::string& s) { PutWord(s, 20, 0xFFFF); }),
         kErrTrfOpenFile},
        {"table offset past the end", damaged([](std::string& s) { PutDword(s, 22, 0xFFFFFFF0); }),
         kErrTrfOpenFile},
        {"table offset one entry short", damaged([&](std::string& s) {
             // The last offset at which four entries fit, plus 1: the table would end one byte
             // beyond the image.
             PutDword(s, 22, static_cast<std::uint32_t>(s.size() - 4 * kTransferFileEntrySize + 1));
         }),
         kErrTrfOpenFile},
        {"data offset past the end", damaged([&](std::string& s) { PutDword(s, entry0 + 264, 0xFFFFFFFF); }),
         kErrTrfOpenFile},
        {"data size past the end", damaged([&](std::string& s) { PutDword(s, entry0 + 268, 0xFFFFFFFF); }),
         kErrTrfOpenFile},
        {"data one byte past the end", damaged([&](std::string& s) { s.pop_back(); }), kErrTrfOpenFile},
        {"gzip member not deflate", std::string("\x98\xA0\x09\xD5garbage garbage garbage", 27),
         kErrTrfOpenFile},
        {"gzip member cut short", packed.substr(0, packed.size() / 2), kErrTrfOpenFile},
        {"gzip member without its trailer", packed.substr(0, packed.size() - 8), kErrTrfOpenFile},
        {"gzip CRC differs",
         [&] {
             // A gzip member ends with its CRC-32 and then the plain length, 4 bytes each. The
             // sixth byte from the end lies in the CRC, the second from the end in the length, so
             // each case damages just one of them.
             std::string s = packed;
             s[s.size() - 6] ^= 1;
             return s;
         }(),
         kErrTrfOpenFile},
        {"gzip length differs",
         [&] {
             std::string s = packed;
             s[s.size() - 2] ^= 1;
             return s;
         }(),
         kErrTrfOpenFile},
        {"garbage after the gzip member", packed + "garbage", kErrTrfOpenFile},
        {"a second gzip member", packed + packed.substr(4), kErrTrfOpenFile},
        {"zero padding after the gzip member", packed + std::string(512, '\0'), kErrTrfOpenFile},
        {"one byte after the gzip member", packed + std::string(1, '\0'), kErrTrfOpenFile},
        {"gzip header CRC differs", WithGzipHeaderFields(packed, 0x02, 1), kErrTrfOpenFile},
        {"gzip name without its end", WithGzipHeaderFields(packed, 0x08).substr(0, 20), kErrTrfOpenFile},
        {"gzip reserved flag", WithGzipHeaderFields(packed, 0x20), kErrTrfOpenFile},
        {"not a gzip member", damaged([](std::string& s) { s[3] = '\xD5'; }), kErrTrfOpenFile},
        {"inflated image over the bound", packed, kErrTrfOpenFile, 2000},
        {"file over the bound", image, kErrTrfOpenFile, 2000},
        {"inflates to garbage", CompressTransferImage("not a transfer file"), kErrTrfFileMagic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Write("damaged.vrnx", c.bytes);
        CTransferFileContainer container;
        container.SetMaxImageSize(c.limit);
        std::string text;
        EXPECT_EQ(OpenError(container, path, &text), c.code);
        container.SetMaxImageSize(c.limit);
        // The same container is used again after the failed load, now without exceptions, and must
        // end up empty.
        EXPECT_FALSE(container.Open(path, FALSE));
        EXPECT_FALSE(container.IsOpen());
        EXPECT_EQ(container.GetImageSize(), 0u);
        EXPECT_FALSE(container.GetLogText().empty());
        if (c.code == kErrTrfFileVersion) {
            // The text names the supported version first and the one found second.
            EXPECT_EQ(text, std::string("1.0 # ") + (c.bytes[6] == 2 ? "2.0" : "1.1"));
        }
        if (c.code == kErrTrfFileMagic) {
            EXPECT_EQ(text, path);
        }
    }
}

TEST_F(TransferFileTest, MissingFileIsAFileSystemFailure) {
    CTransferFileContainer container;
    try {
        container.Open("C:\\nowhere.vrnx", TRUE);
        FAIL();
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), kErrTrfOpenFile);
        // Value 1 tells the file-system cause, since the code alone is shared with damaged files.
        EXPECT_EQ(e.GetValue1(), CFileException::fileNotFound);
    }
    EXPECT_NE(container.GetLogText().find("TRF_FC_LOG_ERR_FILE_OPEN"), std::string::npos);
}

// The keys stand in for missing language texts and have no placeholders, so the values are
// appended after blanks.
TEST(TransferFileErrorText, FillsTheKeyWithTheExceptionValues) {
    EXPECT_EQ(GetTransferFileErrorText(CExceptionExt(kErrTrfWrongType, "", 3, 0)), "TRF_FC_ERR_WRONG_TYPE 3");
    EXPECT_EQ(GetTransferFileErrorText(CExceptionExt(kErrTrfFileVersion, "1.0 # 2.0", 0, 0)),
              "TRF_FC_ERR_FILE_VERSION 1.0 # 2.0");
    EXPECT_EQ(GetTransferFileErrorText(CExceptionExt(4711, "x", 0, 0)), "TRF_FC_ERR_UNKNOWN 4711 x");
}

TEST_F(TransferFileTest, ErrorTextsComeFromTheLanguageFile) {
    ASSERT_TRUE(testing_support::CopyLanguageFiles(root() / "c" / "Lang", {"KVSU_EN.lan"}));
    ASSERT_TRUE(GetLanguageManager().Load("KVSU", "EN", "C:\\Lang"));
    EXPECT_EQ(GetTransferFileErrorText(CExceptionExt(kErrTrfFileNotInTrf, "update.def", 0, 0)),
              "The file update.def is not in the transfer file.");
    // A value that looks like a placeholder is inserted as it is.
    EXPECT_EQ(GetTransferFileErrorText(CExceptionExt(kErrTrfWrongType, "", 1, 0)),
              "The transfer file is not of the expected type 1.");
    // Only the language text is searched for placeholders, so those inside an inserted value stay
    // as they are.
    EXPECT_EQ(GetTransferFileErrorText(CExceptionExt(kErrTrfCreateDir, "C:\\%s%d", 0, 0)),
              "The folder C:\\%s%d could not be created.");
    // The manager outlives this test; texts left loaded would break the tests that expect bare
    // keys.
    GetLanguageManager().Unload();
}

}  // namespace
