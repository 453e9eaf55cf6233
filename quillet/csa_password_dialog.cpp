/*
 * Passes the password question to an installed answer and wipes secrets.
 */
#include "quillet/csa_password_dialog.h"

#include <cstring>
#include <mutex>

namespace {

std::mutex gMutex;
AskCsaPasswordFn gAsk;

}  // namespace

bool AskCsaPassword(std::string& password) {
    // Copied so that the answer runs without the lock and may itself call SetAskCsaPassword.
    AskCsaPasswordFn ask;
    {
        std::lock_guard lock(gMutex);
        ask = gAsk;
    }
    return ask ? ask(password) : false;
}

void SetAskCsaPassword(AskCsaPasswordFn ask) {
    std::lock_guard lock(gMutex);
    gAsk = std::move(ask);
}

void WipeSecret(std::string& secret) {
    // Unlike memset, explicit_bzero is not optimised away.
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}
