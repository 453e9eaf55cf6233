// Test helper: writes a small ELF file that carries a given version stamp, as the build stamps
// programs and libraries, so readers of version information can be tested with any version.
// The file is not runnable.
#pragma once

#include <filesystem>

#include "platform/base/version_stamp.h"

namespace testing_support {

void WriteStampedFile(const std::filesystem::path& path, const platform::VersionStamp& stamp);

}  // namespace testing_support
