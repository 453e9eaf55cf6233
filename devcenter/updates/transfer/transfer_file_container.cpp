/*
 * Loads a transfer file into memory as one image, inflating it first when it is compressed, and
 * serves its entries by name. Both ways of opening meet in OpenSource, which checks the header and
 * the entry table and then unscrambles the entry data in place, so later reads only point into the
 * image. Reading and extracting need a successful open first. The throw flag given at opening
 * stays in force afterwards and decides whether failures in later calls throw or merely return a
 * failure value.
 */
#include "devcenter/updates/transfer/transfer_file_container.h"

#include <cryptopp/crc.h>
#include <cryptopp/cryptlib.h>
#include <cryptopp/filters.h>
#include <cryptopp/zinflate.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

#include "common/data/file_access.h"
#include "common/data/file_exception.h"
#include "devcenter/updates/transfer/create_directory_chain.h"
#include "devcenter/updates/transfer/folder_bound_name.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"
#include "platform/base/text_case.h"

namespace {

// Collects the inflated bytes of one deflate stream and refuses to grow past the bound, so a small
// member cannot expand into an allocation of any size. The inflater signals the stream's end and
// then hands on whatever input follows it unread: those bytes are kept apart as the tail.
class BoundedSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
public:
    BoundedSink(std::vector<BYTE>& out, std::size_t limit, const std::string& fileName)
        : out_(out), limit_(limit), fileName_(fileName) {}

    // Returning 0 tells Crypto++ that the whole block was taken. Before the end the bytes belong
    // to the image, and after it to the tail.
    std::size_t Put2(const CryptoPP::byte* bytes, std::size_t length, int messageEnd, bool) override {
        if (ended_) {
            // The gzip trailer is 8 bytes; more than that is damage whatever it is, so the tail
            // is not kept beyond.
            tail_.insert(tail_.end(), bytes,
                         bytes + std::min(length, kTailKept - std::min(kTailKept, tail_.size())));
            // Counts the bytes not kept as well, so Inflate can tell a trailer of exactly 8 bytes
            // from a longer tail. With 5 bytes kept and 6 arriving, 3 more are stored and the size
            // becomes 11.
            tailSize_ += length;
            return 0;
        }
        // Subtracting keeps the test free of overflow, and the difference cannot wrap because out_
        // starts empty in Inflate and never passes the limit.
        if (length > limit_ - out_.size()) ThrowExceptionExt(kErrTrfOpenFile, fileName_);
        out_.insert(out_.end(), bytes, bytes + length);
        if (messageEnd != 0) ended_ = true;
        return 0;
    }

    bool Ended() const { return ended_; }
    const std::vector<BYTE>& Tail() const { return tail_; }
    std::uint64_t TailSize() const { return tailSize_; }

private:
    static constexpr std::size_t kTailKept = 8;
    std::vector<BYTE>& out_;
    std::size_t limit_;
    const std::string& fileName_;
    bool ended_ = false;
    std::vector<BYTE> tail_;
    std::uint64_t tailSize_ = 0;
};

// Throws the library's own exception type, so damage found here and errors raised by the inflater
// end in the same handler of OpenSource.
[[noreturn]] void DamagedMember(const char* what) {
    throw CryptoPP::Exception(CryptoPP::Exception::INVALID_DATA_FORMAT, what);
}

// Comparing only the first storedBytes bytes serves both gzip checks. A CRC of 0x12345678 has the
// digest 78 56 34 12, so the two-byte header check compares 78 56 and the trailer check compares
// all four.
bool CrcMatches(const BYTE* data, std::size_t count, const BYTE* stored, std::size_t storedBytes) {
    CryptoPP::CRC32 crc;
    crc.Update(data, count);
    BYTE digest[CryptoPP::CRC32::DIGESTSIZE];
    crc.Final(digest);  // least significant byte first, as gzip stores it
    return std::equal(stored, stored + storedBytes, digest);
}

