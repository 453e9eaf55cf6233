// Starting a program with the machine administrator's rights, as the shell's "runas" verb does once
// the user consents. On a Linux desktop the consent is polkit's: the program starts through pkexec
// with an action the package installs for it (`kElevationPolicy`), whose path is the program's
// installed one, so that the desktop's agent asks for the administrator's password. What starts is
// that installed program with the caller's arguments; the caller's own path only chooses which of
// the package's programs. Without polkit, its action or an agent, the start is refused as a declined
// prompt would be, with a line on the standard error that says why; so is a program that is not the
// suite's signed one. Tests may put a starter of their own in its place. Deciding whether a process
// needs elevation is the caller's business.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform {

// The package's polkit actions, one per program that may start elevated:
// "com.varnox.kavira.elevate.<program>", with the annotation "org.freedesktop.policykit.exec.path".
// polkit reads actions from /usr/share/polkit-1/actions alone, whatever prefix the suite was installed
// under.
inline constexpr char kElevationPolicyFolder[] = "/usr/share/polkit-1/actions";
inline constexpr char kElevationPolicy[] = "/usr/share/polkit-1/actions/com.varnox.kavira.policy";
inline constexpr char kElevationActionPrefix[] = "com.varnox.kavira.elevate.";

// Where the elevated start looks (tests point it elsewhere).
struct ElevationSetup {
    std::string pkexec = "/usr/bin/pkexec";
    std::string policy = kElevationPolicy;
    // pkexec gives the program a clean environment, so it works on the machine's own root: only a
    // process of that root may start it.
    std::string machineRoot = "/var/lib/kavira";
};

// The argument vector that starts the program elevated: pkexec, the installed path of the program
// (the action of its file name, "devcenter.exe" -> "devcenter"), and the command line's arguments.
// Empty, with `why` for the log, when the process is not on the machine's root, pkexec is missing,
// the policy is missing or may be written by others than root, it has no action for the program, the
// program it names, or a folder on its way, may be changed by others than root, or that program has
// no signature ("<program>.sig" beside it) of a signer the machine's trust anchor certified.
std::vector<std::string> ElevatedCommand(const std::string& program, const std::string& commandLine, std::string& why,
                                         const ElevationSetup& setup = {});

// Starts the program with the command line (the arguments as one text); true when it started.
using ElevatedStarter = std::function<bool(const std::string& program, const std::string& commandLine)>;

// Installs the starter for the whole process; an empty one puts polkit's back.
void SetElevatedStarter(ElevatedStarter starter);
// Where polkit's starter looks, for the whole process.
void SetElevationSetup(const ElevationSetup& setup);

// TRUE when the elevated program started (pkexec became it after the consent, or it already ended);
// FALSE with ERROR_CANCELLED when it did not: no polkit or action for it, a program that is not the
// signed one, the prompt dismissed, polkit's rules against it, no agent to ask, or no answer within the
// bound of the prompt.
BOOL StartElevated(const std::string& program, const std::string& commandLine);

}  // namespace platform
