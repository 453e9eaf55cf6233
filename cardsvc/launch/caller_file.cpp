// Opening a file with a caller's rights: a child takes his identity, opens, and hands the
// descriptor back over a socket; the service reads from that descriptor.
#include "cardsvc/launch/caller_file.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/base/unique_fd.h"

namespace {

// Opens directly when the wanted uid is the process's effective uid, through a forked child when
// the process is root, and refuses otherwise. Both opens share these flags; O_NONBLOCK keeps a
// FIFO without a writer from stalling the open, so it reaches the regular-file test and is turned
// away there. The child answers with one int, 0 or an errno, and attaches the descriptor as
// SCM_RIGHTS data. Type, size and content are then taken from that one descriptor, so a path
// renamed meanwhile cannot mix two files.
constexpr int kOpenFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

struct Identity {
    gid_t groupId = 65534;  // a user the system does not know gets no group's rights
    std::vector<gid_t> groups;
};

// Called before the fork: these lookups may allocate or take locks, which the child of a threaded
// process must not do. An unknown uid gets 65534 as its primary and its one supplementary group.
Identity IdentityOf(std::uint32_t userId) {
    Identity identity;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(userId, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        identity.groupId = found->pw_gid;
        int count = 64;
        identity.groups.resize(static_cast<std::size_t>(count));
        // With more than 64 groups the call fails and writes the needed number to count; for 70
        // groups the list grows to 70 and is filled by the second call.
        if (::getgrouplist(found->pw_name, identity.groupId, identity.groups.data(), &count) < 0) {
            identity.groups.resize(static_cast<std::size_t>(count));
            ::getgrouplist(found->pw_name, identity.groupId, identity.groups.data(), &count);
        }
        // Cuts the unused tail: with 3 groups found, 61 zero entries would otherwise stay in the
        // list, and gid 0 is root's group.
        identity.groups.resize(static_cast<std::size_t>(count));
    } else {
        identity.groups.push_back(identity.groupId);
    }
    return identity;
}

// The child: only system calls (the parent may have other threads).
[[noreturn]] void OpenInChild(int channel, const char* path, std::uint32_t userId, const Identity& identity) {
    int error = 0;
    // The uid goes last, because without root's uid the process could no longer set its groups.
    // Setting real, effective and saved ids together leaves no root id to return to. If any step
    // fails, the open below is skipped and the errno is sent instead.
    if (::syscall(SYS_setgroups, identity.groups.size(), identity.groups.data()) != 0 ||
        ::syscall(SYS_setresgid, identity.groupId, identity.groupId, identity.groupId) != 0 ||
        ::syscall(SYS_setresuid, userId, userId, userId) != 0)
        error = errno != 0 ? errno : EPERM;
    int fd = -1;
    if (error == 0) {
        fd = ::open(path, kOpenFlags);
        if (fd < 0) error = errno;
    }
    char control[CMSG_SPACE(sizeof(int))] = {};
    // The int is sent on success too: on a stream socket the descriptor needs at least one byte of
    // ordinary data to travel with.
    struct iovec data = {&error, sizeof error};
    struct msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        struct cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    (void)!::sendmsg(channel, &message, MSG_NOSIGNAL);
    ::_exit(0);
}

// The descriptor the child opened, or its errno (ETIMEDOUT when it did not answer in time).
int OpenAsOtherUser(const std::filesystem::path& path, std::uint32_t userId, unsigned timeoutMs,
                    platform::UniqueFd& opened) {
    const Identity identity = IdentityOf(userId);
    const std::string text = path.string();
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return errno;
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first, since the two closes may overwrite errno.
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        return error;
    }
    if (pid == 0) {
        ::close(channel[0]);
        OpenInChild(channel[1], text.c_str(), userId, identity);
    }
    ::close(channel[1]);
    // With the child's end closed here, a child that dies without answering shows up as end of
    // stream instead of using up the whole timeout.
    platform::UniqueFd mine(channel[0]);
    int error = ETIMEDOUT;
    struct pollfd ready = {mine.Get(), POLLIN, 0};
    // A fixed end on the steady clock: a poll interrupted by a signal resumes with the time left,
    // not with a fresh timeout.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a full millisecond left already counts as expired
        // and ETIMEDOUT stands.
        if (left.count() <= 0) break;
        const int got = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        int answer = EIO;
        char control[CMSG_SPACE(sizeof(int))] = {};
        struct iovec data = {&answer, sizeof answer};
        struct msghdr message {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t read;
        do {
            read = ::recvmsg(mine.Get(), &message, MSG_CMSG_CLOEXEC);
        } while (read < 0 && errno == EINTR);
        // End of stream (0 bytes), a short read or a failed one becomes EIO.
        error = read == static_cast<ssize_t>(sizeof answer) ? answer : EIO;
        for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
            // Owned from here on, so a descriptor that is not handed to the caller is closed at
            // the end of the pass.
            platform::UniqueFd received(fd);
            if (error == 0) opened = std::move(received);
        }
        // An answer of 0 without a descriptor must not pass for success, since the caller goes on
        // to use it.
        if (error == 0 && !opened) error = EIO;
        break;
    }
    ::kill(pid, SIGKILL);
    // Reaps the child on every path, whether it has answered or was just killed, so that no zombie
    // is left.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
}

}  // namespace

// The outcome starts as Refused, so an early return needs to set just the reason; Missing and Read
// are assigned explicitly.
CallerFile ReadFileAsUser(const std::filesystem::path& path, std::uint32_t userId, std::size_t maxBytes,
                          unsigned timeoutMs) {
    CallerFile file;
    platform::UniqueFd fd;
    int error = 0;
    if (userId == ::geteuid()) {
        fd.Reset(::open(path.c_str(), kOpenFlags));
        if (!fd) error = errno;
    } else if (::geteuid() != 0) {
        // Only root takes another user's identity: what he may read cannot be told here.
        file.why = "the service cannot read with the rights of uid " + std::to_string(userId);
        return file;
    } else {
        error = OpenAsOtherUser(path, userId, timeoutMs, fd);
    }
    if (error != 0) {
        // ENOTDIR means that a parent in the path is no folder, so the file cannot exist either.
        // Everything else, such as EACCES or ETIMEDOUT, is a refusal. StartFirmwareUpdate depends
        // on the difference: it stops on Refused but goes on with Missing.
        file.outcome = error == ENOENT || error == ENOTDIR ? CallerRead::Missing : CallerRead::Refused;
        file.why = std::strerror(error);
        return file;
    }
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        file.why = "not a regular file";
        return file;
    }
    // Turns away a file already too large before reading any of it; a size equal to maxBytes is
    // allowed.
    if (static_cast<std::uint64_t>(status.st_size) > maxBytes) {
        file.why = "larger than " + std::to_string(maxBytes) + " bytes";
        return file;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            file.why = std::strerror(errno);
            return file;
        }
        if (got == 0) break;
        // Checked again because the file may grow after fstat. With maxBytes 100000, a first block
        // of 65536 is kept and a second full one, making 131072, is refused.
        if (bytes.size() + static_cast<std::size_t>(got) > maxBytes) {
            file.why = "larger than " + std::to_string(maxBytes) + " bytes";
            return file;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    file.outcome = CallerRead::Read;
    // Filled in after the last block, so a read that fails halfway hands out no partial content.
    file.bytes = std::move(bytes);
    return file;
}
