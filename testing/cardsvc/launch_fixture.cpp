// The launch fixture: keys, signed files and the stand-in's record.
#include "testing/cardsvc/launch_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "cardsvc/launch/signer_check.h"

namespace fs = std::filesystem;

void LaunchTest::SetUp() {
    anchor_ = platform::MakeCodeSigningAnchor();
    ASSERT_EQ(platform::WriteTrustAnchor(anchor_.publicKey), ERROR_SUCCESS);
    // Both signers are issued from the same anchor secret, so a test can tell a program signed by
    // the service's own signer from one signed by another signer under the same anchor.
    signer_ = platform::MakeSignerCredentials(anchor_.secret, {{0x11, 0x22}, "Kavira service", "Test anchor"});
    otherSigner_ = platform::MakeSignerCredentials(anchor_.secret, {{0x33}, "Someone else", "Test anchor"});
    ::chmod(root().c_str(), 0755);
    const fs::path service = root() / "service";
    fs::create_directories(service);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is signed.
    std::ofstream(service / "cardsvc") << "the service's program";
    std::string why;
    ASSERT_TRUE(platform::SignProgramFile(signer_, (service / "cardsvc").string(), why)) << why;
    SetServiceProgramPath((service / "cardsvc").string());
    record_ = root() / "record" / "starts.txt";
    fs::create_directories(record_.parent_path());
    // The stand-in may run as another user: its record is open to all.
    ::chmod(record_.parent_path().c_str(), 01777);
    ::setenv("KAVIRA_RECORD_FILE", record_.c_str(), 1);
}

// The variable and the program path belong to the whole process and would otherwise carry over
// into the next test.
void LaunchTest::TearDown() {
    ::unsetenv("KAVIRA_RECORD_FILE");
    SetServiceProgramPath({});
}

std::string LaunchTest::InstallStandIn(const fs::path& folder, const std::vector<std::uint8_t>* credentials,
                                       int exitCode) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const fs::path program = folder / "devcenter";
    fs::copy_file(KAVIRA_DEVCENTER_STANDIN, program, fs::copy_options::overwrite_existing);
    ::chmod(program.c_str(), 0755);
    // The exit code lies beside the program, in devcenter.exit, so the copied program is the same
    // for every code. Installing again in the same folder replaces both.
    std::ofstream(program.string() + ".exit") << exitCode;
    if (credentials != nullptr) {
        std::string why;
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the
        // path is returned even when signing failed.
        EXPECT_TRUE(platform::SignProgramFile(*credentials, program.string(), why)) << why;
    }
    return program.string();
}

// Reads the file afresh on each call. A record that does not exist yet gives an empty list, and a
// last line still without its newline is returned as well.
std::vector<std::string> LaunchTest::Starts() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