// The gzip member's header (RFC 1952): where the deflate data begin. Optional fields are skipped;
// a header CRC, when the header has one, must match the low 16 bits of the CRC-32 of the header.
std::size_t GzipDataStart(const BYTE* member, std::size_t size) {
    enum : BYTE { kHeaderCrc = 0x02, kExtra = 0x04, kName = 0x08, kComment = 0x10, kReserved = 0xE0 };
    if (size < 10 || member[0] != 0x1F || member[1] != 0x8B || member[2] != 8) DamagedMember("gzip header");
    const BYTE flags = member[3];
    if ((flags & kReserved) != 0) DamagedMember("gzip flags");
    // The fixed part of the header is 10 bytes. From here on pos never exceeds size, because each
    // field is checked before it is skipped, and so size - pos cannot wrap.
    std::size_t pos = 10;
    if ((flags & kExtra) != 0) {
        if (size - pos < 2) DamagedMember("gzip extra field");
        // Low byte first: the bytes 34 12 give a length of 0x1234.
        const std::size_t length = member[pos] | (member[pos + 1] << 8);
        pos += 2;
        if (size - pos < length) DamagedMember("gzip extra field");
        pos += length;
    }
    // The name precedes the comment in the header, so the order of this list matters. Each text
    // ends with a zero byte, which is skipped with it.
    for (BYTE text : {kName, kComment}) {
        if ((flags & text) == 0) continue;
        const BYTE* zero = std::find(member + pos, member + size, BYTE{0});
        if (zero == member + size) DamagedMember("gzip name or comment");
        pos = static_cast<std::size_t>(zero - member) + 1;
    }
    // This must come after the other optional fields, because the CRC covers every header byte
    // before it.
    if ((flags & kHeaderCrc) != 0) {
        if (size - pos < 2 || !CrcMatches(member, pos, member + pos, 2)) DamagedMember("gzip header CRC");
        pos += 2;
    }
    return pos;
}

}  // namespace

void CTransferFileContainer::Log(const std::string& key, std::initializer_list<std::string> values) {
    m_strLog += FillLanguageText(key, values) + "\r\n";
}

// Common exit for failures outside a catch block: it throws when the last open asked for
// exceptions, and otherwise gives the caller a FALSE to return.
BOOL CTransferFileContainer::Fail(int code, const std::string& text, LONG value1) {
    if (m_bThrow) ThrowExceptionExt(code, text, value1);
    return FALSE;
}

BOOL CTransferFileContainer::Open(const std::string& path, BOOL throwOnError) {
    return OpenSource(path, nullptr, throwOnError);
}

BOOL CTransferFileContainer::OpenBytes(const std::string& name, const std::string& bytes, BOOL throwOnError) {
    return OpenSource(name, &bytes, throwOnError);
}

// The flag is stored first because every later step consults it. Close then drops the previous
// file, so a failed open does not leave the old one available.
BOOL CTransferFileContainer::OpenSource(const std::string& path, const std::string* bytes, BOOL throwOnError) {
    m_bThrow = throwOnError;
    m_bCompressed = FALSE;
    m_nCompressedSize = 0;
    Close();
    m_strFileName = path;
    // A failed open leaves nothing loaded, whatever step it stopped at.
    auto failed = [this] {
        // Swapping with an empty vector releases the image's memory, whereas clear would keep the
        // capacity.
        std::vector<BYTE>().swap(m_image);
        m_entries.clear();
        m_entryIndex.clear();
        m_descriptor.clear();
    };
    // CryptoPP::Exception and std::bad_alloc derive from std::exception, so their handlers must
    // stand before the general one. A CExceptionExt is passed on with its own code, while the
    // other kinds become kErrTrfOpenFile.
    try {
        if (bytes != nullptr) {
            if (bytes->size() > m_nMaxImageSize) ThrowExceptionExt(kErrTrfOpenFile, m_strFileName);
            LoadImage(*bytes);
        } else {
            Load();
        }
        // Set only after every check and the unscrambling have succeeded, so a loaded container
        // always has a valid entry table.
        m_bLoaded = TRUE;
        return TRUE;
    } catch (const CExceptionExt& e) {
        failed();
        Log("TRF_FC_LOG_ERR_FILE_OPEN_TRF", {m_strFileName});
        Log("TRF_FC_LOG_ERR_CAUSE", {std::to_string(e.GetCode())});
        if (m_bThrow) throw;
    } catch (const CFileException& e) {
        failed();
        std::string message = GetSystemErrorText(static_cast<DWORD>(e.m_lOsError));
        Log("TRF_FC_LOG_ERR_FILE_OPEN_TRF", {m_strFileName});
        Log("TRF_FC_LOG_ERR_EX_FILE", {message});
        if (m_bThrow) ThrowExceptionExt(kErrTrfOpenFile, message, e.m_cause);
    } catch (const CryptoPP::Exception&) {
        // A damaged gzip member.
        failed();
        Log("TRF_FC_LOG_ERR_EX", {m_strFileName});
        if (m_bThrow) ThrowExceptionExt(kErrTrfOpenFile, "");
    } catch (const std::bad_alloc&) {
        failed();
        Log("TRF_FC_LOG_ERR_EX", {m_strFileName});
        if (m_bThrow) ThrowExceptionExt(kErrTrfOpenFile, "");
    } catch (const std::exception& e) {
        failed();
        Log("TRF_FC_LOG_ERR_CEX", {m_strFileName});
        Log("TRF_FC_LOG_ERR_CEX_CAUSE", {e.what()});
        if (m_bThrow) ThrowExceptionExt(kErrTrfOpenFile, e.what());
    }
    return FALSE;
}

