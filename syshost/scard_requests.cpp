/*
 * Decodes smart-card requests from a message, calls the resource manager and encodes its result as
 * a reply. Well-formed transmits and status waits go to the manager's asynchronous calls, and
 * their replies come through a callback; the rest is served on the calling thread by one switch
 * over the operation. Both ways share the same readers and writers of fields, so the message
 * layout does not depend on the way taken. A request is read in full and checked before the
 * manager is called.
 */
#include "syshost/scard_requests.h"

#include <functional>

#include "platform/base/multi_string.h"
#include "platform/base/user_identity.h"
#include "platform/scard/scard_protocol.h"

namespace syshost {
namespace {

using scard::ScardOp;

// Two nulls are added because the splitter gets a bare pointer and can find the end only by them.
// A text that came without its terminators, such as "A", null, "B", is thus still read within
// bounds.
std::vector<std::string> Names(const std::string& multi) {
    std::string terminated = multi + std::string(2, '\0');
    return platform::SplitMultiString(terminated.c_str());
}

MessageWriter TransmitAnswer(LONG rc, DWORD protocol, const std::string& answer) {
    // The protocol and the answer are written whatever the result is, so a failed transmit has the
    // same layout as a successful one.
    MessageWriter reply(static_cast<std::uint32_t>(rc), 0);
    reply.PutU32(protocol).PutString(answer);
    return reply;
}

// A transmit's fields: the card handle, the protocol, the caller's room (it checks the answer's
// length itself) and the command.
struct TransmitFields {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    std::string command;
};

bool ReadTransmit(MessageReader& in, TransmitFields& fields) {
    fields.card = in.GetU64();
    fields.protocol = in.GetU32();
    // The room is read only to move past it; without this call the command would be read from the
    // wrong place.
    in.GetU32();
    fields.command = in.GetString();
    return in.Ok();
}

// A status wait's fields: the context, the time-out and the readers with the states the caller knows.
bool ReadStatusChange(MessageReader& in, SCARDCONTEXT& context, DWORD& timeout, std::vector<ReaderWatch>& readers) {
    context = in.GetU64();
    timeout = in.GetU32();
    DWORD count = in.GetU32();
    // The count comes from the caller, so it is checked before it sizes the vector; a message too
    // short to hold it is turned away here as well. A count of 0 passes and gives an empty list.
    if (!in.Ok() || count > scard::kMaxWatchedReaders) return false;
    readers.resize(count);
    for (auto& watch : readers) {
        watch.name = in.GetString();
        watch.currentState = in.GetU32();
    }
    // Checked once after the loop: a message that ends in the middle of the list fails as a whole,
    // and the entries read so far must not be used.
    return in.Ok();
}

MessageWriter StatusChangeAnswer(LONG rc, const std::vector<ReaderWatch>& readers) {
    MessageWriter reply(static_cast<std::uint32_t>(rc), 0);
    // Neither names nor a count are sent, so only its position ties a state to its reader. The
    // order of the vector has to stay that of the request.
    for (const auto& watch : readers) reply.PutU32(watch.eventState).PutString(watch.atr);
    return reply;
}

}  // namespace

// `reply` gets true when the answer is made during this call, and false when it comes later from a
// completion; for a status wait the manager says which. The callbacks keep their own copy of
// `reply`, since they may run after this function has returned.
void ServeScardRequestThen(ResourceManager& manager, ScardCaller caller, MessageReader& in,
                           std::function<void(const MessageWriter& answer, bool atOnce)> reply) {
    // The attempts below read from copies, so `in` still stands at the operation word if neither
    // applies. A malformed transmit or status wait also falls through, and the switch then reads
    // it again and answers with SCARD_E_INVALID_PARAMETER.
    MessageReader peek = in;
    TransmitFields fields;
    // The order of the tests matters: the transmit fields are read only once the operation word
    // has matched.
    if (static_cast<ScardOp>(peek.GetU32()) == ScardOp::Transmit && ReadTransmit(peek, fields)) {
        manager.TransmitAsync(caller, fields.card, fields.protocol, fields.command,
                              [reply](LONG rc, DWORD protocol, const std::string& answer) {
                                  reply(TransmitAnswer(rc, protocol, answer), false);
                              });
        return;
    }
    // A status wait holds no thread either: the change that ends it answers it.
    MessageReader status = in;
    SCARDCONTEXT context = 0;
    DWORD timeout = 0;
    std::vector<ReaderWatch> readers;
    if (static_cast<ScardOp>(status.GetU32()) == ScardOp::GetStatusChange &&
        ReadStatusChange(status, context, timeout, readers)) {
        manager.GetStatusChangeAsync(caller, context, timeout, std::move(readers),
                                     [reply](LONG rc, const std::vector<ReaderWatch>& states, bool atOnce) {
                                         reply(StatusChangeAnswer(rc, states), atOnce);
                                     });
        return;
    }
    reply(ServeScardRequest(manager, caller, in), true);
}

// Reads the operation word first, then the fields of that operation. They go into locals one
// statement at a time, because the order in which C++ evaluates call arguments is not fixed and
// the reads must follow the message.
MessageWriter ServeScardRequest(ResourceManager& manager, ScardCaller caller, MessageReader& in) {
    auto op = static_cast<ScardOp>(in.GetU32());
    // The answer for whatever leaves the switch by `break`, that is a request with missing fields,
    // and for an operation the switch does not know. Such a reply carries the result words alone.
    LONG rc = SCARD_E_INVALID_PARAMETER;
    // Used for the six operations that change readers or groups. Privilege is looked up from the
    // uid for each such request and set on a copy; the other operations pass the caller on as it
    // came.
    auto databaseCaller = [&] {
        ScardCaller privileged = caller;
        privileged.privileged = platform::IsPrivilegedUser(caller.uid);
        return privileged;
    };
    // The fields of an answer follow its result words.
    auto finish = [&](LONG result, const std::function<void(MessageWriter&)>& put) {
        MessageWriter reply(static_cast<std::uint32_t>(result), 0);
        if (put) put(reply);
        return reply;
    };
    switch (op) {
        case ScardOp::EstablishContext: {
            DWORD scope = in.GetU32();
            if (!in.Ok()) break;
            SCARDCONTEXT context = 0;
            rc = manager.EstablishContext(caller, scope, context);
            // The context is sent even when the call failed; it starts at 0 for that case.
            return finish(rc, [&](MessageWriter& w) { w.PutU64(context); });
        }
        case ScardOp::ReleaseContext:
        case ScardOp::IsValidContext:
        case ScardOp::Cancel:
        case ScardOp::ListReaderGroups: {
            // The four operations carry the same single field, so it is read once and exactly one
            // of the tests below matches. Only the list of groups adds a field to its answer.
            SCARDCONTEXT context = in.GetU64();
            if (!in.Ok()) break;
            if (op == ScardOp::ReleaseContext) rc = manager.ReleaseContext(caller, context);
            if (op == ScardOp::IsValidContext) rc = manager.IsValidContext(caller, context);
            if (op == ScardOp::Cancel) rc = manager.Cancel(caller, context);
            if (op == ScardOp::ListReaderGroups) {
                std::vector<std::string> groups;
                rc = manager.ListReaderGroups(caller, context, groups);
                return finish(rc, [&](MessageWriter& w) { w.PutString(platform::JoinMultiString(groups)); });
            }
            return finish(rc, nullptr);
        }
        case ScardOp::ListReaders: {
            SCARDCONTEXT context = in.GetU64();
            std::string groups = in.GetString();
            if (!in.Ok()) break;
            std::vector<std::string> names;
            // The group filter arrives as one multi-string and is split for the manager; the names
            // found go back joined in the same form.
            rc = manager.ListReaders(caller, context, Names(groups), names);
            return finish(rc, [&](MessageWriter& w) { w.PutString(platform::JoinMultiString(names)); });
        }
        case ScardOp::IntroduceReader:
        case ScardOp::AddToGroup:
        case ScardOp::RemoveFromGroup: {
            SCARDCONTEXT context = in.GetU64();
            std::string first = in.GetString();
            std::string second = in.GetString();
            if (!in.Ok()) break;
            // Privilege is looked up only after the fields have proved complete.
            ScardCaller who = databaseCaller();
            if (op == ScardOp::IntroduceReader) rc = manager.IntroduceReader(who, context, first, second);
            // Adding and removing share one manager call, whose last argument is true for
            // AddToGroup and false for RemoveFromGroup.
            if (op != ScardOp::IntroduceReader)
                rc = manager.ChangeGroups(who, context, first, second, op == ScardOp::AddToGroup);
            return finish(rc, nullptr);
        }
        case ScardOp::ForgetReader:
        case ScardOp::IntroduceGroup:
        case ScardOp::ForgetGroup: {
            SCARDCONTEXT context = in.GetU64();
            std::string name = in.GetString();
            if (!in.Ok()) break;
            ScardCaller who = databaseCaller();
            if (op == ScardOp::ForgetReader) rc = manager.ForgetReader(who, context, name);
            if (op == ScardOp::IntroduceGroup) rc = manager.IntroduceGroup(who, context, name);
            if (op == ScardOp::ForgetGroup) rc = manager.ForgetGroup(who, context, name);
            return finish(rc, nullptr);
        }
        case ScardOp::Connect: {
            SCARDCONTEXT context = in.GetU64();
            std::string reader = in.GetString();
            DWORD share = in.GetU32();
            DWORD protocols = in.GetU32();
            if (!in.Ok()) break;
            SCARDHANDLE card = 0;
            DWORD protocol = 0;
            rc = manager.Connect(caller, context, reader, share, protocols, card, protocol);
            // The handle goes before the protocol. Reconnect below answers with the protocol
            // alone, as its caller already holds the handle.
            return finish(rc, [&](MessageWriter& w) { w.PutU64(card).PutU32(protocol); });
        }
        case ScardOp::Reconnect: {
            SCARDHANDLE card = in.GetU64();
            DWORD share = in.GetU32();
            DWORD protocols = in.GetU32();
            DWORD initialization = in.GetU32();
            if (!in.Ok()) break;
            DWORD protocol = 0;
            rc = manager.Reconnect(caller, card, share, protocols, initialization, protocol);
            return finish(rc, [&](MessageWriter& w) { w.PutU32(protocol); });
        }
        case ScardOp::Disconnect:
        case ScardOp::EndTransaction: {
            SCARDHANDLE card = in.GetU64();
            DWORD disposition = in.GetU32();
            if (!in.Ok()) break;
            // Both operations carry a card and a disposition, so they differ only in the manager's
            // method.
            rc = op == ScardOp::Disconnect ? manager.Disconnect(caller, card, disposition)
                                           : manager.EndTransaction(caller, card, disposition);
            return finish(rc, nullptr);
        }
        case ScardOp::BeginTransaction: {
            SCARDHANDLE card = in.GetU64();
            if (!in.Ok()) break;
            return finish(manager.BeginTransaction(caller, card), nullptr);
        }
        case ScardOp::Status: {
            SCARDHANDLE card = in.GetU64();
            if (!in.Ok()) break;
            std::string name, atr;
            DWORD state = 0, protocol = 0;
            rc = manager.Status(caller, card, name, state, protocol, atr);
            return finish(rc, [&](MessageWriter& w) {
                // The single name is sent as a multi-string with one entry, not as a plain string.
                // The ATR comes last, after the two numbers.
                w.PutString(platform::JoinMultiString({name})).PutU32(state).PutU32(protocol).PutString(atr);
            });
        }
        // Reached by direct callers of this function, or with fields that do not parse;
        // ServeScardRequestThen takes the well-formed ones itself.
        case ScardOp::Transmit: {
            TransmitFields fields;
            if (!ReadTransmit(in, fields)) break;
            std::string answerBytes;
            rc = manager.Transmit(caller, fields.card, fields.protocol, fields.command, answerBytes);
            return TransmitAnswer(rc, fields.protocol, answerBytes);
        }
        case ScardOp::Control: {
            SCARDHANDLE card = in.GetU64();
            DWORD code = in.GetU32();
            DWORD room = in.GetU32();
            std::string input = in.GetString();
            if (!in.Ok()) break;
            std::string output;
            // Unlike a transmit's, the room is handed to the manager here, along with the input.
            rc = manager.Control(caller, card, code, input, room, output);
            return finish(rc, [&](MessageWriter& w) { w.PutString(output); });
        }
        case ScardOp::GetAttrib: {
            SCARDHANDLE card = in.GetU64();
            DWORD attribute = in.GetU32();
            if (!in.Ok()) break;
            std::string value;
            rc = manager.GetAttrib(caller, card, attribute, value);
            return finish(rc, [&](MessageWriter& w) { w.PutString(value); });
        }
        case ScardOp::SetAttrib: {
            SCARDHANDLE card = in.GetU64();
            DWORD attribute = in.GetU32();
            std::string value = in.GetString();
            if (!in.Ok()) break;
            return finish(manager.SetAttrib(caller, card, attribute, value), nullptr);
        }
        case ScardOp::GetStatusChange: {
            SCARDCONTEXT context = 0;
            DWORD timeout = 0;
            std::vector<ReaderWatch> readers;
            if (!ReadStatusChange(in, context, timeout, readers)) break;
            // The same vector goes in with the known states and is then encoded as the answer, so
            // there is one entry for each reader asked about.
            rc = manager.GetStatusChange(caller, context, timeout, readers);
            return StatusChangeAnswer(rc, readers);
        }
    }
    return finish(rc, nullptr);
}

}  // namespace syshost
