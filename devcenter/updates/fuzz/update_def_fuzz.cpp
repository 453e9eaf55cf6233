// Fuzz target for the description "update.def" of a hardware component package: any text, read for
// a classic and a TPX-platform reader. A definition either fails with a 102xx code (or the file
// exception of a missing update section) or gives a plan whose every line was checked: load lines
// carry a complete module section, sound names stay inside the temporary folder, services are the
// suite's own, pauses are bounded. The same bytes, read as a signed image file, give a table and
// an image that lie inside them, and pieces that rebuild the image; read as a reader's answer, a
// key information no longer than the answer. An image larger than an input (past 16-bit offsets)
// and the input as a data image are cut into pieces too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/data/exception_ext.h"
#include "common/data/file_exception.h"
#include "devcenter/updates/hardware/firmware_loader_apdus.h"
#include "devcenter/updates/transfer/folder_bound_name.h"
#include "devcenter/updates/hardware/hw_update_def.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000) return 0;
    CMemIniFile ini;
    FUZZ_CHECK(ini.SetBuffer(reinterpret_cast<const char*>(data), size));
    for (bool tpx : {false, true}) {
        std::vector<std::string> log;
        try {
            CHwUpdatePlan plan = ReadUpdateDef(ini, "CTFIRM_V", "3.4.12", tpx, log, "Firmware");
            FUZZ_CHECK(plan.m_strReadme.empty() || StaysInsideFolder(plan.m_strReadme));
            FUZZ_CHECK(plan.CountProgressSteps() >= 1);
            for (const auto& command : plan.m_commands) {
                switch (command.m_command) {
                    case HwCommand::Load:
                    case HwCommand::LoadV04:
                    case HwCommand::LoadDar:
                        FUZZ_CHECK(!command.m_module.m_strFileName.empty() && !command.m_module.m_strDesc.empty());
                        FUZZ_CHECK(tpx || !command.m_module.m_strId.empty());
                        break;
                    case HwCommand::Play:
                        FUZZ_CHECK(StaysInsideFolder(command.m_strArgument));
                        break;
                    case HwCommand::StopServiceEx:
                    case HwCommand::StartServiceEx:
                        FUZZ_CHECK(IsSuiteServiceName(command.m_strArgument));
                        break;
                    case HwCommand::Sleep:
                        FUZZ_CHECK(command.m_nNumber >= 0 && command.m_nNumber <= kMaxSleepMilliseconds);
                        break;
                    case HwCommand::SetDad:
                        FUZZ_CHECK(command.m_nNumber >= 0 && command.m_nNumber <= 255);
                        break;
                    default:
                        break;
                }
            }
        } catch (const CExceptionExt& e) {
            FUZZ_CHECK(e.GetCode() > 10200 && e.GetCode() < 10300);
        } catch (const CFileException& e) {
            FUZZ_CHECK(e.m_cause == CFileException::badSeek);
        }
    }
    if (auto key = KeyInformationOfAnswer(data, size)) FUZZ_CHECK(key->size() + 2 <= size);
    CSignedImage image;
    if (SplitSignedImage(data, size, image)) {
        FUZZ_CHECK(4 + image.m_records.size() * kSignatureRecordSize + image.m_nImageSize == size);
        FUZZ_CHECK(image.m_pImage + image.m_nImageSize == data + size);
        if (FirmwareImageFits(image.m_nImageSize)) {
            std::size_t written = 0;
            for (std::size_t i = 0; i < ChunkCount(image.m_nImageSize, kFirmwareChunk); ++i) {
                LoaderCommand command = FirmwareChunkCommand(image.m_pImage, image.m_nImageSize, i);
                FUZZ_CHECK(command.size() == 5u + command[4] && command[2] * 256u + command[3] == written);
                written += command[4];
            }
            FUZZ_CHECK(written == image.m_nImageSize);
        }
        // The record of the reader's key, when the same bytes also read as a key information.
        if (auto key = KeyInformationOfAnswer(data, size))
            if (const CSignatureRecord* record = FindSignatureRecord(image, key->data(), key->size()))
                FUZZ_CHECK(record->m_pSignature >= data && record->m_pSignature + kSignatureSize <= data + size);
    }
    // An image past 64 KiB, more than an input here holds: its pieces beyond 16-bit offsets carry the
    // offset object (54) and the data object (53); in order, every piece continues the one before and
    // they rebuild the image.
    if (size > 0) {
        const std::size_t big = 0xFF00 + static_cast<std::size_t>(data[0]) * 8;
        std::vector<BYTE> image(big);
        for (std::size_t i = 0; i < big; ++i) image[i] = data[i % size];
        std::size_t written = 0;
        for (std::size_t i = 0; i < ChunkCount(big, kFirmwareChunk); ++i) {
            const LoaderCommand c = FirmwareChunkCommand(image.data(), big, i);
            FUZZ_CHECK(c.size() >= 5 && c.size() == 5u + c[4]);
            std::size_t offset = static_cast<std::size_t>(c[2]) << 8 | c[3];
            std::size_t at = 5;
            if (c[1] != 0xD6) {
                FUZZ_CHECK(c[1] == 0xD7 && c.size() > 12 && c[5] == 0x54 && c[6] == 0x03 && c[10] == 0x53);
                offset = static_cast<std::size_t>(c[7]) << 16 | static_cast<std::size_t>(c[8]) << 8 | c[9];
                at = c[11] == 0x81 ? 13 : 12;
                FUZZ_CHECK(c[at - 1] == c.size() - at);
            }
            FUZZ_CHECK(offset == written && written + (c.size() - at) <= big);
            FUZZ_CHECK(std::equal(c.begin() + static_cast<std::ptrdiff_t>(at), c.end(),
                                  image.begin() + static_cast<std::ptrdiff_t>(written)));
            written += c.size() - at;
        }
        FUZZ_CHECK(written == big);
    }
    // The input as a data image: the first piece carries the whole length, the pieces rebuild it.
    std::size_t rebuilt = 0;
    for (std::size_t i = 0; i < ChunkCount(size, kDataChunk); ++i) {
        const LoaderCommand c = DataChunkCommand(data, size, i);
        const std::size_t at = i == 0 ? 9 : 5;
        FUZZ_CHECK(c.size() >= at && c.size() == 5u + c[4]);
        if (i == 0) FUZZ_CHECK((c[5] | c[6] << 8 | c[7] << 16 | static_cast<std::size_t>(c[8]) << 24) == size);
        FUZZ_CHECK(std::equal(c.begin() + static_cast<std::ptrdiff_t>(at), c.end(), data + rebuilt));
        rebuilt += c.size() - at;
    }
    FUZZ_CHECK(rebuilt == size);
    return 0;
}
