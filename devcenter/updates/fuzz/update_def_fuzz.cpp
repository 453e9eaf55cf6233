// Fuzz target for the description "update.def" of a hardware component package: any text, read for
// a classic and a TPX-platform reader. A definition either fails with a 102xx code (or the file
// exception of a missing update section) or gives a plan whose every line was checked: load lines
// carry a complete module section, sound names stay inside the temporary folder, services are the
// suite's own, pauses are bounded. The same bytes, read as a signed image file, give a table and
// an image that lie inside them, and pieces that rebuild the image; read as a reader's answer, a
// key information no longer than the answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/data/exception_ext.h"
#include "common/data/file_exception.h"
#include "devcenter/updates/firmware_loader_apdus.h"
#include "devcenter/updates/folder_bound_name.h"
#include "devcenter/updates/hw_update_def.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000) return 0;
    CMemIniFile ini;
    FUZZ_CHECK(ini.SetBuffer(reinterpret_cast<const char*>(data), size));
    for (bool tpx : {false, true}) {
        std::vector<std::string> log;
        try {
            CHwUpdatePlan plan = ReadUpdateDef(ini, "CTFIRM_V", "3.4.12", tpx, log);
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
    }
    return 0;
}
