/*
 * Keeps a set of simulated readers and answers text requests about them. Handle splits a request
 * into verb, reader number and arguments, and plugging ends either in a USB device on the bus or
 * in a line reader made by the factory. The maps are shared by request callers, by devices that
 * leave on their own and by the restart thread; mutex_ guards them, and it is released before the
 * bus is called. A USB reader that leaves singly has its module memory kept for a replug, and one
 * that asks for a restart returns under its old number with new firmware.
 */
#include "simulator/usb/sim_host.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/base/clock.h"
#include "simulator/core/memory_card.h"
#include "simulator/core/processor_card.h"
#include "simulator/core/signature_card.h"

namespace sim::usb {

SimHost::SimHost(SimBus& bus, LineFactory lines) : bus_(bus), lines_(std::move(lines)) {
    // Started in the body, when every member the thread uses has been constructed.
    restarter_ = std::jthread([this](std::stop_token stop) { RunRestarts(stop); });
}

SimHost::~SimHost() {
    restarter_.request_stop();
    // Assigning an empty jthread joins the old one, so no restart can plug a reader back in after
    // UnplugAll has emptied the list.
    restarter_ = {};
    UnplugAll();
    // A device that left by itself may still be telling the host (on its own thread), past the
    // point where it took itself off the bus and the list: the host goes once no one is telling.
    std::unique_lock lock(mutex_);
    toldLeaving_.wait_for(lock, std::chrono::seconds(30), [this] { return leaving_ == 0; });
}

// Steady time plus whatever "advance" requests have added. Both callers hold mutex_, under which
// Handle changes advancedMs_.
std::uint64_t SimHost::SimNowMs() const { return platform::GetClock().SteadyMs() + advancedMs_; }

// Does nothing unless the device has a restart waiting. The model is copied before its firmware is
// replaced, so the shared model entry stays as it is.
void SimHost::ScheduleRestart(std::uint32_t id, const std::shared_ptr<SimUsbDevice>& device) {
    std::optional<std::string> firmware = device ? device->Reader().TakeRestart() : std::nullopt;
    if (!firmware) return;
    ReaderModel model = device->Model();
    model.firmware = *firmware;
    {
        std::lock_guard lock(mutex_);
        restarts_[id] = Restart{model, SimNowMs() + kRestartMs};
    }
    restartWake_.notify_all();
}

// Collects the due restarts under the lock and plugs them after releasing it, because PlugDevice
// takes the same mutex.
void SimHost::RunRestarts(std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "kvsim-restart");
    while (!stop.stop_requested()) {
        std::vector<std::pair<std::uint32_t, ReaderModel>> due;
        std::vector<std::shared_ptr<SimUsbDevice>> retired;  // ended here, outside the lock
        {
            std::unique_lock lock(mutex_);
            retired.swap(retired_);
            // With a restart due, look again every 50 ms (the platform clock may be a test's), or at
            // once when woken; with none, sleep until a restart or a retired device comes.
            if (restarts_.empty())
                restartWake_.wait(lock, stop, [this] { return !restarts_.empty() || !retired_.empty(); });
            else
                restartWake_.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; });
            const std::uint64_t now = SimNowMs();
            for (auto it = restarts_.begin(); it != restarts_.end();) {
                // An entry is due from its exact millisecond on: with dueMs 5000 it stays at 4999
                // and goes at 5000.
                if (it->second.dueMs <= now) {
                    due.emplace_back(it->first, it->second.model);
                    it = restarts_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& [id, model] : due) PlugDevice(model, id);
    }
}

// Null for an unknown number and also for a line reader, whose entry holds no device.
std::shared_ptr<SimUsbDevice> SimHost::Reader(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = readers_.find(id);
    return it == readers_.end() ? nullptr : it->second.device;
}

std::shared_ptr<SimLineReader> SimHost::LineReader(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = readers_.find(id);
    return it == readers_.end() ? nullptr : it->second.line;
}

// The map is swapped out under the lock and worked through outside it, so a device that leaves at
// the same time finds itself gone and returns early. No module memory is kept here.
void SimHost::UnplugAll() {
    std::map<std::uint32_t, Plugged> readers;
    {
        std::lock_guard lock(mutex_);
        readers.swap(readers_);
    }
    for (auto& [id, plugged] : readers) {
        if (plugged.line) continue;  // goes with the map
        // Cleared first, so that the unplugging below is not taken for a device leaving by itself.
        plugged.device->SetUnplugHandler(nullptr);
        bus_.Unplug(plugged.port);
        plugged.device->Unplug();
    }
}

