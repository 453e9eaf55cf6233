#include "common/cardaccess/control_rights.h"

#include <array>
#include <string_view>

#include "platform/base/console_user.h"
#include "platform/base/user_identity.h"

namespace control_rights {

namespace {

// Every request the service serves, each with its rule written down. A request this table does not
// name (one added later and forgotten here) is served to privileged users only.
constexpr std::array<std::string_view, 7> kReadingRequests = {"PT",
                                                              "GET_CONNECTED_READERS",
                                                              "GET_PNP_ID",
                                                              "CT_GET_DISPLAY_CONTRAST",
                                                              "GET_SYS_CONFIG",
                                                              "CT_GET_DISPLAY_BACKLIGHT",
                                                              "GET_WINSCARD_PROCESS_LIST"};

// FIRMWARE_UPDATE is among them: it is the road by which the user at the reader, without
// administrator rights, has the service run the suite's own signed updater for that reader.
constexpr std::array<std::string_view, 11> kSeatRequests = {
    "CT_SET_DISPLAY_CONTRAST", "CT_SET_DISPLAY_BACKLIGHT", "SET_PARAM_DISPLAY_TIMEOUT", "SET_PARAM_READER_BUZZER",
    "SET_PARAM_KEY_EVENT",     "SET_PARAM_OPT_BLIND",      "SET_PARAM_DIM_DESKTOP",     "SHOW_PV_TEST_DLG",
    "CT_SHOW_AUTH",            "SET_PARAM_CH_RESTART",     "FIRMWARE_UPDATE"};

// RESET_USB_HUBS is among them: it names a reset of the machine's USB hubs (it does nothing today).
constexpr std::array<std::string_view, 12> kMachineRequests = {"ENABLE_SC_PNP",
                                                               "CT_SUSPEND",
                                                               "CT_RESUME",
                                                               "VIRT_SER_PORT_RESTART",
                                                               "VIRT_SER_PORT_CLOSE",
                                                               "RESET_USB_HUBS",
                                                               "SET_PARAM_LANG_ID",
                                                               "SET_PARAM_OPT_MAP_ATR",
                                                               "SET_PARAM_OPT_CTX_READER_NAMES",
                                                               "SET_PARAM_OPT_FRIENDLY_READER_NAMES",
                                                               "SET_PARAM_OPT_TCOS",
                                                               "SET_PARAM_OPT_SUPPORT_PCSC"};

template <std::size_t N>
bool Lists(const std::array<std::string_view, N>& names, const std::string& name) {
    for (const auto listed : names)
        if (name == listed) return true;
    return false;
}

}  // namespace

std::optional<Reach> WrittenReachOfRequest(const std::string& name) {
    if (Lists(kReadingRequests, name)) return Reach::Reading;
    if (Lists(kSeatRequests, name)) return Reach::Seat;
    if (Lists(kMachineRequests, name)) return Reach::Machine;
    return std::nullopt;
}

Reach ReachOfRequest(const std::string& name) { return WrittenReachOfRequest(name).value_or(Reach::Machine); }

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
