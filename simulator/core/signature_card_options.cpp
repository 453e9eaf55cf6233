/*
 * Turns blank-separated name=value words into a complete set of card options. Parse starts from
 * the defaults in the struct, so an absent word keeps its default and a repeated word replaces the
 * earlier value. Each branch stores its value and sets ok, and the shared check at the end of the
 * loop stops at the first bad word, names it in error and drops the options filled so far.
 */
#include "simulator/core/signature_card_options.h"

#include <sstream>

namespace sim {

namespace {

bool Digits(const std::string& s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Six digits at most keep the number well inside int, so stoi cannot overflow and throw; a sign
// fails the digit test. For example, 40000 with a maximum of 0x7FFF (32767) passes the digits and
// fails the range.
std::optional<int> Number(const std::string& s, int min, int max) {
    if (s.empty() || s.size() > 6 || !Digits(s, 1, 6)) return std::nullopt;
    int v = std::stoi(s);
    if (v < min || v > max) return std::nullopt;
    return v;
}

}  // namespace

std::optional<SignatureCardOptions> SignatureCardOptions::Parse(const std::string& words, std::string& error) {
    SignatureCardOptions o;
    std::istringstream in(words);
    std::string word;
    while (in >> word) {
        auto eq = word.find('=');
        std::string name = word.substr(0, eq);
        // A bare word such as "pin" has no '=', so it is refused below whatever its name.
        std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
        bool ok = eq != std::string::npos;
        if (!ok) {
        } else if (name == "pin") {
            ok = Digits(value, 4, 12);
            o.pin = value;
        } else if (name == "csa") {
            ok = value.size() >= 4 && value.size() <= 8;
            for (char c : value) ok = ok && c > 0x20 && c < 0x7F;
            o.csaPassword = value;
        } else if (name == "reset") {
            o.resetCodes.clear();
            std::istringstream codes(value);
            std::string code;
            while (ok && std::getline(codes, code, ',')) {
                ok = Digits(code, 4, 12);
                o.resetCodes.push_back(code);
            }
            ok = ok && o.resetCodes.size() <= 6;
        } else if (name == "tries") {
            auto v = Number(value, 1, 15);
            ok = v.has_value();
            // The 0 stored for a bad number is not seen by the caller, as ok is false.
            o.tries = v.value_or(0);
        } else if (name == "sigs") {
            auto v = Number(value, 1, 15);
            ok = v.has_value();
            o.signaturesPerPin = v.value_or(0);
        } else if (name == "keyflag") {
            ok = value == "0" || value == "1";
            o.keyFlag = value == "0" ? 0 : 1;
        } else if (name == "carddata") {
            auto v = Number(value, 0, 0x7FFF);
            ok = v.has_value();
            o.cardDataSize = static_cast<std::size_t>(v.value_or(0));
        } else if (name == "account") {
            ok = value == "yes" || value == "no";
            o.account = value == "yes";
        } else if (name == "display") {
            ok = value == "free" || value == "pin";
            o.displayAfterPin = value == "pin";
        } else {
            ok = false;
        }
        if (!ok) {
            error = "bad signature card option " + word;
            return std::nullopt;
        }
    }
    return o;
}

}  // namespace sim
