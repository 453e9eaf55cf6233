// The test root's virtual COM port pair and the relay's side of the frames.
#include "testing/virtual_com_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "platform/base/root.h"

namespace testing_support {

namespace {

// Appends tag, length and value, with the length in its shortest form. 127 bytes give the length
// 7F, 200 bytes give 81 C8, and 300 bytes give 82 01 2C. Two length bytes reach no further than
// 65535, so values must stay within that.
void PutTlv(std::vector<std::uint8_t>& out, std::uint8_t tag, const std::vector<std::uint8_t>& value) {
    out.push_back(tag);
    if (value.size() <= 127) {
        out.push_back(static_cast<std::uint8_t>(value.size()));
    } else if (value.size() <= 255) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(value.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
}

// Items of a TLV list by tag (the first of each), as far as the list is well formed.
bool FindItem(const std::uint8_t* data, size_t size, std::uint8_t tag, const std::uint8_t*& value, size_t& length) {
    size_t pos = 0;
    // An item takes at least a tag and one length byte. pos never passes size, because the length
    // check below runs before each step forward, so the unsigned subtraction cannot wrap.
    while (size - pos >= 2) {
        size_t n = data[pos + 1];
        size_t head = 2;
        if (n == 0x81 && size - pos >= 3) {
            n = data[pos + 2];
            head = 3;
        } else if (n == 0x82 && size - pos >= 4) {
            n = size_t{data[pos + 2]} * 256 + data[pos + 3];
            // The value starts after the tag, the 82 marker and two length bytes, high byte first:
            // 01 2C is 1 * 256 + 44 = 300.
            head = 4;
        } else if (n > 127) {
            // Any other length byte above 127, or an 81 or 82 whose length bytes are cut off, ends
            // the search.
            return false;
        }
        if (size - pos - head < n) return false;
        // Items with other tags are skipped whole and their values are not searched, so nested
        // items need a second call on the outer value.
        if (data[pos] == tag) {
            value = data + pos + head;
            length = n;
            return true;
        }
        pos += head + n;
    }
    return false;
}

}  // namespace

VirtualComPair::VirtualComPair() {
    platform::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0) return;
    const char* slave = ::ptsname(master.Get());
    if (slave == nullptr) return;
    // ptsname returns a buffer that a later call may overwrite, hence the copy.
    portPath_ = slave;
    // Only this user opens the service's end: no other local user writes requests into the line.
    if (::chmod(portPath_.c_str(), 0600) != 0) return;
    // Raw bytes on the line, no echo of what the relay writes.
    termios tio {};
    if (::tcgetattr(master.Get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(master.Get(), TCSANOW, &tio);
    }
    const std::filesystem::path dev = platform::RootFolder() / "dev";
    std::error_code ec;
    std::filesystem::create_directories(dev, ec);
    // Set before the link is made, so that the destructor knows what to remove.
    linkPath_ = (dev / "cardsvc").string();
    // create_symlink fails when the name is taken, so a link left by an earlier pair goes first.
    std::filesystem::remove(linkPath_, ec);
    std::filesystem::create_symlink(portPath_, linkPath_, ec);
    if (ec) return;
    // Handed over last: Ok() looks at master_ alone, so an early return above leaves the object
    // not Ok and the local descriptor closes itself.
    master_ = std::move(master);
}

VirtualComPair::~VirtualComPair() {
    std::error_code ec;
    if (!linkPath_.empty()) std::filesystem::remove(linkPath_, ec);
}

bool VirtualComPair::Write(const std::vector<std::uint8_t>& bytes) {
    size_t done = 0;
    // A terminal may take fewer bytes than offered, so the rest is sent again from where the last
    // write stopped.
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_.Get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool VirtualComPair::ReadExact(std::uint8_t* buffer, size_t size, int waitMs) {
    // One deadline covers all rounds of the loop, so bytes trickling in do not prolong the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    size_t done = 0;
    while (done < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{master_.Get(), POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left decides
        // whether to go on.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        if ((p.revents & POLLIN) == 0) {
            // The service's end is closed: nothing will come until it opens again.
            ::usleep(10000);
            continue;
        }
        const ssize_t n = ::read(master_.Get(), buffer + done, size - done);
        if (n > 0) done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> VirtualComPair::ReadFrame(int waitMs) {
    std::vector<std::uint8_t> frame(6);
    if (!ReadExact(frame.data(), 6, waitMs)) return std::nullopt;
    // Bytes 4 and 5 of the head are the body's length, high byte first: 01 02 means 258 more
    // bytes. With length 0 the second read succeeds at once.
    const size_t n = size_t{frame[4]} * 256 + frame[5];
    frame.resize(6 + n);
    if (!ReadExact(frame.data() + 6, n, waitMs)) return std::nullopt;
    return frame;
}

// Nests the items 0x20 (name) and 0x21 (text) in one item 0x10 behind a six-byte head. For "AB"
// and "C" the inner list is 20 02 41 42 21 01 43, the body 10 07 and those seven bytes, and the
// head ends in 00 09, which makes a frame of 15 bytes.
std::vector<std::uint8_t> VirtualComPair::RequestFrame(const std::string& name, const std::string& text) {
    std::vector<std::uint8_t> inner;
    PutTlv(inner, 0x20, std::vector<std::uint8_t>(name.begin(), name.end()));
    PutTlv(inner, 0x21, std::vector<std::uint8_t>(text.begin(), text.end()));
    std::vector<std::uint8_t> body;
    PutTlv(body, 0x10, inner);
    std::vector<std::uint8_t> frame(6 + body.size());
    const std::uint8_t head[6] = {0x13, 0x43, 0x34, 0x12, static_cast<std::uint8_t>(body.size() >> 8),
                                  static_cast<std::uint8_t>(body.size())};
    std::copy(head, head + 6, frame.begin());
    std::copy(body.begin(), body.end(), frame.begin() + 6);
    return frame;
}

// Looks for item 0x10 behind the head, then for 0x22 and 0x21 inside it, in whatever order they
// come. The head's bytes are not compared. When only the text is missing, result is already set
// although the answer is false.
bool VirtualComPair::ParseAnswer(const std::vector<std::uint8_t>& frame, std::uint32_t& result, std::string& text) {
    if (frame.size() < 6) return false;
    const std::uint8_t* inner = nullptr;
    size_t innerLength = 0;
    if (!FindItem(frame.data() + 6, frame.size() - 6, 0x10, inner, innerLength)) return false;
    const std::uint8_t* value = nullptr;
    size_t length = 0;
    if (!FindItem(inner, innerLength, 0x22, value, length) || length != 4) return false;
    // The result comes low byte first, unlike the lengths: 01 02 00 00 is 0x201. The top byte is
    // widened to unsigned before its shift, to keep it out of the sign bit of an int.
    result = value[0] | (value[1] << 8) | (value[2] << 16) | (std::uint32_t{value[3]} << 24);
    if (!FindItem(inner, innerLength, 0x21, value, length)) return false;
    text.assign(reinterpret_cast<const char*>(value), length);
    return true;
}

}  // namespace testing_support
