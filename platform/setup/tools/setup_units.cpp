#include "platform/setup/tools/setup_units.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <system_error>

#include "platform/client/host/syshost_launcher.h"
#include "platform/setup/tools/setup_child.h"

namespace kavira_setup {
namespace fs = std::filesystem;

namespace {
std::string Fill(std::string text, const std::string& name, const std::string& value) {
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    return text;
}
}  // namespace

fs::path SystemctlProgram() {
    for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

bool SystemdRuns() {
    std::error_code error;
    return fs::is_directory("/run/systemd/system", error) && !SystemctlProgram().empty();
}

bool WriteUnits(const Folder& rootFolder, const Layout& layout, const fs::path& unitFolder, bool startUnits,
                std::vector<std::string>& madeUnits) {
    const fs::path& root = rootFolder.Path();
    std::error_code error;
    std::string why;
    bool ok = true;
    auto step = [&](bool done) {
        ok = ok && done;
        return ok;
    };
    // The units' folder is the caller's (or the system's): made as asked, the units written in it
    // under a private name and renamed, never through a link.
    fs::create_directories(unitFolder, error);
    Folder units;
    if (!units.OpenPlain(unitFolder, why)) step(Fail(why));
    for (const auto& templ : layout.units) {
        if (!ok) break;
        std::string text = ReadAll(templ);
        text = Fill(Fill(Fill(text, "@ROOT@", root.string()), "@SYSHOST@", layout.syshost.string()), "@KVSC@",
                    layout.kvsc.string());
        const fs::path unit = unitFolder / templ.stem();  // "kavira-syshost.service.in" -> ".service"
        const std::string name = unit.filename().string();
        const auto standing = CheckReplaceable(units.Fd(), name, units.Owner());
        if (standing && !standing->empty()) {
            step(Fail("refused " + unit.string() + ": " + *standing));
            break;
        }
        const bool existed = standing.has_value();
        if (existed) {
            const auto old = ReadTrusted(units.Fd(), name, units.Owner(), unit, why);
            if (old && *old == text) continue;
        }
        if (!step(WriteFileAt(units.Fd(), name, text, 0644, existed, why) || Fail("cannot write " + unit.string())))
            break;
        if (!existed) madeUnits.push_back("unit " + unit.string());
    }
    if (startUnits) {
        // The units' host takes over from the one this run started on demand; where systemd does not
        // run, nothing is left running.
        syshost::StopHost(Pinned(rootFolder));
        if (SystemdRuns()) {
            const std::string systemctl = SystemctlProgram();
            step(Run({systemctl, "daemon-reload"}) == 0);
            std::vector<std::string> enable = {systemctl, "enable", "--now"};
            for (const auto& templ : layout.units) enable.push_back(templ.stem().string());
            step(Run(enable) == 0);
        } else {
            std::printf("systemd does not run here (no /run/systemd/system): the units are written to %s, "
                        "nothing is started\n",
                        unitFolder.c_str());
        }
    }
    return ok;
}

void RemoveUnits(const Record& record, const fs::path& unitFolder, bool stopUnits) {
    // Only the set-up's own units are taken away, and only from the folder this run would write them to
    // (the machine-wide root's, or --units): a record's line is no reason to remove a file anywhere else.
    std::vector<std::string> units;
    record.Each("unit", [&](const std::string& unit) {
        const fs::path path = fs::path(unit).lexically_normal();
        const std::string name = path.filename().string();
        if (!path.is_absolute() || !name.starts_with("kavira-") || !name.ends_with(".service")) return;
        if (unitFolder.empty() || path.parent_path() != unitFolder.lexically_normal()) {
            std::fprintf(stderr, "kavira-setup: kept %s: --remove takes units only from %s\n", Printable(unit).c_str(),
                         unitFolder.empty() ? "the folder named with --units" : unitFolder.c_str());
            return;
        }
        units.push_back(name);
    });
    if (units.empty()) return;
    if (stopUnits && SystemdRuns()) {
        std::vector<std::string> disable = {SystemctlProgram().string(), "disable", "--now"};
        disable.insert(disable.end(), units.begin(), units.end());
        Run(disable);
    }
    Folder unitsFolder;
    std::string why;
    if (unitsFolder.OpenPlain(unitFolder, why))
        for (const auto& name : units)
            if (CheckReplaceable(unitsFolder.Fd(), name, unitsFolder.Owner()) == std::optional<std::string>(std::string()))
                ::unlinkat(unitsFolder.Fd(), name.c_str(), 0);
    if (stopUnits && SystemdRuns()) Run({SystemctlProgram().string(), "daemon-reload"});
}

}  // namespace kavira_setup
