/*
 * Checks the error texts and the last error from the caller's side. The text tests cover the ways
 * a lookup can end: a listed number, an unlisted one, a German text, and a number that German does
 * not have. The last test uses a second thread to show that the stored error is not shared.
 */
#include "platform/base/error.h"
#include "platform/base/error_language.h"

#include <gtest/gtest.h>

#include <thread>

TEST(ErrorText, KnownNumbersGiveSystemTexts) {
    struct Case {
        DWORD error;
        const char* text;
    } cases[] = {
        {ERROR_SUCCESS, "The operation completed successfully."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
        {WAIT_TIMEOUT, "The wait operation timed out."},
        {ERROR_NO_MORE_ITEMS, "No more data is available."},
        {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    };
    // The number is added to the message because the loop reports the same source line for each
    // case.
    for (const auto& c : cases) EXPECT_EQ(platform::ErrorText(c.error), c.text) << c.error;
}

TEST(ErrorText, UnknownNumberIsNamed) { EXPECT_EQ(platform::ErrorText(99999), "Unknown error 99999."); }

// A German text is German throughout: a number without a German text is named, never given in English.
TEST(ErrorText, GermanTextsAreGermanAndOtherLanguagesGetTheSystemsOwn) {
    const LANGID german = MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT);
    EXPECT_EQ(platform::ErrorText(ERROR_ACCESS_DENIED, german), "Zugriff verweigert");
    // Sub-language 3 makes the id 0x0C07, which must still count as German.
    EXPECT_EQ(platform::ErrorText(ERROR_PATH_NOT_FOUND, MAKELANGID(LANG_GERMAN, 0x03)),
              "Das System kann den angegebenen Pfad nicht finden.");
    EXPECT_EQ(platform::ErrorText(ERROR_DISK_FULL, german),
              "Auf dem Datentr\xE4ger ist nicht gen\xFCgend Speicherplatz vorhanden.");
    // 1062 has an English text but no German one, so only the number may appear.
    EXPECT_EQ(platform::ErrorText(ERROR_SERVICE_NOT_ACTIVE, german), "Systemfehler 1062.");
    for (const LANGID other : {MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), LANGID{LANG_NEUTRAL}})
        for (const DWORD error : {ERROR_ACCESS_DENIED, ERROR_SERVICE_NOT_ACTIVE, DWORD{99999}})
            EXPECT_EQ(platform::ErrorText(error, other), platform::ErrorText(error)) << other << " " << error;
}

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at a value other than ERROR_SUCCESS, so the check below passes only if the thread
    // really wrote what it read.
    DWORD other = 1;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}
