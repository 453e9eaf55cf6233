/*
 * Runs CCtapiDllEx against a scripted CT-API library and checks what its callers see on success
 * and on failure. Tests script or force an entry point's result, call Open, Transmit, Data or
 * Close, then compare the error code, the last CT-API result, the binding and sometimes the call
 * log. Failures are tried with exceptions on, where Thrown catches the code, and with them off,
 * where it is read from GetLastErrorCode.
 */
#include "common/cardaccess/ctapi_dll_ex.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/data/exception_ext.h"
#include "testing/fake_ctapi.h"
#include "testing/temp_root.h"

namespace {

using testing_support::FakeCtapi;

// dll_ is declared after fake_ and so is destroyed first, while the fake still exists. SetUp only
// sets the name; each test decides when the library is loaded.
class CtapiDllExTest : public testing_support::TempRootTest {
protected:
    FakeCtapi fake_;
    CCtapiDllEx dll_;

    void SetUp() override { dll_.SetLibraryName("fakectapi.dll"); }

    // The code and first value of the suite's exception that fn throws; code 0 when none.
    static std::pair<int, LONG> Thrown(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const CExceptionExt& e) {
            return {e.GetCode(), e.GetValue1()};
        }
        // Stands for no exception at all, so a test that expects a code fails if fn returns
        // normally. Exceptions of other types are not caught here and fail the test.
        return {0, 0};
    }
};

TEST(CtapiDllExDefaults, BindsTheMakersLibraryAndThrows) {
    CCtapiDllEx dll;
    EXPECT_EQ(dll.GetLibraryName(), "ctcore32.dll");
    EXPECT_TRUE(dll.GetThrowExceptions());
    EXPECT_EQ(dll.GetLastCtResult(), 0);
    EXPECT_EQ(dll.GetLastErrorCode(), 0);
}

TEST_F(CtapiDllExTest, OpenFailuresWithExceptionsOn) {
    dll_.SetLibraryName("nosuchctapi.dll");
    EXPECT_EQ(Thrown([&] { dll_.Open(1, 52); }), std::make_pair(CCtapiDllEx::kErrLoad, 0));

    // A library that exists but has no CT_close gives the same code as a missing one, because Load
    // needs all three main entry points.
    dll_.SetLibraryName("fakectapinoclose.dll");
    EXPECT_EQ(Thrown([&] { dll_.Open(1, 52); }), std::make_pair(CCtapiDllEx::kErrLoad, 0));

    dll_.SetLibraryName("fakectapi.dll");
    fake_.Force("CT_init", -8);
    EXPECT_EQ(Thrown([&] { dll_.Open(1, 52); }), std::make_pair(CCtapiDllEx::kErrInit, -8));
    EXPECT_EQ(dll_.GetLastCtResult(), -8);
    EXPECT_FALSE(dll_.IsLoaded());
}

TEST_F(CtapiDllExTest, OpenFailureWithExceptionsOff) {
    dll_.SetThrowExceptions(FALSE);
    fake_.Force("CT_init", -8);
    EXPECT_FALSE(dll_.Open(1, 52));
    EXPECT_EQ(dll_.GetLastCtResult(), -8);
    EXPECT_EQ(dll_.GetLastErrorCode(), CCtapiDllEx::kErrInit);
    EXPECT_FALSE(dll_.IsLoaded());  // this call loaded it, so it gave it back

    // A library bound before stays bound.
    ASSERT_TRUE(dll_.Load("fakectapi.dll"));
    // CT_init is still forced to -8, but the library was bound before Open ran, so loadedHere
    // stays false and Open does not unload it.
    EXPECT_FALSE(dll_.Open(1, 52));
    EXPECT_TRUE(dll_.IsLoaded());
}

TEST_F(CtapiDllExTest, TransmitCarriesAddressesAndAnswer) {
    ASSERT_TRUE(dll_.Open(3, 52));
    fake_.Data("00 A4 04 00", 0, "6F 00 90 00");
    CApduCommand command(0, "00 A4 04 00");
    CApduResponse response;
    EXPECT_TRUE(dll_.Transmit(command, response));
    EXPECT_TRUE(response.EqualsHex("6F 00 90 00"));
    EXPECT_EQ(response.GetSW(), 0x9000);
    // The answer's addresses as CT_data returned them (the fake swaps them).
    EXPECT_EQ(response.m_nDad, 2u);
    EXPECT_EQ(response.m_nSad, 0u);
    // The log line reads CTN 3, destination 0, source 2, the command bytes and, after the slash,
    // the 512-byte buffer offered. The swap turns 0 and 2 into 2 and 0 in the response.
    EXPECT_EQ(fake_.Log().back(), "CT_data 3 0 2 00 A4 04 00 /512");
    EXPECT_EQ(dll_.GetLastCtResult(), 0);
}

