/*
 * Resolves port names to device files and drives serial devices through termios, poll and raw
 * reads and writes. A name is checked, looked up in the registry's port map and otherwise placed
 * under the root's dev folder; CSerial::Open takes its path from there. The other CSerial methods
 * share the descriptor that Open stores, and those that need it answer ERROR_INVALID_HANDLE
 * without it. Line settings are read, changed and written back, so call order matters: Setup comes
 * before the handshake and timeout calls, as it resets part of what they set.
 */
#include "platform/serial/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/registry/registry.h"
#include "platform/registry/scoped_key.h"

namespace platform {

namespace {

// "COMn" / "LPTn", with or without "\\.\" before it, case ignored: n from 1 to 255, else 0.
int PortNumber(std::string_view name, std::string_view prefix) {
    if (name.starts_with("\\\\.\\")) name.remove_prefix(4);
    // Three prefix letters and one to three digits. "COM12" passes and gives 1, then 12; "COM300"
    // passes here but fails the range check at the end.
    if (name.size() < 4 || name.size() > 6) return 0;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != prefix[i]) return 0;
    int number = 0;
    for (char c : name.substr(3)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        number = number * 10 + (c - '0');
    }
    return number >= 1 && number <= 255 ? number : 0;
}

// The device file of a port: the map's REG_SZ value of its name, else "<root>/dev/<name>".
std::string PortDevicePath(std::string_view portName, std::string_view prefix, const char* mapKey) {
    const int number = PortNumber(portName, prefix);
    std::string valueName;
    // The value name is rebuilt from the number, so "com7", "COM007" and "\\.\COM7" all look up
    // "COM7".
    if (number != 0)
        valueName = std::string(prefix) + std::to_string(number);
    else if (prefix == "COM" && IsVirtualChannelPort(portName))
        valueName = kVirtualChannelPort;
    else
        return {};
    ScopedKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, mapKey, 0, KEY_READ, key.Out()) == ERROR_SUCCESS) {
        char data[1024] = {};
        // One byte is held back so that data stays NUL-terminated even if the stored string has no
        // terminator.
        DWORD type = 0, size = sizeof data - 1;
        if (RegQueryValueExA(key.Get(), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data),
                             &size) == ERROR_SUCCESS &&
            type == REG_SZ && data[0] != '\0') {
            std::filesystem::path path(data);
            return (path.is_absolute() ? path : RootFolder() / path).string();
        }
    }
    // Reached when the key or value is absent, is not REG_SZ, is empty or does not fit the buffer.
    return (RootFolder() / "dev" / valueName).string();
}

}  // namespace

bool IsVirtualChannelPort(std::string_view name) {
    if (name.starts_with("\\\\.\\")) name.remove_prefix(4);
    // The lengths are compared first because a string_view need not end in NUL; strncasecmp then
    // stays within name.
    return name.size() == std::string_view(kVirtualChannelPort).size() &&
           ::strncasecmp(name.data(), kVirtualChannelPort, name.size()) == 0;
}

int ComPortNumber(std::string_view name) { return PortNumber(name, "COM"); }

std::string ComPortDevicePath(std::string_view portName) { return PortDevicePath(portName, "COM", kComPortMapKey); }

std::string ParallelPortDevicePath(std::string_view portName) {
    return PortDevicePath(portName, "LPT", kParallelPortMapKey);
}

}  // namespace platform

