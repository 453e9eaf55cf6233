/*
 * Starts registered services as child processes of the host, passes controls to them and tracks
 * the status they report. A start request becomes a pending entry that is worked through as its
 * dependencies come up, and ends in a spawned process that must attach, report its states and then
 * fetch controls in a loop. The peer that sent a control gets its answer when the service reports
 * the handler done, when the service stops, or at a time-out. State changes feed back into the
 * pending starts, so one service reaching its running state can set off the next. The tables have
 * no lock: work from another thread is posted to the host's loop.
 */
#include "syshost/service_manager.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/base/text_case.h"
#include "platform/base/user_identity.h"
#include "platform/client/processes/service_control.h"
#include "platform/client/processes/service_database.h"
#include "platform/client/processes/service_protocol.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp_manager.h"
#include "syshost/device_service.h"
#include "syshost/program_spawn.h"

// Spawn copies these variables into a service's environment, less the few it sets itself.
extern char** environ;

namespace syshost {
namespace {

constexpr std::uint32_t kControlPowerEvent = 13;  // SERVICE_CONTROL_POWEREVENT
constexpr std::uint32_t kAcceptPowerEvent = 0x40;  // SERVICE_ACCEPT_POWEREVENT
constexpr std::uint32_t kPowerSuspend = 4;         // PBT_APMSUSPEND
constexpr std::uint32_t kPowerResumeSuspend = 7;   // PBT_APMRESUMESUSPEND

}  // namespace

// Runs in the destructor's body, while the service table and the other members that the exit
// callbacks use still exist.
ServiceManager::~ServiceManager() { reapers_.KillAll(); }

void ServiceManager::Attach(Host& host) {
    host_ = &host;
    // The registry and the Windows paths of this host are those of its root.
    ::setenv("KAVIRA_ROOT", host.Options().root.c_str(), 1);
    // A handler that returns a Reply answers at once; one that returns nullopt leaves the peer
    // waiting for a later SendReply.
    host.Handle(ServiceStart, [this](RequestContext& c) { return Start(c); });
    host.Handle(ServiceControl, [this](RequestContext& c) { return Control(c); });
    host.Handle(ServiceQueryStatus, [this](RequestContext& c) { return QueryStatus(c); });
    host.Handle(ServiceAttach, [this](RequestContext& c) { return AttachDispatcher(c); });
    host.Handle(ServiceSetStatus, [this](RequestContext& c) { return SetStatus(c); });
    host.Handle(ServiceWaitControl, [this](RequestContext& c) { return WaitControl(c); });
    host.Handle(ServiceControlDone, [this](RequestContext& c) { return ControlDone(c); });
    // The services hear of the kernel's sleep before it and of its wake after it, and the change
    // waits for their handlers (each within the control time-out).
    // The I/O manager goes first when the host ends: the listener holds nothing of this manager
    // but a token, looked at on the loop, where the manager also goes.
    if (auto* devices = host.FindService<DeviceService>()) {
        // A weak token, so that the listener does not keep the manager alive and can tell when it
        // has gone.
        std::weak_ptr<int> alive = alive_;
        Host* owner = &host;
        devices->Io().Pnp().SetPowerListener([this, owner, alive](std::uint32_t, bool beforeSleep) {
            // Shared because std::function needs a callable that can be copied, and a promise can
            // only be moved.
            auto answered = std::make_shared<std::promise<void>>();
            std::future<void> all = answered->get_future();
            // The service table belongs to the loop, so the broadcast is posted there while the
            // kernel's thread waits below. Waiting on the loop itself would hold up the very job
            // being waited for.
            owner->Post([this, alive, answered, beforeSleep] {
                // The promise must be kept here too, or the power change would sit out the full
                // wait below for a manager that has gone.
                if (alive.expired()) return answered->set_value();
                BroadcastPowerEvent(beforeSleep ? kPowerSuspend : kPowerResumeSuspend,
                                    [answered] { answered->set_value(); });
            });
            // The margin lets the time-outs of the single services run out first, which normally
            // completes the promise. The result is not looked at: the power change goes ahead
            // either way.
            all.wait_for(std::chrono::milliseconds(kServiceControlTimeoutMs + 5000));
        });
    }
}

// Expects a caller already taken out of the service's list, so that a callback which changes the
// list does no harm.
void ServiceManager::Answer(const Service& service, ControlCaller& caller) {
    host_->CancelTimer(caller.timer);
    if (caller.done) {
        // Moved out and cleared before the call, so the callback cannot run a second time from
        // this entry.
        auto done = std::move(caller.done);
        caller.done = nullptr;
        done();
        return;
    }
    Reply reply;
    // Sends the status as it is now, including whatever the service reported while its handler
    // ran.
    PutStatus(reply.message, service.status);
    host_->SendReply(caller.peer, std::move(reply));
}

// A waiting dispatcher and a filled queue do not occur together: WaitControl empties the queue
// before it waits, and this queues a control just when nobody waits. That keeps the controls in
// order.
void ServiceManager::Deliver(Service& service, ControlWord word) {
    if (service.dispatcherWaiting) {
        Reply reply;
        reply.message.PutU32(word.control).PutU32(word.eventType);
        host_->SendReply(*service.dispatcherWaiting, std::move(reply));
        // One reply uses up the wait. Until the dispatcher asks again, further controls go to the
        // queue.
        service.dispatcherWaiting.reset();
    } else {
        service.controls.push_back(word);
    }
}

// Counts the services to ask, then registers a caller for each of them whose callback lowers the
// shared count. With three services the count goes 3, 2, 1, 0, and `done` runs at 0, whether the
// answers came from handlers, stops or time-outs.
void ServiceManager::BroadcastPowerEvent(std::uint32_t eventType, std::function<void()> done) {
    auto left = std::make_shared<int>(0);
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    std::vector<std::string> keys;
    // The keys are gathered first so that the count is complete before a control goes out;
    // counting while sending could reach zero too early.
    for (auto& [key, service] : services_)
        if (!service.builtIn && service.attached && service.status.state == SERVICE_RUNNING &&
            (service.status.accepted & kAcceptPowerEvent) != 0)
            keys.push_back(key);
    *left = static_cast<int>(keys.size());
    // With nobody to ask, no callback would ever lower the count, so `done` runs right here.
    if (*left == 0) return (*finish)();
    for (const std::string& key : keys) {
        Service& service = services_[key];
        host_->Log().Line("service %s: power event %u", service.name.c_str(), eventType);
        ControlCaller caller;
        caller.control = kControlPowerEvent;
        caller.done = [left, finish] {
            if (--*left == 0) (*finish)();
        };
        // Captures the key and looks the service up again when it fires, rather than holding a
        // reference or a place in the caller list, which shifts as others are answered.
        caller.timer = host_->AddTimer(kServiceControlTimeoutMs, [this, key] {
            auto it = services_.find(key);
            if (it == services_.end()) return;
            auto& callers = it->second.callers;
            for (auto c = callers.begin(); c != callers.end(); ++c) {
                // Callers are appended in order and power events share one time-out, so the first
                // match is the one that has waited longest.
                if (!c->done || c->control != kControlPowerEvent) continue;
                ControlCaller late = std::move(*c);
                callers.erase(c);
                // This timer is the one now firing, so its id is cleared before Answer hands it to
                // CancelTimer.
                late.timer = 0;
                Answer(it->second, late);
                return;
            }
        });
        // Recorded before the control is handed over, so that ControlDone has an entry to match.
        service.callers.push_back(std::move(caller));
        Deliver(service, {kControlPowerEvent, eventType});
    }
}

// Just the open wait is dropped, so later controls are queued instead of sent to a lost peer. The
// end of the process itself is handled by Exited.
void ServiceManager::OnPeerGone(Peer& peer) {
    for (auto& [key, service] : services_)
        if (service.dispatcherWaiting == peer.id) service.dispatcherWaiting.reset();
}

void ServiceManager::AddBuiltIn(const std::string& name, std::function<void()> start) {
    Service& service = StateOf(name);
    service.builtIn = true;
    service.builtInStart = std::move(start);
    // Being marked as running is what lets a pending start pass over this entry as a dependency
    // without spawning anything.
    service.status = Status{SERVICE_WIN32_SHARE_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
}

// Success means that the request was taken, not that the service runs. If a spawn fails later, or
// even within this call, the stop listener hears of it, since there is no peer to answer.
std::uint32_t ServiceManager::StartForActivation(const std::string& name, const std::vector<std::string>& arguments) {
    auto config = platform::ReadServiceConfig(name);
    if (!config) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (config->startType == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    if (StateOf(config->name).status.state != SERVICE_STOPPED) return ERROR_SUCCESS;
    // While its dependencies start, a service still counts as stopped, so the waiting list has to
    // be searched as well.
    for (const auto& pending : pendingStarts_)
        if (platform::EqualNoCase(pending.name, config->name)) return ERROR_SUCCESS;
    PendingStart pending;  // nobody waits for its answer: the activation waits for the class instead
    pending.name = config->name;
    // The first argument is the service's own name, as a Windows ServiceMain expects it.
    pending.arguments.push_back(config->name);
    pending.arguments.insert(pending.arguments.end(), arguments.begin(), arguments.end());
    if (const std::uint32_t error = DependencyOrder(config->name, pending.order); error != ERROR_SUCCESS) return error;
    pendingStarts_.push_back(std::move(pending));
    EvaluatePendingStarts();
    return ERROR_SUCCESS;
}

pid_t ServiceManager::ProcessOf(const std::string& name) {
    Service* service = Find(name);
    return service == nullptr ? 0 : service->pid;
}

// Finds or creates the record. Names differ in case between callers, so the key is upper-cased,
// while the record keeps the spelling it was first made with. References stay valid when others
// are added, as std::map does not move its elements.
ServiceManager::Service& ServiceManager::StateOf(const std::string& keyName) {
    auto [it, added] = services_.try_emplace(platform::ToUpperCase(keyName));
    if (added) it->second.name = keyName;
    return it->second;
}

// Looks up without creating. Null means that nothing has made a record for the service yet, though
// it may well be registered.
ServiceManager::Service* ServiceManager::Find(const std::string& name) {
    auto it = services_.find(platform::ToUpperCase(name));
    return it == services_.end() ? nullptr : &it->second;
}

bool ServiceManager::MayControl(const Peer& peer) const {
    return peer.uid == host_->OwnUid() || platform::IsPrivilegedUser(peer.uid);
}

// SetStatus reads the seven values in this same order, so a change here belongs there too.
void ServiceManager::PutStatus(MessageWriter& message, const Status& status) {
    message.PutU32(status.type)
        .PutU32(status.state)
        .PutU32(status.accepted)
        .PutU32(status.exitCode)
        .PutU32(status.specificExitCode)
        .PutU32(status.checkPoint)
        .PutU32(status.waitHint);
}

// Walks the dependencies depth first and appends a service after those it needs. If A needs B and
// C, and B needs C, the order is C, B. A is left out, because it is started last with the
// arguments of the request. On an error the order may be half filled, and the callers drop it.
std::uint32_t ServiceManager::DependencyOrder(const std::string& name, std::vector<std::string>& order) {
    std::set<std::string> done;
    std::set<std::string> active;
    std::uint32_t error = ERROR_SUCCESS;
    std::function<void(const std::string&, bool)> visit = [&](const std::string& current, bool isTarget) {
        if (error != ERROR_SUCCESS) return;
        const std::string key = platform::ToUpperCase(current);
        // A service met again while its own dependencies are still being visited closes a circle:
        // with A needing B and B needing A, the second visit to A ends here.
        if (active.contains(key)) {
            error = ERROR_CIRCULAR_DEPENDENCY;
            return;
        }
        if (done.contains(key)) return;
        auto config = platform::ReadServiceConfig(current);
        if (!config) {
            // The same missing entry gets a different error depending on whether the caller named
            // it or a dependency did.
            error = isTarget ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_SERVICE_DEPENDENCY_DELETED;
            return;
        }
        if (!isTarget && config->startType == SERVICE_DISABLED) {
            error = ERROR_SERVICE_DEPENDENCY_FAIL;
            return;
        }
        active.insert(key);
        for (const auto& dependency : config->dependencies)
            if (!dependency.starts_with("+")) visit(dependency, false);  // load order groups are not services
        // Taken off the active path but kept as done, so a dependency shared by two services is
        // listed once and not mistaken for a circle.
        active.erase(key);
        done.insert(key);
        if (!isTarget) order.push_back(config->name);
    };
    visit(name, true);
    return error;
}

// Starts the process and resets the record for a new run. On an error the record is untouched, so
// the service still counts as stopped.
std::uint32_t ServiceManager::Spawn(Service& service, const std::string& imagePath,
                                    std::vector<std::string> arguments) {
    std::vector<std::string> command = platform::SplitImagePath(ExpandWindowsVariables(imagePath));
    if (command.empty()) return ERROR_PATH_NOT_FOUND;
    auto program = ProgramFile(command[0]);
    if (!program) return ERROR_FILE_NOT_FOUND;

    // Services run in session 0, apart from any user's session, and learn their name from here.
    std::vector<std::string> environment;
    // With the equals sign included, the test below matches this exact variable and not a longer
    // name that begins alike.
    const std::string variable = std::string(kServiceNameVariable) + "=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with(variable) || entry.starts_with("SESSIONNAME=") ||
            entry.starts_with("CLIENTNAME=") || entry.starts_with("KAVIRA_SESSION_ID="))
            continue;
        environment.emplace_back(entry);
    }
    environment.push_back(variable + service.name);
    environment.push_back("KAVIRA_SESSION_ID=0");
    pid_t pid = 0;
    std::string refused;
    if (const std::uint32_t error = SpawnProgram(*program, std::move(command), std::move(environment), pid, refused);
        error != ERROR_SUCCESS) {
        if (!refused.empty())
            host_->Log().Line("service %s: not started: refused %s", service.name.c_str(), refused.c_str());
        return error;
    }

    host_->Log().Line("service %s: started %s as process %d", service.name.c_str(), program->c_str(),
                      static_cast<int>(pid));
    service.pid = pid;
    // What the last run left behind must go: the new process has to attach for itself and must not
    // receive controls meant for the old one.
    service.attached = false;
    service.arguments = std::move(arguments);
    service.controls.clear();
    service.status = Status{};
    service.status.state = SERVICE_START_PENDING;
    service.status.waitHint = static_cast<std::uint32_t>(kServiceConnectTimeoutMs);
    const std::string key = platform::ToUpperCase(service.name);
    // The process id is compared as well as the key, so a timer set for an earlier process cannot
    // end a newer one of the same service.
    service.connectTimer = host_->AddTimer(kServiceConnectTimeoutMs, [this, key, pid] {
        auto it = services_.find(key);
        if (it == services_.end() || it->second.pid != pid || it->second.attached) return;
        host_->Log().Line("service %s: no dispatcher after %lld ms, ending it", it->second.name.c_str(),
                          static_cast<long long>(kServiceConnectTimeoutMs));
        ::kill(pid, SIGKILL);
        // Marks the stop before the process is reaped. Exited then finds the service stopped
        // already and leaves this time-out error in place.
        SetStopped(it->second, ERROR_SERVICE_REQUEST_TIMEOUT);
    });
    reapers_.Watch(*host_, pid, [this, pid](int waitStatus) { Exited(pid, waitStatus); });
    return ERROR_SUCCESS;
}

// The common end of a run, reached from a reported stop, a missed connection or the end of the
// process. After a reported stop it runs again when that process ends, so the listener may hear
// the same name twice.
void ServiceManager::SetStopped(Service& service, std::uint32_t exitCode) {
    // A service that already counts as stopped keeps its exit codes; the code passed in is for one
    // that ended without saying so.
    if (service.status.state != SERVICE_STOPPED) {
        service.status = Status{service.status.type, SERVICE_STOPPED, 0, exitCode, 0, 0, 0};
    }
    // Releases a dispatcher still waiting for a control, as none will come for this run. This
    // reply holds one word, without an event type.
    if (service.dispatcherWaiting) {
        Reply reply;
        reply.message.PutU32(kServiceEnded);
        host_->SendReply(*service.dispatcherWaiting, std::move(reply));
        service.dispatcherWaiting.reset();
    }
    service.controls.clear();
    // Must follow the status change above, because these answers carry the status.
    ReplyToCallers(service);
    if (stopListener_) stopListener_(service.name);
    // Comes last, since it may start this very service again and overwrite its record.
    EvaluatePendingStarts();
}

void ServiceManager::ReplyToCallers(Service& service) {
    // The list is moved out first, because a caller's callback may lead to new entries in it.
    std::vector<ControlCaller> callers = std::move(service.callers);
    service.callers.clear();
    for (auto& caller : callers) Answer(service, caller);
}

// Finds the service by process id. If a new process has replaced this one in the record, nothing
// matches and the newer run is left alone.
void ServiceManager::Exited(pid_t pid, int waitStatus) {
    for (auto& [key, service] : services_) {
        if (service.pid != pid) continue;
        service.pid = 0;
        service.attached = false;
        host_->CancelTimer(service.connectTimer);
        // A process that ends after reporting its stop keeps the code it gave; one that ends in
        // another state is recorded as aborted.
        const bool reportedStop = service.status.state == SERVICE_STOPPED;
        host_->Log().Line("service %s: process %d ended (status %d)", service.name.c_str(),
                          static_cast<int>(pid), waitStatus);
        SetStopped(service, reportedStop ? service.status.exitCode : ERROR_PROCESS_ABORTED);
        break;
    }
}

// Takes each waiting start as far as it can go and is called again when a status changes. With the
// order C, B for A, the first pass spawns C, the report that C runs leads to B, and the report
// that B runs leads to A.
void ServiceManager::EvaluatePendingStarts() {
    for (size_t i = 0; i < pendingStarts_.size();) {
        PendingStart& pending = pendingStarts_[i];
        std::uint32_t error = ERROR_SUCCESS;
        bool waiting = false;
        for (const auto& dependency : pending.order) {
            Service& state = StateOf(dependency);
            if (state.status.state == SERVICE_RUNNING) continue;
            const std::string key = platform::ToUpperCase(dependency);
            // Tells a dependency that has not been started yet from one this request started and
            // that stopped again. The second kind fails the request instead of being restarted
            // without end.
            const bool tried =
                std::find(pending.tried.begin(), pending.tried.end(), key) != pending.tried.end();
            if (state.status.state == SERVICE_STOPPED) {
                if (tried) {
                    error = ERROR_SERVICE_DEPENDENCY_FAIL;
                    break;
                }
                pending.tried.push_back(key);
                auto config = platform::ReadServiceConfig(dependency);
                if (!config || Spawn(state, config->imagePath, {config->name}) != ERROR_SUCCESS) {
                    error = ERROR_SERVICE_DEPENDENCY_FAIL;
                    break;
                }
            }
            // Reached after a fresh spawn, and also for a dependency that is between states or
            // paused. Later ones in the order are not touched until this one runs.
            waiting = true;
            break;
        }
        if (waiting) {
            ++i;
            continue;
        }
        if (error == ERROR_SUCCESS) {
            // Read again, because the entry may have changed or gone while the dependencies were
            // starting.
            auto config = platform::ReadServiceConfig(pending.name);
            Service& target = StateOf(config ? config->name : pending.name);
            if (!config)
                error = ERROR_SERVICE_DOES_NOT_EXIST;
            else if (target.status.state != SERVICE_STOPPED)
                error = ERROR_SERVICE_ALREADY_RUNNING;
            else
                error = Spawn(target, config->imagePath, pending.arguments);
        }
        host_->CancelTimer(pending.timer);
        // A request without a peer came from StartForActivation, so its failure goes to the
        // listener.
        if (pending.peer == 0 && error != ERROR_SUCCESS && stopListener_) stopListener_(pending.name);
        // Success is reported once the process is spawned; the service is then still in its
        // start-pending state.
        host_->SendReply(pending.peer, Reply(error));
        // The index stays, because the next entry moves into this place. The reference to the
        // erased entry must not be used past this point.
        pendingStarts_.erase(pendingStarts_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

RequestResult ServiceManager::Start(RequestContext& context) {
    const std::string name = context.in.GetString();
    const std::uint32_t count = context.in.GetU32();
    std::vector<std::string> arguments;
    // Takes up to 256 arguments and ignores further ones. The check on the message ends the loop
    // early if the count promises more than was sent.
    for (std::uint32_t i = 0; i < count && i < 256 && context.in.Ok(); ++i)
        arguments.push_back(context.in.GetString());
    if (!context.in.Ok()) return Reply(ERROR_INVALID_PARAMETER);
    if (!MayControl(context.peer)) return Reply(ERROR_ACCESS_DENIED);
    auto config = platform::ReadServiceConfig(name);
    if (!config) return Reply(ERROR_SERVICE_DOES_NOT_EXIST);
    if (config->startType == SERVICE_DISABLED) return Reply(ERROR_SERVICE_DISABLED);
    Service& service = StateOf(config->name);
    // A built-in part without a start function falls through and is refused below as running
    // already.
    if (service.builtIn && service.builtInStart) {
        // A restart of a part of the host (stop refused, then this start) begins it anew in place.
        service.builtInStart();
        return Reply(ERROR_SUCCESS);
    }
    // A process that reported SERVICE_STOPPED may still be ending; a new one may start meanwhile.
    if (service.status.state != SERVICE_STOPPED) return Reply(ERROR_SERVICE_ALREADY_RUNNING);
    for (const auto& pending : pendingStarts_)
        if (platform::EqualNoCase(pending.name, config->name)) return Reply(ERROR_SERVICE_ALREADY_RUNNING);
    PendingStart pending;
    pending.peer = context.peer.id;
    pending.name = config->name;
    pending.arguments.push_back(config->name);
    pending.arguments.insert(pending.arguments.end(), arguments.begin(), arguments.end());
    // Done before the timer is made, so an early return leaves no timer behind.
    if (const std::uint32_t error = DependencyOrder(config->name, pending.order); error != ERROR_SUCCESS)
        return Reply(error);
    const PeerId peer = context.peer.id;
    // Limits the wait for the dependencies. EvaluatePendingStarts cancels it when the request is
    // settled, and from then on the new process has its own connect timer.
    pending.timer = host_->AddTimer(kServiceConnectTimeoutMs, [this, peer] {
        for (size_t i = 0; i < pendingStarts_.size(); ++i) {
            if (pendingStarts_[i].peer != peer) continue;
            host_->SendReply(peer, Reply(ERROR_SERVICE_DEPENDENCY_FAIL));
            pendingStarts_.erase(pendingStarts_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    });
    pendingStarts_.push_back(std::move(pending));
    EvaluatePendingStarts();
    return std::nullopt;  // answered by EvaluatePendingStarts, now or when the dependencies run
}

RequestResult ServiceManager::Control(RequestContext& context) {
    const std::string name = context.in.GetString();
    const std::uint32_t control = context.in.GetU32();
    if (!context.in.Ok()) return Reply(ERROR_INVALID_PARAMETER);
    auto config = platform::ReadServiceConfig(name);
    // Falls back to the given name, so a service that still has a record can be addressed after
    // its registry entry has gone.
    Service* service = Find(config ? config->name : name);
    if (!config && service == nullptr) return Reply(ERROR_SERVICE_DOES_NOT_EXIST);
    if (control != SERVICE_CONTROL_INTERROGATE && !MayControl(context.peer))
        return Reply(ERROR_ACCESS_DENIED);
    if (service != nullptr && service->builtIn) {
        if (control != SERVICE_CONTROL_INTERROGATE) return Reply(ERROR_INVALID_SERVICE_CONTROL);
        Reply reply;
        PutStatus(reply.message, service->status);
        return reply;
    }
    if (service == nullptr || service->pid == 0 || service->status.state == SERVICE_STOPPED)
        return Reply(ERROR_SERVICE_NOT_ACTIVE);
    // Answered from the last reported status, without asking the process.
    if (control == SERVICE_CONTROL_INTERROGATE) {
        Reply reply;
        PutStatus(reply.message, service->status);
        return reply;
    }
    // A service cannot be stopped under those that need it. The refusal still carries the current
    // status.
    if (control == SERVICE_CONTROL_STOP) {
        for (const auto& dependent : platform::DependentServices(service->name)) {
            Service* other = Find(dependent);
            if (other != nullptr && other->status.state != SERVICE_STOPPED) {
                Reply reply(ERROR_DEPENDENT_SERVICES_RUNNING);
                PutStatus(reply.message, service->status);
                return reply;
            }
        }
    }
    const std::uint32_t state = service->status.state;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || !service->attached)
        return Reply(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    // A control passes if the service's accept mask has its bit. Codes 128 to 255 are the
    // service's own and need none: a stop with an empty mask is refused, while 200 goes through.
    const bool accepted =
        (control == SERVICE_CONTROL_STOP && (service->status.accepted & SERVICE_ACCEPT_STOP)) ||
        ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
         (service->status.accepted & SERVICE_ACCEPT_PAUSE_CONTINUE)) ||
        (control == SERVICE_CONTROL_SHUTDOWN && (service->status.accepted & SERVICE_ACCEPT_SHUTDOWN)) ||
        (control >= 128 && control <= 255);
    if (!accepted) return Reply(ERROR_INVALID_SERVICE_CONTROL);

    const std::string key = platform::ToUpperCase(service->name);
    const PeerId peer = context.peer.id;
    ControlCaller caller;
    caller.peer = peer;
    caller.control = control;
    // Looks for the caller by peer when it fires, so nothing happens if the service's record no
    // longer lists it.
    caller.timer = host_->AddTimer(kServiceControlTimeoutMs, [this, key, peer] {
        auto it = services_.find(key);
        if (it == services_.end()) return;
        auto& callers = it->second.callers;
        for (auto c = callers.begin(); c != callers.end(); ++c) {
            if (c->peer != peer) continue;
            host_->SendReply(peer, Reply(ERROR_SERVICE_REQUEST_TIMEOUT));
            callers.erase(c);
            return;
        }
    });
    service->callers.push_back(caller);
    Deliver(*service, {control, 0});
    return std::nullopt;  // answered when the service's handler returns
}

RequestResult ServiceManager::QueryStatus(RequestContext& context) {
    const std::string name = context.in.GetString();
    if (!context.in.Ok()) return Reply(ERROR_INVALID_PARAMETER);
    auto config = platform::ReadServiceConfig(name);
    Service* service = Find(config ? config->name : name);
    if (!config && service == nullptr) return Reply(ERROR_SERVICE_DOES_NOT_EXIST);
    // The defaults describe a stopped service, which is the right answer for one that is
    // registered but has no record yet.
    Status status;
    if (service != nullptr) status = service->status;
    // A stopped service has no process to vouch for its type, so the registered one is shown.
    if (config && (service == nullptr || status.state == SERVICE_STOPPED)) status.type = config->type;
    Reply reply;
    PutStatus(reply.message, status);
    return reply;
}

RequestResult ServiceManager::AttachDispatcher(RequestContext& context) {
    const std::string name = context.in.GetString();
    if (!context.in.Ok()) return Reply(ERROR_INVALID_PARAMETER);
    Service* service = Find(name);
    // Only the process the manager started for the service speaks for it.
    if (service == nullptr || service->pid != context.peer.pid || service->attached)
        return Reply(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    service->attached = true;
    // The process has connected in time. The state stays start-pending until the service reports
    // another one.
    host_->CancelTimer(service->connectTimer);
    Reply reply;
    reply.message.PutU32(static_cast<std::uint32_t>(service->arguments.size()));
    for (const auto& argument : service->arguments) reply.message.PutString(argument);
    return reply;
}

RequestResult ServiceManager::SetStatus(RequestContext& context) {
    const std::string name = context.in.GetString();
    Status status;
    status.type = context.in.GetU32();
    status.state = context.in.GetU32();
    status.accepted = context.in.GetU32();
    status.exitCode = context.in.GetU32();
    status.specificExitCode = context.in.GetU32();
    status.checkPoint = context.in.GetU32();
    status.waitHint = context.in.GetU32();
    // The valid states run from 1 (stopped) to 7 (paused), so 0 and 8 are refused.
    if (!context.in.Ok() || status.state < SERVICE_STOPPED || status.state > SERVICE_PAUSED)
        return Reply(ERROR_INVALID_PARAMETER);
    Service* service = Find(name);
    if (service == nullptr || service->pid != context.peer.pid || !service->attached)
        return Reply(ERROR_INVALID_HANDLE);
    if (status.state == SERVICE_STOPPED) {
        // Stored before SetStopped, which then leaves the reported exit codes as they are and does
        // the rest of the ending.
        service->status = status;
        service->status.accepted = 0;
        SetStopped(*service, status.exitCode);
    } else {
        service->status = status;
        // A service that has just reported itself running may be the dependency a waiting start
        // needs.
        EvaluatePendingStarts();
    }
    return Reply();
}

// The dispatcher's fetch: a queued control is returned at once, otherwise the request stays open
// until Deliver or SetStopped answers it.
RequestResult ServiceManager::WaitControl(RequestContext& context) {
    const std::string name = context.in.GetString();
    if (!context.in.Ok()) return Reply(ERROR_INVALID_PARAMETER);
    Service* service = Find(name);
    if (service == nullptr || service->pid != context.peer.pid || !service->attached)
        return Reply(ERROR_INVALID_HANDLE);
    // Checked before waiting, because SetStopped has already released its waiter and a new wait
    // could stay unanswered.
    if (service->status.state == SERVICE_STOPPED) {
        Reply reply;
        reply.message.PutU32(kServiceEnded);
        return reply;
    }
    if (!service->controls.empty()) {
        Reply reply;
        reply.message.PutU32(service->controls.front().control).PutU32(service->controls.front().eventType);
        service->controls.pop_front();
        return reply;
    }
    // Just the peer's id is kept; the reply is sent to it later.
    service->dispatcherWaiting = context.peer.id;
    return std::nullopt;
}

RequestResult ServiceManager::ControlDone(RequestContext& context) {
    const std::string name = context.in.GetString();
    const std::uint32_t control = context.in.GetU32();
    if (!context.in.Ok()) return Reply(ERROR_INVALID_PARAMETER);
    Service* service = Find(name);
    if (service == nullptr || service->pid != context.peer.pid) return Reply(ERROR_INVALID_HANDLE);
    for (auto c = service->callers.begin(); c != service->callers.end(); ++c) {
        // The first match is the oldest request for this control. If two peers sent the same code,
        // one report answers one of them.
        if (c->control != control) continue;
        ControlCaller caller = std::move(*c);
        service->callers.erase(c);
        Answer(*service, caller);
        break;
    }
    // The report is accepted even when no caller matches, as happens when the time-out has already
    // removed it.
    return Reply();
}

}  // namespace syshost
