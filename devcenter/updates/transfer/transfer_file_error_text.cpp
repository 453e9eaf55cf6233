/*
 * Turns a container error into a user text: the error code selects a language key and the
 * exception values that go with it, and FillLanguageText puts those values into the text. Because
 * values are matched by position, their order here and the order of the placeholders in the
 * language file have to change together.
 */
#include "devcenter/updates/transfer/transfer_file_error_text.h"

#include <cstring>

#include "common/system/su_lang_mgr.h"

// Makes one pass over the text and never rescans what it inserts, so a "%s" inside a value stays
// as it is.
std::string FillLanguageText(const std::string& key, std::initializer_list<std::string> values) {
    const std::string text = LanguageTextOrKey(key);
    auto next = values.begin();
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            char kind = text[i + 1];
            if (kind == '%') {
                out += '%';
                ++i;
                continue;
            }
            // The letter isn't checked against the value, which is already a string. Once the
            // values run out, further placeholders are copied unchanged.
            if (std::strchr("sduxX", kind) != nullptr && next != values.end()) {
                out += *next++;
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    // Keeps details visible when the text has no place for them: a bare key with the value "3"
    // becomes "KEY 3". An empty value still adds its blank.
    for (; next != values.end(); ++next) out += " " + *next;
    return out;
}

std::string GetTransferFileErrorText(const CExceptionExt& exception) {
    const std::string& text = exception.GetText();
    const std::string value1 = std::to_string(exception.GetValue1());
    switch (exception.GetCode()) {
        case kErrTrfNoTrf:
            return FillLanguageText("TRF_FC_ERR_NO_TRF", {text});
        case kErrTrfOpenFile:
            return FillLanguageText("TRF_FC_ERR_OPEN_FILE", {text, value1});
        case kErrTrfFileMagic:
            return FillLanguageText("TRF_FC_ERR_FILE_MAGIC", {text});
        case kErrTrfFileCrc:
            return FillLanguageText("TRF_FC_ERR_FILE_CRC", {text});
        case kErrTrfCreateDir:
            return FillLanguageText("TRF_FC_ERR_CREATE_DIR", {text});
        case kErrTrfFileVersion:
            return FillLanguageText("TRF_FC_ERR_FILE_VERSION", {text});
        case kErrTrfGetDescriptor:
            return FillLanguageText("TRF_FC_ERR_GET_DESCRIPTOR", {text});
        case kErrTrfWriteFile:
            return FillLanguageText("TRF_FC_ERR_WRITE_FILE", {text, value1});
        case kErrTrfFileNotInTrf:
            return FillLanguageText("TRF_FC_ERR_FILE_NOT_IN_TRF", {text});
        case kErrTrfException0:
            return FillLanguageText("TRF_FC_ERR_EXCEPTION0", {});
        case kErrTrfException1:
            return FillLanguageText("TRF_FC_ERR_EXCEPTION1", {text});
        case kErrTrfNotOpen:
            return FillLanguageText("TRF_FC_ERR_NOT_OPEN", {text});
        case kErrTrfCloseFile:
            return FillLanguageText("TRF_FC_ERR_CLOSE_FILE", {text});
        case kErrTrfWrongClass:
            return FillLanguageText("TRF_FC_ERR_WRONG_CLASS", {value1});
        case kErrTrfWrongType:
            return FillLanguageText("TRF_FC_ERR_WRONG_TYPE", {value1});
        case kErrTrfCopy:
            return FillLanguageText("TRF_FC_ERR_COPY", {text});
        default:
            // Shows the number of an unlisted code, so 4711 with text "x" can still be traced.
            return FillLanguageText("TRF_FC_ERR_UNKNOWN", {std::to_string(exception.GetCode()), text});
    }
}
