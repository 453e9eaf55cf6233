// The error codes of the device manager's fetches (30000 to 30026) and the internet error numbers a
// failed transfer carries (the numbers the desktop's own HTTP layer uses for the same failures), so
// that the error dialog shows one code whatever part of a fetch failed.
#pragma once

#include "platform/base/win_types.h"

// Calling home's fetch and every failure of the page check; the update list's "any other exception".
inline constexpr int kErrInternetGeneral = 30000;
// The update list (HttpGet).
inline constexpr int kErrHttpGetFramework = 30001;
inline constexpr int kErrHttpGetStatus = 30004;
inline constexpr int kErrHttpGetStatusQuery = 30005;
// The update package's download.
inline constexpr int kErrPackageOther = 30010;
inline constexpr int kErrPackageFramework = 30011;
inline constexpr int kErrPackageStatus = 30014;
inline constexpr int kErrPackageSize = 30015;
inline constexpr int kErrPackageCancelled = 30016;
// The update list has no "GENERAL" section.
inline constexpr int kErrNoGeneralSection = 30017;
// The component files' downloads.
inline constexpr int kErrComponentOther = 30020;
inline constexpr int kErrComponentFramework = 30021;
inline constexpr int kErrComponentStatus = 30024;
inline constexpr int kErrComponentSize = 30025;
inline constexpr int kErrComponentCancelled = 30026;

// Internet error numbers of failed transfers.
inline constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
// A transfer ended on this side: the server sent too little for the low-speed limit (as a transfer
// whose handle its caller closes ends).
inline constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
inline constexpr DWORD ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR = 12040;
inline constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
inline constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
