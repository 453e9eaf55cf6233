// A T=1 processor card with an ISO 7816-4 file system: MF, DFs selected by file id or by name
// (AID), transparent and linear-fixed EFs, one PIN with a retry counter, GET CHALLENGE. Enough of a
// real card for the suite's exchanges; not a card operating system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simulator/core/sim_card.h"

namespace sim {

struct CardFile {
    enum class Type { kMf, kDf, kTransparent, kLinearFixed };

    Type type = Type::kTransparent;
    std::uint16_t fid = 0;
    Bytes aid;                   // DF name (DFs only, may be empty)
    Bytes data;                  // transparent EFs
    std::vector<Bytes> records;  // linear-fixed EFs, all of one size
    bool readNeedsPin = false;
    bool updateNeedsPin = false;
    CardFile* parent = nullptr;
    std::vector<std::unique_ptr<CardFile>> children;

    bool IsDir() const { return type == Type::kMf || type == Type::kDf; }
    CardFile& Add(std::unique_ptr<CardFile> child);
};

class ProcessorCard final : public SimCard {
public:
    static constexpr int kPinTries = 3;

    // The standard card: MF with EF.DIR (2F00, records) and EF 2F02 (card number), one
    // application DF 5000 named by kAppAid with EFs 0101 (free), 0102 (read after the PIN) and 0103
    // (records); PIN "1234" with three tries.
    explicit ProcessorCard(std::string pin = "1234");

    static const Bytes kAppAid;

    std::string Kind() const override { return "processor"; }
    Bytes Atr() const override;
    bool IsProcessorCard() const override { return true; }
    void PowerOn() override;
    void PowerOff() override;
    Bytes Transmit(std::span<const std::uint8_t> command) override;

    CardFile& Mf() { return *mf_; }
    const std::string& Pin() const { return pin_; }
    int TriesLeft() const { return tries_; }
    bool PinVerified() const { return verified_; }
    void SetTriesLeft(int tries) { tries_ = tries; }

private:
    Bytes Select(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    Bytes ReadBinary(std::uint8_t p1, std::uint8_t p2, std::uint32_t le);
    Bytes UpdateBinary(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    Bytes ReadRecord(std::uint8_t p1, std::uint8_t p2, std::uint32_t le);
    Bytes UpdateRecord(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    Bytes Verify(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    Bytes ChangePin(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    Bytes GetChallenge(std::uint8_t p1, std::uint8_t p2, std::uint32_t le);
    Bytes Fcp(const CardFile& file) const;
    Bytes CheckPinRef(std::uint8_t p1, std::uint8_t p2) const;

    std::unique_ptr<CardFile> mf_;
    CardFile* currentDf_ = nullptr;
    CardFile* currentEf_ = nullptr;
    std::string pin_;
    int tries_ = kPinTries;
    bool verified_ = false;
    bool powered_ = false;
    std::uint32_t random_ = 0x2545F491;
};

}  // namespace sim