void CTransferFileContainer::Load() {
    DWORD error = 0;
    std::uint64_t size = 0;
    std::string file;
    // An oversized file skips the read and falls through to the bound check below, so this branch
    // handles only real file errors.
    if (!data_files::Size(m_strFileName, size, error) ||
        (size <= m_nMaxImageSize && !data_files::Read(m_strFileName, 0, data_files::kRest, file, error))) {
        Log("TRF_FC_LOG_ERR_FILE_OPEN", {m_strFileName});
        throw CFileException(CFileException::OsErrorToCause(static_cast<LONG>(error)),
                             static_cast<LONG>(error), m_strFileName);
    }
    // Files beyond the bound are refused before they are read.
    if (size > m_nMaxImageSize) ThrowExceptionExt(kErrTrfOpenFile, m_strFileName);
    LoadImage(file);
}

// The order is fixed: the header is checked on the inflated image, and CheckLayout proves that
// every entry lies inside it before DecodeEntries changes bytes without further bounds checks. A
// marked file of exactly 4 bytes leaves an empty member, which the gzip header check refuses.
void CTransferFileContainer::LoadImage(const std::string& file) {
    if (file.size() > 3 && static_cast<BYTE>(file[3]) == kTransferFileCompressedMark) {
        m_bCompressed = TRUE;
        // Counts the whole file, including the 4 bytes before the gzip member.
        m_nCompressedSize = static_cast<DWORD>(file.size());
        Inflate(file);
    } else {
        m_image.assign(file.begin(), file.end());
    }
    CheckHeader();
    CheckLayout();
    DecodeEntries();
}

void CTransferFileContainer::Inflate(const std::string& file) {
    // The image is the one gzip member that fills the file from offset 4: its header, its deflate
    // data, and its trailer (CRC-32 and length of the image), and nothing after it.
    const BYTE* member = reinterpret_cast<const BYTE*>(file.data()) + 4;
    const std::size_t memberSize = file.size() - 4;
    const std::size_t dataStart = GzipDataStart(member, memberSize);
    std::vector<BYTE> image;
    BoundedSink sink(image, m_nMaxImageSize, m_strFileName);
    // The inflator owns and deletes the Redirector, but the Redirector does not own its target, so
    // the sink can live on the stack and be queried afterwards.
    CryptoPP::Inflator inflator(new CryptoPP::Redirector(sink));
    inflator.Put(member + dataStart, memberSize - dataStart);
    inflator.MessageEnd();
    if (!sink.Ended()) DamagedMember("deflate data cut short");
    const std::vector<BYTE>& trailer = sink.Tail();
    // This test must precede any use of the trailer, since it guarantees that bytes 0 to 7 are
    // there.
    if (sink.TailSize() != 8) DamagedMember("gzip trailer missing or followed by other bytes");
    if (!CrcMatches(image.data(), image.size(), trailer.data(), 4)) DamagedMember("gzip CRC");
    // The length is stored low byte first, so 00 01 00 00 means 256. The top byte is widened
    // before the shift because a value of 0x80 or more would not fit a signed int.
    const std::uint32_t length =
        trailer[4] | (trailer[5] << 8) | (trailer[6] << 16) | (static_cast<std::uint32_t>(trailer[7]) << 24);
    if (length != static_cast<std::uint32_t>(image.size())) DamagedMember("gzip length");
    // The member is replaced only once the CRC and the length both agree.
    m_image = std::move(image);
}

