// Test fixture of the service's program starts: a fresh root with a trust anchor of the test's own,
// a "service program" and the device manager stand-in signed with the test's signer, and the file
// the stand-in records its starts in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/system/debug_output.h"
#include "platform/crypt/code_signature.h"
#include "testing/recording_debug_output.h"
#include "testing/temp_root.h"

// A debug channel whose text the test reads.
using RecordingOutput = testing_support::RecordingDebugOutput;

class LaunchTest : public testing_support::TempRootTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Copies the stand-in to `folder` (made 0755), signed by `credentials` (none: unsigned), exiting
    // with `exitCode`; returns its path.
    std::string InstallStandIn(const std::filesystem::path& folder, const std::vector<std::uint8_t>* credentials,
                               int exitCode = 0);
    // The lines the stand-in wrote so far.
    std::vector<std::string> Starts() const;

    platform::CodeSigningAnchor anchor_;
    std::vector<std::uint8_t> signer_;
    std::vector<std::uint8_t> otherSigner_;
    std::filesystem::path record_;
};