// Keeps the module memory of the last kReadersKept readers that left. A number is moved to the
// back when it leaves again: after 3, 5 and 3 the order is 5, 3, and 5 is the first to be dropped.
void SimHost::Remember(std::uint32_t id, const SimReader& reader) {
    ModuleMemory memory = reader.Modules();
    std::lock_guard lock(mutex_);
    std::erase(leftOrder_, id);
    left_[id] = {reader.Model().name, std::move(memory)};
    leftOrder_.push_back(id);
    while (leftOrder_.size() > kReadersKept) {
        left_.erase(leftOrder_.front());
        leftOrder_.pop_front();
    }
}

std::size_t SimHost::ReadersKept() {
    std::lock_guard lock(mutex_);
    return left_.size();
}

// Brings a reader that left back with its module memory, under a new number given by Plug. The
// kept entry is used up, so a second replug of the same number fails.
std::string SimHost::Replug(std::uint32_t id) {
    Left left;
    {
        std::lock_guard lock(mutex_);
        // Has to come before the look into left_: a reader that restarted is plugged under its old
        // number while the memory from its leaving is still kept there.
        if (readers_.contains(id)) return "ERR reader " + std::to_string(id) + " is plugged";
        auto it = left_.find(id);
        if (it == left_.end()) return "ERR no reader " + std::to_string(id) + " left";
        left = it->second;
        left_.erase(it);
        std::erase(leftOrder_, id);
    }
    return Plug(left.model, &left.memory);
}

std::string SimHost::Plug(const std::string& name, const ModuleMemory* memory) {
    const ReaderModel* model = FindModel(name);
    if (!model) return "ERR unknown model " + name;
    std::uint32_t id;
    // A line reader comes from the factory and has no bus port, so its entry holds port 0 and no
    // device. The module memory plays no part here.
    if (model->line != ReaderLine::kUsb) {
        if (!lines_) return "ERR no " + name + " line here";
        std::string error;
        std::shared_ptr<SimLineReader> line = lines_(*model, error);
        if (!line) return "ERR " + error;
        std::lock_guard lock(mutex_);
        id = nextId_++;
        readers_[id] = {0, nullptr, line};
        return "OK " + std::to_string(id) + " " + line->Where();
    }
    {
        std::lock_guard lock(mutex_);
        // Numbers only count up, so one is spent even when the bus then has no free port.
        id = nextId_++;
    }
    return PlugDevice(*model, id, memory);
}

// Shared by plug requests and restarts, which pass the old number. The module memory is set and
// the clock started before the bus gets the device, so the host does not meet a half-prepared
// reader.
std::string SimHost::PlugDevice(const ReaderModel& model, std::uint32_t id, const ModuleMemory* memory) {
    auto device = std::make_shared<SimUsbDevice>(model, id);
    if (memory != nullptr) device->Reader().SetModules(*memory);
    device->StartClock();
    std::uint32_t port = bus_.Plug(device);
    if (port == 0) return "ERR no free port";
    {
        std::lock_guard lock(mutex_);
        readers_[id] = {port, device, nullptr};
    }
    // A device that leaves by itself (the unplug fault) leaves the bus and the list too.
    std::weak_ptr<SimUsbDevice> weak = device;
    // The handler holds the device weakly, because the device holds the handler: a shared pointer
    // would keep both alive for good.
    device->SetUnplugHandler([this, id, port, weak] {
        std::shared_ptr<SimUsbDevice> self = weak.lock();
        {
            std::lock_guard lock(mutex_);
            auto it = readers_.find(id);
            // Someone else was first: the reader was unplugged by request, or its number now
            // belongs to another device. In both cases nothing is left to do here.
            if (it == readers_.end() || it->second.device != self) return;
            readers_.erase(it);
            // Raised under the same lock that removes the entry, so the destructor cannot find the
            // list empty and leaving_ at zero while this handler still uses the host.
            ++leaving_;
        }
        if (self) Remember(id, self->Reader());
        // The old port is given back before the restart is scheduled, so the returning reader does
        // not compete with its former self for a place.
        bus_.Unplug(port);
        ScheduleRestart(id, self);
        std::lock_guard lock(mutex_);
        // Hands the reference to the restart thread, so that the device is not destroyed on its
        // own thread in the middle of its own handler.
        if (self) retired_.push_back(std::move(self));
        --leaving_;
        // Both told under the lock: once it is released the host may go.
        restartWake_.notify_all();
        toldLeaving_.notify_all();
    });
    return "OK " + std::to_string(id) + " port " + std::to_string(port);
}

