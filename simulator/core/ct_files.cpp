/*
 * Keeps a fixed table of directories and files and builds a file's bytes on demand. Select moves
 * through the table and leaves indexes into it in currentDir_ and currentFile_; ReadSelected then
 * needs a file chosen by an earlier Select. The header that Select returns for a file takes its
 * size from the same Content that a read delivers.
 */
#include "simulator/core/ct_files.h"

#include <array>
#include <vector>

#include "simulator/core/apdu.h"

namespace sim {

// children holds ids, which Find looks up in the table; Size and Select use the result without a
// null check, so a child id must have its own entry.
struct CtFiles::Node {
    std::uint16_t id;
    bool dir;
    std::vector<std::uint16_t> children;
};

namespace {

// The master directory must stay first: Select takes index 0 for 3F00. The table is static, so
// pointers and references into it stay valid.
const std::array<CtFiles::Node, 12>& Tree() {
    static const std::array<CtFiles::Node, 12> tree = {{
        {0x3F00, true, {0x0020, 0x7F60, 0x7F70, 0xFF10, 0xFF11}},
        {0x0020, false, {}},
        {0x7F60, true, {0x6020, 0x6021, 0x6030, 0x6031}},
        {0x6020, false, {}},
        {0x6021, false, {}},
        {0x6030, false, {}},
        {0x6031, false, {}},
        {0x7F70, true, {0x7020, 0x7021}},
        {0x7020, false, {}},
        {0x7021, false, {}},
        {0xFF10, false, {}},
        {0xFF11, false, {}},
    }};
    return tree;
}

void Obj(Bytes& out, std::uint8_t tag, Bytes value) { AppendObject(out, tag, value); }

}  // namespace

const CtFiles::Node* CtFiles::Find(std::uint16_t id) const {
    for (const auto& n : Tree())
        if (n.id == id) return &n;
    return nullptr;
}

Bytes CtFiles::Content(std::uint16_t id) const {
    Bytes out;
    Bytes hostCt;
    for (std::uint8_t tag : {0x10, 0x11, 0x12, 0x13}) Obj(hostCt, tag, {0x00});
    Obj(hostCt, 0x1E, {0x01, 0xF4});
    Obj(hostCt, 0x1F, {0x01, 0xF4});
    switch (id) {
    case 0x0020:
        Obj(out, 0x01, ToBytes("KVUSB"));
        Obj(out, 0x02, {0x00, 0x01});
        Obj(out, 0x03, {0x20, 0x00});
        break;
    case 0x6020:
    case 0x6021:
        Obj(out, 0x03, {0x20, 0x00});
        out.insert(out.end(), hostCt.begin(), hostCt.end());
        break;
    case 0x6030: Obj(out, 0x30, {0x01, 0x03}); break;
    case 0x6031: Obj(out, 0x30, {0xFF}); break;
    case 0x7020:
        Obj(out, 0x03, {0x20, 0x00});
        Obj(out, 0x20, {0x81});
        Obj(out, 0x22, {0x01, 0x02, 0x03, 0x80, 0x81, 0x82});
        break;
    case 0x7021:
        Obj(out, 0x03, {0x20, 0x00});
        // The status callback is asked at each build, so a card inserted between two reads shows
        // up in the second.
        Obj(out, 0x21, {cardStatus_(), 0x89});
        Obj(out, 0x22, {0x01, 0x02, 0x03, 0x80, 0x81, 0x82});
        break;
    case 0xFF10:
        Obj(out, 0x01, ToBytes("KVUSB"));
        Obj(out, 0x02, {0x00, 0x01});
        break;
    case 0xFF11: Obj(out, 0x0E, {0x01, 0x01, 0x02}); break;
    default: break;
    }
    return out;
}

std::uint16_t CtFiles::Size(const Node& node) const {
    if (!node.dir) return static_cast<std::uint16_t>(Content(node.id).size());
    std::uint16_t size = 5;
    // 5 for the directory itself, 5 for a child directory, 10 for a child file: 3F00 with two
    // directories and three files gives 5 + 10 + 30 = 45.
    for (std::uint16_t child : node.children) size = static_cast<std::uint16_t>(size + (Find(child)->dir ? 5 : 10));
    return size;
}

Bytes CtFiles::Header(const Node& node) const {
    std::uint16_t size = Size(node);
    std::uint8_t hi = static_cast<std::uint8_t>(size >> 8), lo = static_cast<std::uint8_t>(size);
    return {hi, lo, hi, lo, static_cast<std::uint8_t>(node.dir ? 0x88 : 0x08), 0, 0, 0, 0, 0};
}

Bytes CtFiles::Select(const Bytes& data) {
    if (data.size() != 2) return StatusOnly(sw::kWrongLength);
    std::uint16_t id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const auto& tree = Tree();
    auto indexOf = [&](const Node* n) { return static_cast<int>(n - tree.data()); };
    if (id == 0x3F00) {
        currentDir_ = 0;
        currentFile_ = -1;
        return WithStatus(Header(tree[0]), sw::kOk);
    }
    // Before the first 3F00 no directory is current and other ids are not found.
    if (currentDir_ < 0) return StatusOnly(sw::kFileNotFound);
    const Node& dir = tree[static_cast<std::size_t>(currentDir_)];
    // Looks at direct children alone: from 7F60 the way to 7F70 leads through 3F00. A directory
    // becomes current and clears the file; an unknown id clears the file but keeps the directory.
    for (std::uint16_t child : dir.children) {
        if (child != id) continue;
        const Node* node = Find(child);
        if (node->dir) {
            currentDir_ = indexOf(node);
            currentFile_ = -1;
        } else {
            currentFile_ = indexOf(node);
        }
        return WithStatus(Header(*node), sw::kOk);
    }
    currentFile_ = -1;
    return StatusOnly(sw::kFileNotFound);
}

Bytes CtFiles::ReadSelected() {
    if (currentFile_ < 0) return StatusOnly(sw::kFileNotFound);
    return WithStatus(Content(Tree()[static_cast<std::size_t>(currentFile_)].id), sw::kOk);
}

}  // namespace sim
