// Who may make which of the PC/SC service's control requests: one rule that the service keeps for its
// callers (known by the credentials of their call) and that the device manager keeps for its own user,
// so that it offers no control the service would refuse.
// - A request that only reads is open to every local user.
// - A request that concerns the reader at the user's own seat (its display's contrast, backlight and
//   timeout, its buzzer and the key sound, support for the blind and the desktop's dimming while a PIN
//   is typed, the PIN-display test, the reader's authenticity display, the calling-home interval the
//   device manager started for the console user passes on, and the start of the suite's own signed
//   firmware updater, which exists so that the user at the reader can update it without
//   administrator rights) is the console user's and a privileged user's.
// - A request that changes the machine for every user (the smart-card Plug-and-Play policy, the
//   suite's language, the reader names, PC/SC support, ATR mapping and every other value of the
//   suite's machine key, suspending a reader, the virtual serial port) is a privileged user's alone,
//   as a write of HKEY_LOCAL_MACHINE is.
// - A request the table does not name is a privileged user's alone: the table fails closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace control_rights {

enum class Reach { Reading, Seat, Machine };

// The reach the table writes down for the request; none for a name it does not list.
std::optional<Reach> WrittenReachOfRequest(const std::string& name);
// The written reach; Machine for a name the table does not list.
Reach ReachOfRequest(const std::string& name);

// Root and the uids of the root's privileged_uids (who may write HKEY_LOCAL_MACHINE).
bool MayChangeMachine(std::uint32_t uid);
// A privileged user, or the console user.
bool MayChangeSeat(std::uint32_t uid);
bool MayMakeRequest(const std::string& name, std::uint32_t uid);

// The same for the calling process's own user: the device manager offers a control only when the
// service will serve its request.
bool CurrentUserMayMakeRequest(const std::string& name);

}  // namespace control_rights
