// The display message (read and changed by the terminal, which shows it) and the notepad records in the
// card's notepad application, which the CSA password guards. Notepad contents are logged as lengths only.
#include "quillet/base/byte_string.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/kt/kt_command.h"
#include "quillet/object/zka_sig.h"

namespace {

// SELECT by application name: 04 picks selection by name, 0C asks for no answer data, and 09
// counts the nine name bytes after it. A name of another length needs another count here.
const ByteString kSelectNotepad = Bytes({0x00, 0xA4, 0x04, 0x0C, 0x09, 0xD2, 0x76, 0x00, 0x00, 0x25, 0x4E, 0x50, 0x01, 0x00});

}  // namespace

C_ZkaSigResult C_ZKASIG::READ_DISPLAY_MESSAGE(ByteString& message) {
    const std::string tag = "C_ZKASIG READ_DISPLAY_MESSAGE";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText());
        if (!m_ktLayer) return zka_result::NoObject();
        // A pending restore of security environment 1 goes to the card before the terminal command
        // is sent.
        SE1_RESTORE();
        message = KtCall(kKtReadDisplayMessage, m_ktCardHandle, false);
        ApiLog(tag + " - leaving", CardHandleText() + " , " + HexText(message));
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::CHANGE_DISPLAY_MESSAGE(const ByteString& message) {
    const std::string tag = "C_ZKASIG CHANGE_DISPLAY_MESSAGE";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + HexText(message));
        SE1_RESTORE();
        // Handle and text form one block with no length between them: four handle bytes and eight
        // of text make 12 bytes.
        KtCall(kKtChangeDisplayMessage, m_ktCardHandle + message, false);
        ApiLog(tag + " - leaving", CardHandleText());
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::READ_NOTEPAD(std::uint8_t record, ByteString& data) {
    const std::string tag = "C_ZKASIG READ_NOTEPAD";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + std::to_string(record));
        if (!m_ktLayer) return zka_result::NoObject();
        TRANSPARENTCMD(kSelectNotepad);
        // D4 carries short file number 1A in its upper five bits; the 4 below says that P1 is a
        // record number. The file is looked up in the selected application, so the SELECT has to
        // come first.
        data = TransparentWithCsaPassword(Bytes({0x00, 0xB2, record, 0xD4, 0x00}), true);
        ApiLog(tag + " - leaving", CardHandleText() + " , " + LengthText(data));
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::WRITE_NOTEPAD(std::uint8_t record, const ByteString& data) {
    const std::string tag = "C_ZKASIG WRITE_NOTEPAD";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + std::to_string(record) + " , " + LengthText(data));
        // The command below has a single length byte, so FF (255) is the limit. A longer record is
        // refused before the application is selected.
        if (data.size() > 255) return zka_result::WrongLength();
        if (!m_ktLayer) return zka_result::NoObject();
        TRANSPARENTCMD(kSelectNotepad);
        TransparentWithCsaPassword(Bytes({0x00, 0xDC, record, 0xD4}) + ByteOf(static_cast<std::uint32_t>(data.size())) + data, true);
        ApiLog(tag + " - leaving", CardHandleText());
        return {};
    });
}
