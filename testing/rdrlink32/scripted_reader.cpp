/*
 * Plays the reader's side of the transport: a command to destination 1 is answered by a switch
 * over its instruction byte, one to another destination by the test's card script. Open puts the
 * event sink into the shared state, and card changes and key presses go back through it until
 * Close clears it. Tests change that state while the reader object uses the transport, so a mutex
 * guards it. Exchange works on a copy taken under the lock, and the sink is called only after the
 * lock is released.
 */
#include "testing/rdrlink32/scripted_reader.h"

#include <algorithm>

#include "common/data/exception_ext.h"
#include "rdrlink32/reader/key_pipe.h"

namespace {

const ScriptedReader::Bytes kOk = {0x90, 0x00};
const ScriptedReader::Bytes kAtr = {0x3B, 0x88, 0x80, 0x01, 0x00, 0x73, 0xC8,
                                    0x40, 0x13, 0x00, 0x90, 0x00, 0x71};

ScriptedReader::Bytes With(ScriptedReader::Bytes data, const ScriptedReader::Bytes& tail) {
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}

}  // namespace

BOOL ScriptedReader::Open(CReaderEventSink& sink) {
    std::lock_guard guard(state_->mutex);
    // A refused open throws before the count and the sink are touched, so opens counts successful
    // ones only.
    if (state_->openRefused) ThrowExceptionExt(7, "refused");
    ++state_->opens;
    state_->sink = &sink;
    return TRUE;
}

void ScriptedReader::Close() {
    std::lock_guard guard(state_->mutex);
    ++state_->closes;
    state_->sink = nullptr;
}

void ScriptedReader::SetCard(State& state, bool present) {
    CReaderEventSink* sink;
    {
        std::lock_guard guard(state.mutex);
        state.card = present;
        sink = state.sink;
    }
    // The mutex is not recursive: an Exchange made from within this event would deadlock if it
    // were still held. The card flag is already set, so such an exchange sees the new state.
    if (sink != nullptr) sink->CardStatusChanged(present ? 1 : 0);
}

ScriptedReader::Bytes ScriptedReader::Terminal(const Bytes& c, const Snapshot& state) {
    // Bytes a short command lacks read as 0; the next line then turns it away with 6E 00.
    const BYTE ins = c.size() > 1 ? c[1] : 0, p1 = c.size() > 2 ? c[2] : 0, p2 = c.size() > 3 ? c[3] : 0;
    if (c.size() < 4 || c[0] != 0x20) return {0x6E, 0x00};
    switch (ins) {
        case 0x11:
            return kOk;  // RESET CT
        case 0x12:
            return state.card ? With(kAtr, kOk) : Bytes{0x62, 0x00};  // REQUEST ICC
        case 0x13:                                                    // GET STATUS
            if (p2 == 0x46) {
                // "KV PP 2.10" gives 46 0A, its ten characters and 90 00. The length is a single
                // byte, so an identity must stay within 255 characters.
                Bytes answer = {0x46, static_cast<BYTE>(state.identity.size())};
                answer.insert(answer.end(), state.identity.begin(), state.identity.end());
                return With(answer, kOk);
            }
            if (p2 == 0x80) return {0x80, 0x01, static_cast<BYTE>(state.card ? 0x05 : 0x00), 0x90, 0x00};
            if (p2 == 0x47) return {0x01, 0x02, 0x03, 0x90, 0x00};
            if (p2 == 0x81) return {0x0A, 0x0B, 0x90, 0x00};
            return {0x6A, 0x80};
        case 0x14:
            return kOk;  // DEACTIVATE
        case 0x15:
            return state.card ? kOk : Bytes{0x62, 0x00};  // EJECT
        case 0x16:
            return {'1', '2', 0x90, 0x00};  // INPUT
        case 0x17:
            return kOk;  // OUTPUT
        case 0x18:       // PERFORM VERIFICATION
        case 0x19: {     // MODIFY VERIFICATION
            if (!state.card) return {0x64, 0x01};
            // One event per typed digit, without telling which digit. The events come before the
            // result, even when pinAnswer sets it.
            if (state.sink != nullptr)
                for (std::size_t i = 0; i < state.typed.size(); ++i) state.sink->KeyPressed(eKeyNum);
            if (!state.pinAnswer.empty()) return state.pinAnswer;
            // A wrong PIN gives 63 C2 however often it is tried; no counter runs down.
            return state.typed == state.pin ? kOk : Bytes{0x63, 0xC2};
        }
        case 0x1F:
            return kOk;
        default:
            (void)p1;
            return {0x6D, 0x00};
    }
}

signed char ScriptedReader::Exchange(BYTE& dad, BYTE& sad, const BYTE* command, WORD lenc, BYTE* response,
                                     WORD& lenr) {
    Bytes c(command, command + lenc);
    Bytes answer;
    Snapshot snapshot;
    std::function<Bytes(const Bytes&)> script;
    {
        std::lock_guard guard(state_->mutex);
        state_->commands.push_back(c);
        state_->dads.push_back(dad);
        // The values follow the member order of Snapshot. Three of them are strings, so swapping
        // two would still compile.
        snapshot = {state_->card,  state_->identity, state_->pin,
                    state_->typed, state_->sink,     state_->pinAnswer};
        script = state_->card_script;
    }
    if (dad == 1) {
        // The PIN entry calls back into the reader object: no lock held while it does.
        answer = Terminal(c, snapshot);
    } else {
        answer = script ? script(c) : Bytes();
        if (answer.empty()) answer = kOk;
    }
    // An answer that does not fit is not cut: the caller gets -11, length 0 and unswapped
    // addresses. The command has been recorded all the same.
    if (answer.size() > lenr) {
        lenr = 0;
        return -11;
    }
    std::copy(answer.begin(), answer.end(), response);
    lenr = static_cast<WORD>(answer.size());
    // The answer travels the other way: a command from 2 to 1 comes back with dad 2 and sad 1.
    std::swap(dad, sad);
    return 0;
}
