// The box reader's step of the demo, on the demo's root with the bus enumerator registered and a
// simulated USB reader plugged: the box reader line installed, the simulated box with a card in
// each slot on its serial port, the service started, the box's two slots listed next to the USB
// reader, one exchange per slot, then the service stopped and its virtual devices probed.
//   cardsvc_box_demo
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/base/library.h"
#include "platform/base/root.h"
#include "platform/scard/winscard.h"
#include "simulator/control/sim_control.h"
#include "testing/eventually.h"
#include "testing/installed_card_service.h"
#include "testing/scard_exchange.h"

namespace {

using testing_support::ListedReaders;

// Matches the whole name against a list fetched on each call, so a poll sees readers that arrive
// between two passes. An empty list gives false.
bool Listed(SCARDCONTEXT context, const std::string& name) {
    for (const auto& listed : ListedReaders(context))
        if (listed == name) return true;
    return false;
}

// Repeats the condition for up to 60 seconds and gives false if it never held, so a condition may
// run many times and must bear being repeated.
bool WaitFor(const std::function<bool()>& condition) {
    return testing_support::Eventually(condition, std::chrono::seconds(60));
}

}  // namespace

int main() {
    const std::filesystem::path root = platform::RootFolder();
    registry_values::WriteDword(registry_values::Root::Machine, CReaderPortMgr::GetLineKey(eReaderLineBox),
                                "Installed", 1);
    sim::control::SimControl sim(root);
    // The number in the result names this box in each later call to the simulator.
    const auto box = sim.Plug("palvio-box");
    if (!box) {
        std::printf("the box reader was not plugged: %s\n", sim.LastError().c_str());
        return 1;
    }
    // Slots count from 1, as do the reader names and the device ports used below.
    sim.InsertCardInSlot(*box, 1);
    sim.InsertCardInSlot(*box, 2);
    std::printf("plug palvio-box: reader %u on COM5, a processor card in each slot\n", *box);
    testing_support::InstalledCardService service(root);
    if (!service.Start()) {
        std::printf("the service did not start: %s\n", service.Error().c_str());
        return 1;
    }
    SCARDCONTEXT context = 0;
    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    const char* const slots[] = {"VARNOX Kavira Palvio 1", "VARNOX Kavira Palvio 2"};
    // Both names must be there in the same pass; one slot alone keeps the wait going.
    if (!WaitFor([&] { return Listed(context, slots[0]) && Listed(context, slots[1]); })) {
        std::printf("the box's slots were not registered; slot 1's log:\n%s\n",
                    service.Log(".-Kavira PLV01 PC-SC", 3000).c_str());
        return 1;
    }
    std::printf("the readers as a PC/SC program lists them (the box's two slots next to the USB reader):\n");
    for (const auto& name : ListedReaders(context)) std::printf("    %s\n", name.c_str());
    for (const char* slot : slots) {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        // A reader can be listed before its card accepts a connection, so the connect is retried.
        // The lambda captures by reference, which leaves the handle of the successful try in card
        // for the exchange.
        WaitFor([&] {
            return SCardConnectA(context, slot, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ==
                   SCARD_S_SUCCESS;
        });
        // Four header bytes, the length 02 and two data bytes make seven, the count passed to
        // HexBytes below; a command of another length needs that count changed too.
        const std::vector<BYTE> select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02};
        const std::string answer = testing_support::TransmitT1(card, select);
        std::printf("%s: %s-> %s\n", slot, testing_support::HexBytes(select.data(), 7).c_str(),
                    answer.empty() ? "failed" : answer.c_str());
        // Leaves the card as it is, without a reset or power-down.
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    SCardReleaseContext(context);
    service.Stop();
    platform::Library devplug("devplug.dll");
    using Probe = int (*)(int, int, void (*)(int, const char*));
    // Asks the bus library directly instead of PC/SC, so it can be called with the service
    // stopped. Only a result of 1 prints yes; a missing symbol prints no.
    const auto probe = devplug.Symbol<Probe>("IsDevicePlugged");
    std::printf("service stopped; the slots' virtual devices (ports 1 and 2) plugged: %s, %s\n",
                probe != nullptr && probe(1, -1, nullptr) == 1 ? "yes" : "no",
                probe != nullptr && probe(2, -1, nullptr) == 1 ? "yes" : "no");
    // Takes off only the box plugged above; the USB reader stays on the demo's root.
    sim.Unplug(*box);
    return 0;
}