void CTransferFileContainer::CheckHeader() {
    // The size test comes first so that the version bytes at 6 and 7 can be read below.
    if (m_image.size() < 8 ||
        !std::equal(kTransferFileMagic.begin(), kTransferFileMagic.end(), m_image.begin()))
        ThrowExceptionExt(kErrTrfFileMagic, m_strFileName);
    // Only version 1.0 is accepted. The error text gives the expected version first, so a 2.1 file
    // yields "1.0 # 2.1".
    if (m_image[6] != 1 || m_image[7] != 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%d.%d # %d.%d", 1, 0, m_image[6], m_image[7]);
        ThrowExceptionExt(kErrTrfFileVersion, text);
    }
}

// The descriptor is copied before DecodeEntries runs, because an entry whose range covers the
// header would change those bytes in the image.
void CTransferFileContainer::CheckLayout() {
    // A short image still has a descriptor: the bytes it lacks count as zero (no entries).
    m_descriptor.assign(m_image.begin(), m_image.begin() + std::min(m_image.size(), kTransferFileHeaderSize));
    CTransferFileHeader header;
    header.Parse(m_descriptor.data(), m_descriptor.size());

    const std::uint64_t imageSize = m_image.size();
    // The sum is formed in 64 bits so it cannot wrap. The check also limits the entry count to
    // what the image can hold before the vector is allocated.
    const std::uint64_t tableEnd = std::uint64_t{header.m_nEntryTableOffset} +
                                   std::uint64_t{header.m_nEntryCount} * kTransferFileEntrySize;
    if (tableEnd > imageSize) ThrowExceptionExt(kErrTrfOpenFile, m_strFileName);

    std::vector<CTransferFileEntry> entries(header.m_nEntryCount);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Reading each record is covered by the table check above. The data range is tested in 64
        // bits too: offset 0xFFFFFFF0 with size 0x20 gives 0x100000010, where 32 bits would wrap
        // to 0x10 and pass.
        entries[i].Parse(m_image.data() + header.m_nEntryTableOffset + i * kTransferFileEntrySize);
        if (std::uint64_t{entries[i].m_nDataOffset} + entries[i].m_nDataSize > imageSize)
            ThrowExceptionExt(kErrTrfOpenFile, m_strFileName);
    }
    // Keys are uppercased so that lookups ignore case. emplace keeps the first entry when names
    // collide, and later ones stay reachable through GetEntry.
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        index.emplace(platform::ToUpperCase(entries[i].m_strName), i);
    m_entries = std::move(entries);
    m_entryIndex = std::move(index);
}

void CTransferFileContainer::DecodeEntries() {
    // Each byte is unscrambled once, however many entries share it: entries that overlap (or all
    // name the whole image) neither scramble their data again nor cost a pass each.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        if (entry.m_nDataSize > 0)
            ranges.emplace_back(entry.m_nDataOffset, std::uint64_t{entry.m_nDataOffset} + entry.m_nDataSize);
    // Sorting by start lets one moving mark, done, separate handled bytes from the rest. For the
    // ranges 10 to 20 and 15 to 30, ends excluded, the second starts at 20.
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t done = 0;
    for (const auto& [begin, end] : ranges) {
        for (std::uint64_t i = std::max(begin, done); i < end; ++i) m_image[i] ^= kScrambleByte;
        // The maximum keeps the mark from moving back when a range lies inside an earlier one:
        // after 10 to 30, the range 12 to 15 changes nothing and done stays 30.
        done = std::max(done, end);
    }
}

