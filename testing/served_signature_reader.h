// The signature tests' reader through the installed PC/SC service: a simulated vinta on a signature
// workplace (SignatureServiceRoot) in the test's root, its cards, keys and entries through the
// simulator's control, the pass-through commands counted from the service's log.
#pragma once

#include <filesystem>
#include <string>

#include "testing/signature_service_root.h"
#include "testing/signature_test_reader.h"

namespace testing_support {

class ServedSignatureReader : public SignatureTestReader {
public:
    explicit ServedSignatureReader(std::filesystem::path root) : workplace_(std::move(root)) {}

    std::string Start(bool keyboard = false) override;
    const std::string& Name() const override { return workplace_.PcscName(); }
    DWORD Insert(KvCtApiCard kind, const std::string& options = {}) override;
    DWORD Remove() override;
    DWORD Keys(const std::string& keys) override;
    DWORD TimeOutEntry() override;
    bool ExchangePending() override;
    KvCtApiCounts Counts() override;
    bool Served() const override { return true; }

    SignatureServiceRoot& Workplace() { return workplace_; }

private:
    SignatureServiceRoot workplace_;
};

}  // namespace testing_support
