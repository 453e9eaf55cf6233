// The card terminal's own files as the simulated reader keeps them: the master directory 3F00
// with the ICC status file, the host/CT directory 7F60, the ICC directory 7F70 and the host
// files FF10 and FF11, each file a row of data objects. Answers SELECT FILE and READ BINARY
// addressed to the terminal.
#pragma once

#include <cstdint>
#include <functional>

#include "simulator/core/bytes.h"

namespace sim {

class CtFiles {
public:
    // cardStatus: 00 no card, 01 a card in the slot.
    explicit CtFiles(std::function<std::uint8_t()> cardStatus) : cardStatus_(std::move(cardStatus)) {}

    // SELECT FILE by id (the command's data), the answer with its status word.
    Bytes Select(const Bytes& data);
    Bytes ReadSelected();

    struct Node;  // one directory or file of the fixed tree

private:
    const Node* Find(std::uint16_t id) const;
    Bytes Content(std::uint16_t id) const;
    Bytes Header(const Node& node) const;
    std::uint16_t Size(const Node& node) const;

    std::function<std::uint8_t()> cardStatus_;
    int currentDir_ = -1;   // index in the node table
    int currentFile_ = -1;
};

}  // namespace sim
