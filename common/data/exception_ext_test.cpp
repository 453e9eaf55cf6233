/*
 * Covers what a thrown exception carries to its catcher, the limits of its text, deletion through
 * the pointer convention, and the lookup of system error texts.
 */
#include "common/data/exception_ext.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/error.h"

namespace {

TEST(ExceptionExtTest, ThrowCarriesCodeTextAndValues) {
    try {
        ThrowExceptionExt(10303, "C:\\x.vrnx", 5, -7);
        // Reached only if the call comes back, which would break its noreturn promise.
        FAIL() << "ThrowExceptionExt returned";
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), 10303);
        EXPECT_EQ(e.GetText(), "C:\\x.vrnx");
        EXPECT_EQ(e.GetValue1(), 5);
        EXPECT_EQ(e.GetValue2(), -7);
    }
}

TEST(ExceptionExtTest, NoTextGivesEmptyTextAndKeepsValues) {
    try {
        ThrowExceptionExt(1, nullptr, 3, 4);
    } catch (const CExceptionExt& e) {
        EXPECT_TRUE(e.GetText().empty());
        EXPECT_EQ(e.GetValue1(), 3);
        EXPECT_EQ(e.GetValue2(), 4);
    }
}

TEST(ExceptionExtTest, LongTextIsCutTo1023Characters) {
    std::string text(2000, 'a');
    // Index 1022 holds the last character that is kept, so finding 'z' at the end proves that the
    // cut falls exactly after 1023 characters.
    text[1022] = 'z';
    CExceptionExt e(2, text.c_str(), 0, 0);
    EXPECT_EQ(e.GetText().size(), 1023u);
    EXPECT_EQ(e.GetText().back(), 'z');
}

TEST(ExceptionExtTest, DefaultIsEmptyAndDeleteOfNoneDoesNothing) {
    CExceptionExt e;
    EXPECT_EQ(e.GetCode(), 0);
    EXPECT_EQ(e.GetValue1(), 0);
    EXPECT_TRUE(e.GetText().empty());
    CExceptionExt::Delete(nullptr);
    // An exception made with new is the case Delete exists for; those caught by reference must not
    // be passed to it.
    CExceptionExt::Delete(new CExceptionExt(1, "x", 0, 0));
}

TEST(ExceptionExtTest, SystemErrorText) {
    EXPECT_EQ(GetSystemErrorText(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.");
    // A number unknown to the system must give an empty text, not the platform's "Unknown error"
    // wording.
    EXPECT_EQ(GetSystemErrorText(0x7FFF1234), "");
}

}  // namespace
