// What the parts of kavira-setup share: the root's record of what a run made, the installation's layout,
// the root folder as opened, and the root's PC/SC service.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/setup/tools/setup_files.h"

namespace kavira_setup {

struct RunAs;

constexpr char kMachineRoot[] = "/var/lib/kavira";
constexpr char kRecordFile[] = "kavira-setup.record";
// A record is a few hundred lines: one far larger is no set-up's.
constexpr std::size_t kRecordLimit = 4 * 1024 * 1024;
constexpr char kServiceName[] = "cardsvc";

// The installation as its list names it: the files a root's system and install folders get, and the
// programs and unit templates the units name.
struct Layout {
    std::vector<std::filesystem::path> system32;
    std::vector<std::filesystem::path> install;
    std::filesystem::path anchor;
    std::filesystem::path syshost;
    std::filesystem::path kvsc;
    std::vector<std::filesystem::path> units;
};

// What a run made, one line each ("file <path>", "value <key>\t<name>", ...), in the order made. It lies
// in the root and is trusted only as a file of the root's owner (or root) that nobody else may write:
// another user's record would make --remove take away what its lines name.
class Record {
public:
    explicit Record(const Folder& root) : root_(root) {}
    // Reads the record; false with `why` when one is there that may not be used. `found`: one was there.
    bool Load(std::string& why, bool* found = nullptr);
    bool Has(const std::string& line) const;
    void Add(const std::string& line);
    const std::vector<std::string>& Lines() const { return lines_; }
    bool Empty() const { return lines_.empty(); }
    // The lines of one kind ("file", "unit", ...) without their kind, the last made first.
    void Each(const std::string& kind, const std::function<void(const std::string&)>& what) const;
    // Written whole under a private name and renamed: a run killed midway leaves the old record or the new.
    bool Save() const;

private:
    const Folder& root_;
    std::vector<std::string> lines_;
};

// Where the root's folder is reached through the descriptor opened for it, whatever another user does to
// its name meanwhile ("/proc/self/fd/N"): root's own calls on the root go there, never to the root's name.
std::filesystem::path Pinned(const Folder& root);

// Whether the root's name still names the folder opened for it.
bool NameStillNamesRoot(const Folder& root);

// Says "kavira-setup: <why>" on the error output; false.
bool Fail(const std::string& why);

std::string ReadAll(const std::filesystem::path& file);

// Whether the root's PC/SC service is registered with its host.
bool ServiceInstalled();

// Stops the root's PC/SC service through its host and waits for it, bounded.
void StopService();

// Runs the root's PC/SC service program with `option` (/Service, /UnregServer), as whoever this
// process is, from the root's system folder as opened (never through a link); its exit code. A failure
// as the root's owner is told with his uid.
int RunServiceProgram(const Folder& root, const char* option, const RunAs& owner);

}  // namespace kavira_setup
