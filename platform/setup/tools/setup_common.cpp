/*
 * Keeps the list of what set-up runs made in a root, and queries, stops and runs the root's PC/SC
 * service. The list is read into memory, extended there and written back whole, so a run must load
 * it before it adds and saves, or the earlier lines are lost. The record is reached through the
 * opened root's descriptor, the service's state through the service control manager.
 */
#include "platform/setup/tools/setup_common.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/client/processes/service_control.h"
#include "platform/setup/tools/setup_child.h"

namespace kavira_setup {
namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {
// How long --remove waits for the service to stop.
constexpr auto kServiceStopWait = std::chrono::seconds(30);
}  // namespace

bool Record::Load(std::string& why, bool* found) {
    const auto text = ReadTrusted(root_.Fd(), kRecordFile, root_.Owner(), root_.Path() / kRecordFile, why, kRecordLimit);
    // A refused record sets this to false just as a missing one does. Only `why` tells them apart:
    // empty means missing, and Load then succeeds with no lines.
    if (found != nullptr) *found = text.has_value();
    if (!text) return why.empty();
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines_.push_back(line);
    return true;
}

bool Record::Has(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }

void Record::Add(const std::string& line) {
    if (!Has(line)) lines_.push_back(line);
}

// Going backwards hands out a folder's content before the folder: after "dir /r/c" and "dir
// /r/c/logs" were added, "/r/c/logs" comes first. `what` must not add to this record, since
// growing the vector invalidates the iterators.
void Record::Each(const std::string& kind, const std::function<void(const std::string&)>& what) const {
    const std::string head = kind + " ";
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
        if (it->rfind(head, 0) == 0) what(it->substr(head.size()));
}

bool Record::Save() const {
    std::string text;
    for (const auto& line : lines_) text += line + '\n';
    std::string why;
    return WriteFileAt(root_.Fd(), kRecordFile, text, 0644, true, why);
}

fs::path Pinned(const Folder& root) { return fs::path("/proc/self/fd") / std::to_string(root.Fd()); }

// Device and inode are compared together because an inode number is unique only within its device.
// lstat makes a link put at the name count as a change. The answer holds only for the moment of
// the call.
bool NameStillNamesRoot(const Folder& root) {
    struct stat named {}, opened {};
    return ::lstat(root.Path().c_str(), &named) == 0 && ::fstat(root.Fd(), &opened) == 0 && S_ISDIR(named.st_mode) &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

bool Fail(const std::string& why) {
    std::fprintf(stderr, "kavira-setup: %s\n", why.c_str());
    return false;
}

// A file that cannot be opened gives the same empty string as an empty one, so callers check the
// file or the size themselves.
std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

bool ServiceInstalled() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, kServiceName, SERVICE_QUERY_STATUS) : nullptr;
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    return service != nullptr;
}

void StopService() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager != nullptr ? OpenServiceA(manager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    if (service != nullptr && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        const auto deadline = std::chrono::steady_clock::now() + kServiceStopWait;
        // A failed query ends the wait as well as a stop or the deadline; `status` then keeps the
        // last state read, which the message below goes by.
        while (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (status.dwCurrentState != SERVICE_STOPPED)
            std::fprintf(stderr, "kavira-setup: the service %s did not stop within %lld s\n", kServiceName,
                         static_cast<long long>(kServiceStopWait.count()));
    }
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
}

int RunServiceProgram(const Folder& root, const char* option, const RunAs& owner) {
    const fs::path folder = fs::path("c") / "Windows" / "System32";
    const fs::path program = root.Path() / folder / kServiceName;
    std::string why;
    const UniqueFd system32 = root.Below(folder, false, nullptr, why);
    // A system folder that cannot be opened gives -1, so callers that test for 0 see a failure.
    const int code = system32 ? Run({program.string(), option}, system32.Get(), kServiceName) : -1;
    if (!system32) std::fprintf(stderr, "kavira-setup: %s\n", why.c_str());
    if (code != 0 && owner.drop)
        std::fprintf(stderr, "kavira-setup: %s %s, run as the root's owner (uid %u), ended with %d\n", program.c_str(),
                     option, static_cast<unsigned>(owner.uid), code);
    return code;
}

}  // namespace kavira_setup
