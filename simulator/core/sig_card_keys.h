// The fixed RSA-2048 test keys of the simulated signature card, its test CA and a terminal for the
// device authentication tests. Test keys only, in the clear on purpose: no card generates its own.
#pragma once

#include <cryptopp/rsa.h>

namespace sim {

enum class SigCardKey { kSignature, kAuthentication, kDecryption, kDevice, kTestCa, kTerminal };

// The private key (a parsed copy; the public key is its PublicKey view).
const CryptoPP::RSA::PrivateKey& SigCardPrivateKey(SigCardKey key);

}  // namespace sim