// The entry is taken out under the lock first, so of two requests for the same reader one unplugs
// it and the other gets the error.
std::string SimHost::Unplug(std::uint32_t id) {
    Plugged plugged;
    {
        std::lock_guard lock(mutex_);
        auto it = readers_.find(id);
        if (it == readers_.end()) return "ERR no reader " + std::to_string(id);
        plugged = it->second;
        readers_.erase(it);
    }
    if (plugged.line) return "OK";  // the line goes with the last reference
    Remember(id, plugged.device->Reader());
    plugged.device->SetUnplugHandler(nullptr);
    bus_.Unplug(plugged.port);
    plugged.device->Unplug();
    return "OK";
}

// Readers waiting for their restart come first, then the plugged ones in order of number. The lock
// is held throughout, so no entry can vanish during the walk.
std::string SimHost::List() {
    std::ostringstream out;
    out << "OK";
    std::lock_guard lock(mutex_);
    for (const auto& [id, restart] : restarts_) out << "\n" << id << " " << restart.model.name << " restarting";
    for (const auto& [id, plugged] : readers_) {
        SimReader& reader = plugged.Reader();
        out << "\n" << id << " " << plugged.Model().name;
        if (plugged.device)
            out << " port " << plugged.port << " serial " << plugged.device->Serial();
        else
            out << " line " << plugged.line->Where();
        out << " card " << (reader.HasCard() ? "yes" : "no");
        if (plugged.Model().cardSlots > 1) out << " card2 " << (reader.HasCard(2) ? "yes" : "no");
        if (plugged.device || plugged.Model().line == ReaderLine::kParallel || plugged.Model().line == ReaderLine::kSerial)
            out << (reader.Synchronised() ? " open" : " closed");
        if (plugged.line && !plugged.line->State().empty()) out << " " << plugged.line->State();
    }
    return out.str();
}

// A reader waiting for its restart counts as held, although it is not on the bus.
bool SimHost::HoldsReaders() {
    std::lock_guard lock(mutex_);
    return !readers_.empty() || !restarts_.empty();
}