// Ends the life of the pointers handed out by ReadFile and GetEntry. Opening another file does the
// same, since OpenSource calls this. FALSE means nothing was loaded.
BOOL CTransferFileContainer::Close() {
    if (!m_bLoaded) return FALSE;
    m_bLoaded = FALSE;
    std::vector<BYTE>().swap(m_image);
    m_entries.clear();
    m_entryIndex.clear();
    m_descriptor.clear();
    return TRUE;
}

// More than a query: on a closed container it throws if the last open asked for exceptions.
BOOL CTransferFileContainer::IsOpen() {
    if (m_bLoaded) return TRUE;
    return Fail(kErrTrfNotOpen, m_strFileName);
}

BOOL CTransferFileContainer::GetDescriptor(CTransferFileHeader& descriptor) {
    if (!IsOpen()) return FALSE;
    // An image shorter than the full header can be opened, but its descriptor is refused here, and
    // with it CheckClass and CheckType.
    if (m_image.size() < kTransferFileHeaderSize) return Fail(kErrTrfGetDescriptor, m_strFileName);
    descriptor.Parse(m_descriptor.data(), m_descriptor.size());
    return TRUE;
}

BOOL CTransferFileContainer::CheckClass(DWORD expected) {
    CTransferFileHeader descriptor;
    if (!GetDescriptor(descriptor)) return FALSE;
    // The error carries the expected value, not the one found.
    if (descriptor.m_nClass != expected) return Fail(kErrTrfWrongClass, "", static_cast<LONG>(expected));
    return TRUE;
}

BOOL CTransferFileContainer::CheckType(DWORD expected) {
    CTransferFileHeader descriptor;
    if (!GetDescriptor(descriptor)) return FALSE;
    if (descriptor.m_nType != expected) return Fail(kErrTrfWrongType, "", static_cast<LONG>(expected));
    return TRUE;
}

// Gives a pointer into the image, not a copy, so it is valid only until the container is closed or
// reopened. Passing null for data asks for the size alone and skips the check value.
BOOL CTransferFileContainer::ReadFile(const std::string& name, const BYTE** data, DWORD& size) {
    if (!IsOpen()) return FALSE;
    try {
        auto at = m_entryIndex.find(platform::ToUpperCase(name));
        if (at == m_entryIndex.end()) {
            Log("TRF_FC_LOG_ERR_READ_NO_FILE", {m_strFileName, name});
            ThrowExceptionExt(kErrTrfFileNotInTrf, name);
        }
        const CTransferFileEntry* found = &m_entries[at->second];
        size = found->m_nDataSize;
        if (data != nullptr) {
            const BYTE* bytes = m_image.data() + found->m_nDataOffset;
            // The check value is computed over the unscrambled bytes, again on each read that asks
            // for data.
            if (TransferFileCheckValue(bytes, found->m_nDataSize) != found->m_checkValue) {
                Log("TRF_FC_LOG_ERR_READ_FILE_CRC", {name});
                ThrowExceptionExt(kErrTrfFileCrc, name);
            }
            *data = bytes;
        }
        return TRUE;
    } catch (const CExceptionExt& e) {
        // Errors thrown in the block above arrive here too, so a missing name or a wrong check
        // value is logged first in detail and then with its code.
        Log("TRF_FC_LOG_ERR_READ_CEXEX", {name, m_strFileName});
        Log("TRF_FC_LOG_ERR_CAUSE", {std::to_string(e.GetCode())});
        if (m_bThrow) throw;
    } catch (const std::exception&) {
        Log("TRF_FC_LOG_ERR_READ_CEX", {name, m_strFileName});
        if (m_bThrow) ThrowExceptionExt(kErrTrfException1, name);
    } catch (...) {
        Log("TRF_FC_LOG_ERR_READ_EX", {name, m_strFileName});
        if (m_bThrow) ThrowExceptionExt(kErrTrfException0, name);
    }
    return FALSE;
}

// A result of 0 can mean an empty entry or a failed lookup. When exceptions are on, a missing name
// throws instead.
DWORD CTransferFileContainer::GetFileSize(const std::string& name) {
    DWORD size = 0;
    return ReadFile(name, nullptr, size) ? size : 0;
}

BOOL CTransferFileContainer::FileExists(const std::string& name) { return GetFileSize(name) != 0; }

