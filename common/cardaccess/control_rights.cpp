#include "common/cardaccess/control_rights.h"

#include <array>
#include <string_view>

#include "platform/base/console_user.h"
#include "platform/base/user_identity.h"

namespace control_rights {

namespace {

// FIRMWARE_UPDATE is among them: it is the road by which the user at the reader, without
// administrator rights, has the service run the suite's own signed updater for that reader.
constexpr std::array<std::string_view, 11> kSeatRequests = {
    "CT_SET_DISPLAY_CONTRAST", "CT_SET_DISPLAY_BACKLIGHT", "SET_PARAM_DISPLAY_TIMEOUT", "SET_PARAM_READER_BUZZER",
    "SET_PARAM_KEY_EVENT",     "SET_PARAM_OPT_BLIND",      "SET_PARAM_DIM_DESKTOP",     "SHOW_PV_TEST_DLG",
    "CT_SHOW_AUTH",            "SET_PARAM_CH_RESTART",     "FIRMWARE_UPDATE"};

constexpr std::array<std::string_view, 5> kMachineRequests = {"ENABLE_SC_PNP", "CT_SUSPEND", "CT_RESUME",
                                                              "VIRT_SER_PORT_RESTART", "VIRT_SER_PORT_CLOSE"};

}  // namespace

Reach ReachOfRequest(const std::string& name) {
    for (const auto seat : kSeatRequests)
        if (name == seat) return Reach::Seat;
    for (const auto machine : kMachineRequests)
        if (name == machine) return Reach::Machine;
    // Every other setting is a value of the machine's own key.
    const std::string_view text = name;
    if (text.starts_with("SET_PARAM_") || text.starts_with("CT_SET_")) return Reach::Machine;
    return Reach::Reading;
}

bool MayChangeMachine(std::uint32_t uid) { return platform::IsPrivilegedUser(uid); }

bool MayChangeSeat(std::uint32_t uid) {
    if (MayChangeMachine(uid)) return true;
    const auto console = platform::ConsoleUserId();
    return console && *console == uid;
}

bool MayMakeRequest(const std::string& name, std::uint32_t uid) {
    switch (ReachOfRequest(name)) {
        case Reach::Reading:
            return true;
        case Reach::Seat:
            return MayChangeSeat(uid);
        case Reach::Machine:
            return MayChangeMachine(uid);
    }
    return false;
}

bool CurrentUserMayMakeRequest(const std::string& name) { return MayMakeRequest(name, platform::CurrentUserId()); }

}  // namespace control_rights
