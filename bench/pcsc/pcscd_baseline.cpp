// The PC/SC baseline's daemon and connections: the bridge's private pcscd with the echo handler as
// its one reader, and one shared and one direct connection to it.
#include "bench/pcsc/pcscd_baseline.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace bench {

namespace {

constexpr std::uint32_t kControlCode = 0x42000000u + 1;  // pcsc-lite's form of the reader's function 1

}  // namespace

// Keeps the reason in `why_` and returns false, so a failing step can record and report in one
// `return Fail(...)`; a later failure replaces the earlier reason.
bool PcscdBaseline::Fail(const std::string& why) {
    why_ = why;
    return false;
}

// An empty path means no folder was made, so there is nothing to remove. The error_code overload
// keeps a failed removal from throwing out of the destructor.
PcscdBaseline::PresenceFolder::~PresenceFolder() {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool PcscdBaseline::Start(const std::string& handler) {
    std::string why;
    if (!pcscbridge::EnterPrivateRunFolder(&why)) return Fail(why);
    // mkdtemp writes the unique name over the X's, so this must be a writable array.
    char folder[] = "/tmp/kvbench-card-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return Fail("no folder for the presence file");
    folder_.path = folder;
    presenceFile_ = folder_.path + "/card";
    // The folder and file come before the daemon: the handler gets this path as its device name
    // and puts its inotify watch on the folder, which fails if the folder is missing.
    if (!SetCardPresent(true)) return Fail("the presence file could not be made");
    if (!daemon_.Start({{"Kavira Bench Reader", presenceFile_, handler}})) return Fail(daemon_.Why());
    if (!client_.Load()) return Fail(client_.Why());
    const std::vector<std::string> readers = client_.Readers();
    if (readers.empty()) return Fail("pcscd lists no reader");
    reader_ = readers.front();
    if (!client_.WaitForCard(reader_, true, 5000)) return Fail("pcscd does not see the card");
    long rc = client_.Connect(readers.front(), false, &shared_);
    if (rc != 0) return Fail("SCardConnect shared: " + client_.Describe(rc));
    rc = client_.Connect(readers.front(), true, &direct_);
    if (rc != 0) return Fail("SCardConnect direct: " + client_.Describe(rc));
    return true;
}

bool PcscdBaseline::Control(const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize, size_t* got) {
    const long rc = client_.Control(direct_, kControlCode, in, inLength, out, outSize, got);
    if (rc != 0) return Fail("SCardControl: " + client_.Describe(rc));
    return true;
}

bool PcscdBaseline::Transmit(const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize, size_t* got) {
    *got = outSize;
    // `got` carries the buffer's size in and the answer's length out. The echo handler adds 90 00,
    // so a 5-byte command needs room for 7.
    const long rc = client_.Transmit(shared_, in, inLength, out, got);
    if (rc != 0) return Fail("SCardTransmit: " + client_.Describe(rc));
    return true;
}

// Creating or unlinking the file raises the event that wakes the handler's wait. Repeating a state
// succeeds: a file already gone gives ENOENT, and an existing one is just opened.
bool PcscdBaseline::SetCardPresent(bool present) {
    if (!present) return ::unlink(presenceFile_.c_str()) == 0 || errno == ENOENT;
    const int fd = ::open(presenceFile_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool PcscdBaseline::WaitForCard(bool present, uint32_t timeoutMs) { return client_.WaitForCard(reader_, present, timeoutMs); }

}  // namespace bench