BOOL CTransferFileContainer::ListFiles(const std::string& pattern, std::vector<std::string>& names) {
    // Cleared before the open check, so the caller gets an empty list on failure. Matches follow
    // in table order.
    names.clear();
    if (!IsOpen()) return FALSE;
    for (const auto& entry : m_entries)
        if (MatchWildcard(pattern, entry.m_strName)) names.push_back(entry.m_strName);
    return TRUE;
}

BOOL CTransferFileContainer::MatchWildcard(const std::string& patternText, const std::string& nameText) {
    // One pass over the pattern, no backtracking: "*" jumps to the first occurrence of the
    // character after it.
    const std::string pattern = platform::ToUpperCase(patternText);
    const std::string name = platform::ToUpperCase(nameText);
    std::size_t n = 0;
    for (std::size_t p = 0; p < pattern.size();) {
        char c = pattern[p];
        if (c == '?') {
            ++n;
            ++p;
        } else if (c == '*') {
            // A final star accepts whatever is left of the name. Returning here also keeps the
            // read of pattern[p + 1] below within the pattern.
            if (p + 1 == pattern.size()) return TRUE;
            std::size_t at = n <= name.size() ? name.find(pattern[p + 1], n) : std::string::npos;
            if (at == std::string::npos) return FALSE;
            // Only the star is consumed; the character after it is compared on the next round, now
            // at the position found.
            n = at;
            ++p;
        } else {
            if (n >= name.size() || name[n] != c) return FALSE;
            ++n;
            ++p;
        }
    }
    return TRUE;
}

BOOL CTransferFileContainer::ExtractFile(const std::string& name, const std::string& targetPath) {
    const BYTE* data = nullptr;
    DWORD size = 0;
    // Reading comes first, so a missing or damaged entry creates no folders and writes no file.
    if (!ReadFile(name, &data, size)) return FALSE;
    auto cut = targetPath.rfind('\\');
    if (cut != std::string::npos) {
        std::string folder = targetPath.substr(0, cut);
        while (!folder.empty() && folder.back() == '\\') folder.pop_back();
        try {
            // CreateDirectoryChain reports failure by throwing whatever the flag says, so the
            // handler turns that into FALSE when exceptions are off.
            CreateDirectoryChain(folder);
        } catch (const CExceptionExt&) {
            if (m_bThrow) throw;
            return FALSE;
        }
    }
    DWORD error = 0;
    if (!data_files::Write(targetPath, 0, data, size, true, error)) {
        return Fail(kErrTrfWriteFile, GetSystemErrorText(error),
                    CFileException::OsErrorToCause(static_cast<LONG>(error)));
    }
    return TRUE;
}

// Returns the number of files written, or 0 if nothing matched or any file failed. Files written
// before a failure stay on disk.
DWORD CTransferFileContainer::ExtractFiles(const std::string& pattern, const std::string& folder) {
    std::vector<std::string> names;
    if (!ListFiles(pattern, names)) return 0;
    for (const auto& name : names) {
        // Entry names come from the file: none may place its data outside the target folder.
        if (!StaysInsideFolder(name)) {
            Fail(kErrTrfWriteFile, name, CFileException::badPath);
            return 0;
        }
        std::string target = folder;
        // Adds the separator only when needed, so "C:\out" and "C:\out\" both lead to
        // "C:\out\sub\a.txt" for the entry "sub\a.txt".
        if (target.empty() || target.back() != '\\') target += '\\';
        if (!ExtractFile(name, target + name)) return 0;
    }
    return static_cast<DWORD>(names.size());
}

// An index past the end gives null without throwing, so callers can count up until null. A closed
// container goes through IsOpen and may throw.
const CTransferFileEntry* CTransferFileContainer::GetEntry(DWORD index) {
    if (!IsOpen()) return nullptr;
    return index < m_entries.size() ? &m_entries[index] : nullptr;
}

float CTransferFileContainer::GetCompressionRatio() const {
    // The empty test prevents a division by zero and also covers a closed container, whose
    // compressed flag may still be set. A 250-byte file holding a 1000-byte image gives 0.25.
    if (!m_bCompressed || m_image.empty()) return 1.0f;
    return static_cast<float>(m_nCompressedSize) / static_cast<float>(m_image.size());
}
