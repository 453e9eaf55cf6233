// The error codes of the transfer-file container and the user texts that go with them, built from
// the language file. Filling a language text never treats the text as a printf format.
#pragma once

#include <initializer_list>
#include <string>

#include "common/data/exception_ext.h"

inline constexpr int kErrTrfNoTrf = 10100;
inline constexpr int kErrTrfOpenFile = 10101;
inline constexpr int kErrTrfFileMagic = 10102;
inline constexpr int kErrTrfFileCrc = 10103;
inline constexpr int kErrTrfCreateDir = 10104;
inline constexpr int kErrTrfFileVersion = 10105;
inline constexpr int kErrTrfGetDescriptor = 10106;
inline constexpr int kErrTrfWriteFile = 10107;
inline constexpr int kErrTrfFileNotInTrf = 10108;
inline constexpr int kErrTrfException0 = 10109;
inline constexpr int kErrTrfException1 = 10110;
inline constexpr int kErrTrfNotOpen = 10111;
inline constexpr int kErrTrfCloseFile = 10112;
inline constexpr int kErrTrfWrongClass = 10113;
inline constexpr int kErrTrfWrongType = 10114;
inline constexpr int kErrTrfCopy = 10115;

// The language text of the key with its placeholders ("%s", "%d", "%u", "%x", "%X") replaced in
// order by the values; values left over are appended, each after a blank. "%%" gives "%".
std::string FillLanguageText(const std::string& key, std::initializer_list<std::string> values);

// The user text of a container error, filled with the exception's values.
std::string GetTransferFileErrorText(const CExceptionExt& exception);