// Answers one request. "insert 3/2 memory" gives the verb insert, id 3, slot 2 and "memory" as the
// rest; without "/2" the slot is 1.
std::string SimHost::Handle(const std::string& request) {
    std::istringstream in(request);
    std::string verb;
    in >> verb;
    if (verb == "plug") {
        std::string model;
        in >> model;
        return Plug(model);
    }
    if (verb == "list") return List();
    if (verb == "advance") {
        // Moves the simulator's clock on: a reader restarting after a firmware update comes back
        // once its time has passed, without anyone waiting for it.
        std::uint64_t ms = 0;
        if (!(in >> ms)) return "ERR usage: advance <milliseconds>";
        {
            std::lock_guard lock(mutex_);
            advancedMs_ += ms;
        }
        restartWake_.notify_all();
        // The reply may arrive before the reader is back: the restart thread plugs it on its next
        // look, which can be some 50 ms later.
        return "OK";
    }
    if (verb == "models") {
        std::string out = "OK";
        for (const std::string& line : ModelLines()) out += "\n" + line;
        return out;
    }
    // The end of this function treats whatever is left as "log", so a verb added to this list
    // without a branch of its own would be answered with the log.
    static const char* const kReaderVerbs[] = {"unplug", "insert", "remove",  "keys",     "pin",     "display",
                                               "fault",  "log",    "timeout", "card",     "power",   "dialogue",
                                               "settings", "modules", "replug"};
    if (std::find(std::begin(kReaderVerbs), std::end(kReaderVerbs), verb) == std::end(kReaderVerbs))
        return "ERR unknown request " + verb;
    std::uint32_t id = 0;
    if (!(in >> id)) return "ERR usage: " + verb + " <reader> ...";
    // "<reader>/<slot>": a slot of a reader with two (insert, remove, card).
    int slot = 1;
    if (in.peek() == '/') {
        in.get();
        if (!(in >> slot) || slot < 1) return "ERR usage: " + verb + " <reader>[/<slot>] ...";
        if (verb != "insert" && verb != "remove" && verb != "card") return "ERR " + verb + " takes no slot";
    }
    // These two go before the lookup below: replug needs a number that is not plugged, and Unplug
    // finds and removes the entry under one lock.
    if (verb == "unplug") return Unplug(id);
    if (verb == "replug") return Replug(id);
    // A copy, whose shared pointers keep the reader alive for the rest of the request even if
    // another thread unplugs it meanwhile.
    Plugged plugged;
    {
        std::lock_guard lock(mutex_);
        auto it = readers_.find(id);
        if (it == readers_.end()) return "ERR no reader " + std::to_string(id);
        plugged = it->second;
    }
    SimReader& reader = plugged.Reader();
    if (slot > plugged.Model().cardSlots) return "ERR reader " + std::to_string(id) + " has no slot " + std::to_string(slot);
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (verb == "power") {
        std::istringstream args(rest);
        std::string part, state;
        args >> part >> state;
        if (state != "on" && state != "off") return "ERR usage: power <reader> reader|printer on|off";
        // Only line readers have switches; for a USB reader this gives the error whatever part is
        // named.
        if (!plugged.line || !plugged.line->SetPower(part, state == "on"))
            return "ERR reader " + std::to_string(id) + " has no " + part + " switch";
        return "OK";
    }
    if (verb == "insert") {
        std::istringstream args(rest);
        std::string kind, secret;
        args >> kind >> secret;
        if (kind == "signature") {
            std::string options, error;
            std::getline(args >> std::ws, options);
            // The first option was already read as `secret`, so it is put back in front: the words
            // "a b c" arrive as "a" and "b c" and are parsed as "a b c".
            auto parsed = SignatureCardOptions::Parse(secret + " " + options, error);
            if (!parsed) return "ERR " + error;
            reader.InsertCard(slot, std::make_unique<SignatureCard>(*parsed));
        } else if (kind == "memory") {
            reader.InsertCard(slot, secret.empty() ? std::make_unique<MemoryCard>()
                                                   : std::make_unique<MemoryCard>(ParseHex(secret)));
        } else if (kind.empty() || kind == "processor") {
            // "insert 1" and "insert 1 processor" both give a card with 1234, while "insert 1
            // processor 9876" uses 9876.
            reader.InsertCard(slot, std::make_unique<ProcessorCard>(secret.empty() ? "1234" : secret));
        } else {
            return "ERR unknown card " + kind;
        }
        return "OK";
    }
    if (verb == "remove") {
        reader.RemoveCard(slot);
        return "OK";
    }
    if (verb == "keys" || verb == "pin") {
        // Every character is checked before the first is typed, so a request with an unknown key
        // changes nothing. Spaces are let through.
        for (char c : rest)
            if (c != ' ' && !KeyFromChar(c)) return std::string("ERR unknown key ") + c;
        if (verb == "pin") reader.TypePin(rest);
        else reader.TypePin(rest, false);
        return "OK";
    }
    if (verb == "modules") {
        std::string out = "OK";
        for (const std::string& line : reader.Modules().Describe()) out += "\n" + line;
        return out;
    }
    if (verb == "timeout") return reader.TimeOutDialogue() ? "OK" : "ERR no dialogue runs";
    if (verb == "dialogue") return reader.DialogueRuns() ? "OK" : "ERR no dialogue runs";
    if (verb == "card") {
        std::string state = reader.CardState(slot);
        return state.empty() ? "ERR no card" : "OK\n" + state;
    }
    if (verb == "display") {
        auto lines = reader.Display();
        return "OK\n" + lines[0] + "\n" + lines[1];
    }
    if (verb == "settings") {
        return "OK\ncontrast " + std::to_string(reader.ContrastValue()) + "\nbacklight " +
               std::to_string(reader.BacklightValue()) + "\nbuzzer " + std::to_string(reader.BuzzerValue()) +
               "\ndisplay-timeout " + std::to_string(reader.DisplayTimeoutValue());
    }
    if (verb == "fault") {
        // An entry has either a device or a line, so without a device the line is there to take
        // the fault.
        const bool known = plugged.device ? plugged.device->ScriptFault(rest) : plugged.line->ScriptFault(rest);
        return known ? "OK" : "ERR unknown fault " + rest;
    }
    {  // log
        std::size_t count = 200;
        // Text that is not a number gives 0, and the reply is then a bare "OK".
        if (!rest.empty()) count = static_cast<std::size_t>(std::strtoul(rest.c_str(), nullptr, 10));
        auto log = reader.Log();
        std::string out = "OK";
        // Starts at the last `count` entries: 250 entries and a count of 200 give 50. The
        // comparison comes first because the unsigned subtraction would wrap for a shorter log.
        std::size_t from = log.size() > count ? log.size() - count : 0;
        for (std::size_t i = from; i < log.size(); ++i) out += "\n" + log[i];
        return out;
    }
}

}  // namespace sim::usb
