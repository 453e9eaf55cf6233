// What a simulated signature card is personalised with: its signature PIN, CSA password, reset
// codes, retry counters, signatures per PIN entry, key variant, card data size, account link and
// display-message rule, read from the "name=value" words of kvsim and the control requests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct SignatureCardOptions {
    std::string pin = "123456";                        // signature PIN, 4 to 12 digits
    std::string csaPassword = "12345";                 // CSA password, 4 to 8 printable characters
    std::vector<std::string> resetCodes = {"12345678"};  // reset codes 0 to 5, 4 to 12 digits each
    int tries = 3;                                     // every retry counter, 1 to 15
    int signaturesPerPin = 1;                          // 1 to 15
    int keyFlag = 1;                                   // 1: own decryption key (1C 20); 0: the authentication key (1C 50)
    std::size_t cardDataSize = 0;                      // EF 1F00: 0 for the templates alone, else padded with 00
    bool account = true;                               // the CSA password is linked to an account
    bool displayAfterPin = false;                      // reading the display message needs the PIN
    std::string displayMessage = "Kavira  ";           // 8 characters

    // Words such as "pin=2468 tries=5 reset=11112222,33334444 keyflag=0 carddata=7100 account=no
    // display=pin sigs=5 csa=abc12"; nullopt with the reason in error for an unknown or bad word.
    static std::optional<SignatureCardOptions> Parse(const std::string& words, std::string& error);
};

}  // namespace sim