namespace {

// Maps errno to a Win32 code. Call it directly after the failing call, before anything else can
// change errno.
LONG LastErrno() {
    switch (errno) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EBUSY:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace

LONG CSerial::Open(const char* port, DWORD, DWORD, bool) {
    if (IsOpen()) return ERROR_ALREADY_EXISTS;
    // A null port becomes an empty name, which has no path and ends in ERROR_FILE_NOT_FOUND.
    const std::string path = platform::ComPortDevicePath(port != nullptr ? port : "");
    if (path.empty()) return ERROR_FILE_NOT_FOUND;
    // Non-blocking open: a device that would hold the open never stalls the caller.
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return LastErrno();
    struct stat info {};
    // Checks the opened descriptor rather than the path, so the result holds for the very file
    // that will be used.
    if (::fstat(fd.Get(), &info) != 0 || !S_ISCHR(info.st_mode)) return ERROR_FILE_NOT_FOUND;
    // The port's device belongs to its user (a terminal pair the user made) or to the machine.
    if (info.st_uid != ::geteuid() && info.st_uid != 0) return ERROR_ACCESS_DENIED;
    // One opener at a time, as a COM port is.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return ERROR_ACCESS_DENIED;
    // Stored only after each check has passed; on an earlier return the local UniqueFd closes the
    // device and IsOpen stays false.
    fd_ = std::move(fd);
    return ERROR_SUCCESS;
}

LONG CSerial::Setup(EBaudrate baud, EDataBits data, EParity parity, EStopBits stop) {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    termios tio {};
    if (::tcgetattr(fd_.Get(), &tio) != 0) return LastErrno();
    ::cfmakeraw(&tio);
    (void)data;
    // CSIZE is a multi-bit field and has to be cleared before CS8 is set. CLOCAL ignores the
    // modem's carrier line, and CREAD turns the receiver on.
    tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CLOCAL | CREAD;
    if (parity != EParNone) tio.c_cflag |= PARENB;
    if (stop != EStop1) tio.c_cflag |= CSTOPB;
    // Any rate other than EBaud115200 is set as 9600.
    speed_t speed = baud == EBaud115200 ? B115200 : B9600;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    return ::tcsetattr(fd_.Get(), TCSANOW, &tio) == 0 ? ERROR_SUCCESS : LastErrno();
}

LONG CSerial::SetupHandshaking_None() {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    termios tio {};
    if (::tcgetattr(fd_.Get(), &tio) != 0) return LastErrno();
    tio.c_cflag &= ~CRTSCTS;
    // With IXON on, the bytes 0x11 and 0x13 would be taken as flow control and lost from binary
    // data; IXOFF would add such bytes to the output.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    return ::tcsetattr(fd_.Get(), TCSANOW, &tio) == 0 ? ERROR_SUCCESS : LastErrno();
}

LONG CSerial::SetupReadTimeouts_NonBlocking() {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    termios tio {};
    if (::tcgetattr(fd_.Get(), &tio) != 0) return LastErrno();
    // With both at 0 a read returns at once, even with no bytes. Setup's cfmakeraw puts VMIN back
    // to 1, so call this after Setup.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    return ::tcsetattr(fd_.Get(), TCSANOW, &tio) == 0 ? ERROR_SUCCESS : LastErrno();
}

// The mask is not stored; the call only reports whether the port is open.
LONG CSerial::SetMask(DWORD) { return IsOpen() ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; }

LONG CSerial::Break() {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    // A line without a break state (a terminal pair) takes the request without effect.
    ::ioctl(fd_.Get(), TIOCSBRK);
    // Holds the calling thread while the line stays in the break state.
    Sleep(100);
    ::ioctl(fd_.Get(), TIOCCBRK);
    return ERROR_SUCCESS;
}

LONG CSerial::Purge() {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    return ::tcflush(fd_.Get(), TCIOFLUSH) == 0 ? ERROR_SUCCESS : LastErrno();
}

LONG CSerial::Write(const void* data, std::size_t size, DWORD* written, DWORD waitMs) {
    if (written != nullptr) *written = 0;
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    // The deadline is fixed once, so partial writes do not extend it.
    const std::uint64_t end = platform::GetClock().SteadyMs() + waitMs;
    while (done < size) {
        ssize_t n = ::write(fd_.Get(), bytes + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return LastErrno();
        // The line is full: wait for room, within the bound.
        pollfd p{fd_.Get(), POLLOUT, 0};
        // Waits in slices of 50 ms. The deadline is looked at only after a slice, so on a line
        // that stays full a waitMs of 120 ends after the third, near 150 ms.
        if (::poll(&p, 1, 50) < 0 && errno != EINTR) return LastErrno();
        // If the line reports room or an error, the loop writes once more even past the deadline,
        // so that write can finish or return the error.
        if (platform::GetClock().SteadyMs() >= end && p.revents == 0) break;
    }
    if (written != nullptr) *written = static_cast<DWORD>(done);
    // After ERROR_TIMEOUT, written tells how many bytes the device took, and a caller can go on
    // from there.
    return done == size ? ERROR_SUCCESS : ERROR_TIMEOUT;
}

LONG CSerial::Read(void* buffer, std::size_t size, DWORD* read, DWORD waitMs) {
    if (read != nullptr) *read = 0;
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    if (size == 0) return ERROR_SUCCESS;
    if (waitMs > 0) {
        pollfd p{fd_.Get(), POLLIN, 0};
        int rc;
        // Waits for the first byte only. A waitMs of 0xFFFFFFFF turns into -1, which poll takes as
        // no bound, and an interrupted wait starts again at full length.
        do rc = ::poll(&p, 1, static_cast<int>(waitMs));
        while (rc < 0 && errno == EINTR);
        if (rc < 0) return LastErrno();
    }
    ssize_t n;
    // A single read, so fewer bytes than size is a normal result. After a poll that timed out it
    // finds nothing and ends as success with 0 bytes.
    do n = ::read(fd_.Get(), buffer, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Nothing there yet, or the other end of a terminal pair is not open (EIO): no bytes.
        if (errno == EAGAIN || errno == EIO) return ERROR_SUCCESS;
        return LastErrno();
    }
    if (read != nullptr) *read = static_cast<DWORD>(n);
    return ERROR_SUCCESS;
}

LONG CSerial::Close() {
    // Closing the descriptor also gives up the flock, so another opener can take the port. A
    // repeated Close does no harm, and the destructor relies on that.
    fd_.Reset();
    return ERROR_SUCCESS;
}
