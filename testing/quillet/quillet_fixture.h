// The signature API's test fixture: a fresh root with ZKA_SIG_HOME at C:\zka holding a configuration
// for one reader, the scripted reader selection library bound in place of the real one, message boxes
// recorded, a scripted card terminal behind the command layer, and the library's load and unload run
// around each test.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/quillet/scripted_kt.h"
#include "testing/scoped_env.h"
#include "testing/scripted_library.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace quillet_testing {

inline constexpr char kReader[] = "VARNOX Kavira pinpad/vinta USB 00";

// A call's result, errLen and errCode as the caller sees them.
struct Outcome {
    int code = -1;
    int errLen = 6;
    unsigned char err[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    std::string Err() const;
};

// The number of a framed KT command.
inline std::uint8_t Number(const ByteString& command) { return static_cast<std::uint8_t>(command.at(0)); }

// A configuration file with the reader, both log levels and the API log file.
std::string ConfText(const std::string& reader = kReader, int apiLogLevel = 1,
                     const std::string& apiLogFile = "quillet.log");

// The KT command 1 answer: card handle 00 00 00 01, EF.ID 24 x 11, EF.GDO 12 x 22, key lengths
// 256/256/256, CSA class 3, then the card data with its length.
ByteString InitAnswer(const ByteString& cardData, int signatureKeyLength = 256, int authenticationKeyLength = 256,
                      int decryptionKeyLength = 256);
// Card data with a signature template and template AA naming the decryption key `reference`.
ByteString CardData(const std::string& referenceHex = "1C 50");

class QuilletTest : public testing_support::TempRootTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path Home() const;
    void WriteConf(const std::string& text);
    std::optional<std::string> ReadConf() const;
    // The API log's lines without their time head ("tag : text;").
    std::vector<std::string> LogLines() const;
    void ClearLog() const;
    // Tells the scripted reader selection what to answer (0: no reader).
    void PickReader(int result, const std::string& reader);
    int PickCalls(int which) const;

    // Answers KT command 14 from `cardAnswers` in turn (90 00 once they are used up) and the other KT
    // commands from `ktAnswers` by number (success without data when absent).
    void Answer(std::vector<std::string> cardAnswers, std::map<int, ByteString> ktAnswers = {});

    // Opens the configured reader; its CT handle.
    int Open();
    // Opens the reader and the application on the card (INIT answered from `cardData`); the card handle.
    int OpenApplication(const ByteString& cardData = CardData());
    // The same with the whole answer of KT command 1.
    int OpenApplicationWith(const ByteString& initAnswer);

    std::optional<testing_support::ScopedEnv> home_;
    std::optional<platform::ui::testing::UiTestDriver> ui_;
    std::optional<testing_support::ScriptedLibrary> readerpick_;
    std::optional<ScriptedKt> kt_;
};

}  // namespace quillet_testing