TEST_F(CtapiDllExTest, DataFailures) {
    CMemBlock command("20 11 01 00 00");
    CMemBlock answer;
    BYTE dad = 1, sad = 2;

    // Never opened.
    EXPECT_EQ(Thrown([&] { dll_.Data(&dad, &sad, command, answer); }).first, CCtapiDllEx::kErrNotReady);
    // With exceptions off CheckReady stores no code, so only the FALSE result is checked here.
    dll_.SetThrowExceptions(FALSE);
    EXPECT_FALSE(dll_.Data(&dad, &sad, command, answer));

    ASSERT_TRUE(dll_.Open(1, 52));
    fake_.Force("CT_data", -8);
    EXPECT_FALSE(dll_.Data(&dad, &sad, command, answer));
    EXPECT_EQ(dll_.GetLastErrorCode(), CCtapiDllEx::kErrData);
    EXPECT_EQ(dll_.GetLastCtResult(), -8);
    EXPECT_EQ(dad, 1);  // addresses untouched on failure
    dll_.SetThrowExceptions(TRUE);
    EXPECT_EQ(Thrown([&] { dll_.Data(&dad, &sad, command, answer); }),
              std::make_pair(CCtapiDllEx::kErrData, -8));

    // An answer longer than the 512-byte buffer is refused by the library, not written past it.
    fake_.Reset();
    std::string big;
    // 513 bytes is one more than kAnswerSize. The library reports -11 and a length of 0, and Data
    // applies that length before it raises the error, which is why the answer ends up empty.
    for (int i = 0; i < 513; ++i) big += "00 ";
    fake_.Data("20 11 01 00 00", 0, big);
    EXPECT_EQ(Thrown([&] { dll_.Data(&dad, &sad, command, answer); }),
              std::make_pair(CCtapiDllEx::kErrData, -11));
    EXPECT_EQ(answer.GetLength(), 0u);
}

TEST_F(CtapiDllExTest, LibraryExceptionsBecomeErrorCodes) {
    struct Case {
        const char* entry;
        int kind;
        int code;
    } cases[] = {
        {"CT_init", 1, CCtapiDllEx::kErrFrameworkException},
        {"CT_init", 2, CCtapiDllEx::kErrOtherException},
        {"CT_data", 1, CCtapiDllEx::kErrFrameworkException},
        {"CT_data", 2, CCtapiDllEx::kErrOtherException},
        {"CT_close", 1, CCtapiDllEx::kErrFrameworkException},
        {"CT_close", 2, CCtapiDllEx::kErrOtherException},
    };
    // Six cases in two modes. Kind 1 lands in Guarded's handler for std::exception and gives
    // 10100, kind 2 falls to the catch-all and gives 10101.
    for (BOOL exceptions : {FALSE, TRUE}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.entry) + (exceptions ? " thrown" : " stored"));
            fake_.Reset();
            CCtapiDllEx dll;
            dll.SetLibraryName("fakectapi.dll");
            dll.SetThrowExceptions(exceptions);
            // CT_init has to be called by the run itself, so only the other two cases open the
            // terminal beforehand.
            if (std::string(c.entry) != "CT_init") {
                ASSERT_TRUE(dll.Open(1, 52));
            }
            fake_.Throw(c.entry, c.kind);
            CApduCommand command(1, "20 11 01 00 00");
            CApduResponse response;
            auto run = [&]() -> BOOL {
                if (std::string(c.entry) == "CT_init") return dll.Open(1, 52);
                if (std::string(c.entry) == "CT_data") return dll.Transmit(command, response);
                return dll.Close();
            };
            if (exceptions) {
                EXPECT_EQ(Thrown([&] { run(); }).first, c.code);
            } else {
                EXPECT_FALSE(run());
            }
            // Holds in both modes, because SetError stores the code before it throws.
            EXPECT_EQ(dll.GetLastErrorCode(), c.code);
            // A failed exchange leaves the library bound. A failed Open gives back what it loaded,
            // and Close unloads whatever happened.
            if (std::string(c.entry) != "CT_data") {
                EXPECT_FALSE(dll.IsLoaded());
            }
        }
    }
}

TEST_F(CtapiDllExTest, CloseAlwaysGivesTheLibraryBack) {
    ASSERT_TRUE(dll_.Open(1, 52));
    EXPECT_TRUE(dll_.Close());
    EXPECT_FALSE(dll_.IsLoaded());

    ASSERT_TRUE(dll_.Open(1, 52));
    fake_.Force("CT_close", -1);
    EXPECT_EQ(Thrown([&] { dll_.Close(); }).first, CCtapiDllEx::kErrClose);
    EXPECT_FALSE(dll_.IsLoaded());

    // Not ready: 10004 with exceptions on, 10002 stored with them off.
    EXPECT_EQ(Thrown([&] { dll_.Close(); }).first, CCtapiDllEx::kErrNotReady);
    dll_.SetThrowExceptions(FALSE);
    EXPECT_FALSE(dll_.Close());
    EXPECT_EQ(dll_.GetLastErrorCode(), CCtapiDllEx::kErrClose);

    // CT_close is still forced to -1, so this time the code comes from the failed call and not
    // from a missing binding.
    ASSERT_TRUE(dll_.Open(1, 52));
    EXPECT_FALSE(dll_.Close());
    EXPECT_EQ(dll_.GetLastErrorCode(), CCtapiDllEx::kErrClose);
    EXPECT_FALSE(dll_.IsLoaded());
    EXPECT_EQ(dll_.CheckReady(FALSE), FALSE);
}

}  // namespace
