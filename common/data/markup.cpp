/*
 * Reads, walks, edits and writes an XML document held by pugixml, through a position made of three
 * nodes. m_main is a child of m_parent or empty, and m_child is a child of m_main or empty; moves
 * and edits keep to this, often by clearing m_child when m_main changes. The Add, Set and Remove
 * methods work at that position, and GetDoc turns the tree back into text with the local writer.
 */
#include "common/data/markup.h"

namespace {

// Texts and attribute values are written so that a parser gives back exactly the same characters:
// a carriage return (which a parser turns into a line feed) as a reference, and in attributes also
// line feeds and tabs (which a parser turns into blanks). The other control characters have no form
// in an XML 1.0 document, not even as references, so each is written as "?".
void AppendEscaped(std::string& out, std::string_view text, bool attribute) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += attribute ? "&quot;" : "\"";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\n':
                out += attribute ? "&#10;" : "\n";
                break;
            case '\t':
                out += attribute ? "&#9;" : "\t";
                break;
            default:
                // The cast matters: UTF-8 bytes from 0x80 up are negative where char is signed and
                // would otherwise turn into "?".
                out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
}

// Joins the direct text and CDATA pieces and skips child elements: text "a", an element, then text
// "c" gives "ac".
std::string TextOf(const pugi::xml_node& node) {
    std::string text;
    for (auto child : node.children())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
    return text;
}

void WriteOpenTag(std::string& out, const pugi::xml_node& node) {
    out += '<';
    out += node.name();
    for (auto attribute : node.attributes()) {
        out += ' ';
        out += attribute.name();
        out += "=\"";
        AppendEscaped(out, attribute.value(), true);
        out += '"';
    }
}

void WriteCloseTag(std::string& out, const pugi::xml_node& node) {
    out += "</";
    out += node.name();
    out += ">\r\n";
}

bool HasElementChildren(const pugi::xml_node& node) {
    for (auto child : node.children())
        if (child.type() == pugi::node_element) return true;
    return false;
}

// Writes the element and everything below it without recursion, so that no nesting depth of a
// received document can exhaust the stack.
void Write(std::string& out, const pugi::xml_node& root) {
    pugi::xml_node node = root;
    for (;;) {
        bool descended = false;
        if (node.type() == pugi::node_element) {
            WriteOpenTag(out, node);
            if (HasElementChildren(node)) {
                out += ">\r\n";
                node = node.first_child();
                descended = true;
            } else {
                std::string text = TextOf(node);
                if (text.empty()) {
                    out += "/>\r\n";
                } else {
                    out += '>';
                    AppendEscaped(out, text, false);
                    WriteCloseTag(out, node);
                }
            }
        } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            // This is text beside child elements; the text of a leaf element is written together
            // with the leaf.
            AppendEscaped(out, node.value(), false);
        }
        if (descended) continue;
        // Climbs while the node is the last child, closing each parent, which was opened on the
        // way down. With a holding b and b holding c, writing c leads up to b and then to a,
        // closing both. The root test comes first, so siblings of the root are left alone.
        while (node != root && !node.next_sibling()) {
            node = node.parent();
            WriteCloseTag(out, node);
        }
        if (node == root) return;
        node = node.next_sibling();
    }
}

pugi::xml_node NextElement(pugi::xml_node node) {
    while (node && node.type() != pugi::node_element) node = node.next_sibling();
    return node;
}

}  // namespace

// An xml_document cannot be copied and the position points into its own tree, so copying goes
// through text. The copy starts with its position reset.
CMarkup::CMarkup(const CMarkup& other) { SetDoc(other.GetDoc()); }

CMarkup& CMarkup::operator=(const CMarkup& other) {
    if (this != &other) SetDoc(other.GetDoc());
    return *this;
}

bool CMarkup::SetDoc(std::string_view document) {
    m_doc.reset();
    // The old handles point into the tree that reset has just freed.
    ResetPos();
    if (document.empty()) return true;
    // A text of white space alone is a text too; white space between elements is not.
    auto result = m_doc.load_buffer(document.data(), document.size(),
                                    pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
    // pugixml accepts several top-level elements, hence the extra count. On failure the document
    // ends up empty, as the previous one is already gone.
    if (!result || !IsWellFormed()) {
        m_doc.reset();
        ResetPos();
        return false;
    }
    return true;
}

std::string CMarkup::GetDoc() const {
    std::string out;
    for (auto node : m_doc.children())
        if (node.type() == pugi::node_element) Write(out, node);
    return out;
}

bool CMarkup::IsWellFormed() const {
    int roots = 0;
    for (auto node : m_doc.children())
        if (node.type() == pugi::node_element) ++roots;
    return roots == 1;
}

void CMarkup::ResetPos() {
    m_parent = m_doc;
    m_main = {};
    m_child = {};
}

void CMarkup::ResetMainPos() {
    m_main = {};
    m_child = {};
}

void CMarkup::ResetChildPos() { m_child = {}; }

bool CMarkup::Matches(const pugi::xml_node& node, std::string_view name) {
    return node.type() == pugi::node_element && (name.empty() || name == node.name());
}

// Searches forward from after m_main, or from the first child of m_parent when m_main is empty. A
// miss leaves the position alone. With siblings a, b, a, searching for a gives the first, then the
// third, then false. An empty name takes the next element.
bool CMarkup::FindElem(std::string_view name) {
    for (auto node = NextElement(m_main ? m_main.next_sibling() : m_parent.first_child()); node;
         node = NextElement(node.next_sibling())) {
        if (Matches(node, name)) {
            m_main = node;
            m_child = {};
            return true;
        }
    }
    return false;
}

bool CMarkup::FindChildElem(std::string_view name) {
    // Without a main element the next one is chosen first, and it stays chosen even if no child
    // matches.
    if (!m_main && !FindElem()) return false;
    for (auto node = NextElement(m_child ? m_child.next_sibling() : m_main.first_child()); node;
         node = NextElement(node.next_sibling())) {
        if (Matches(node, name)) {
            m_child = node;
            return true;
        }
    }
    return false;
}

// With no child chosen, m_main becomes empty and the next FindElem begins at the first element
// inside.
bool CMarkup::IntoElem() {
    if (!m_main) return false;
    m_parent = m_main;
    m_main = m_child;
    m_child = {};
    return true;
}

// Reverses IntoElem: with no move in between, the pair returns to the same three nodes. False at
// the top level, where there is nothing further out.
bool CMarkup::OutOfElem() {
    if (m_parent == m_doc) return false;
    m_child = m_main;
    m_main = m_parent;
    m_parent = m_parent.parent();
    return true;
}

bool CMarkup::SetText(pugi::xml_node node, std::string_view data) {
    if (!node) return false;
    for (auto child = node.first_child(); child;) {
        // Taken before the removal, which makes child unusable.
        auto next = child.next_sibling();
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) node.remove_child(child);
        child = next;
    }
    // No text node is left, so the writer uses the short form for a leaf.
    if (data.empty()) return true;
    auto text = node.prepend_child(pugi::node_pcdata);
    // The string_view may lack the terminator that set_value reads up to.
    return text.set_value(std::string(data).c_str());
}

bool CMarkup::SetAttribute(pugi::xml_node node, std::string_view name, std::string_view value) {
    if (!node || name.empty()) return false;
    std::string key(name);
    auto attribute = node.attribute(key.c_str());
    // An existing attribute is overwritten, so the call does not add a second one of that name.
    if (!attribute) attribute = node.append_attribute(key.c_str());
    return attribute.set_value(std::string(value).c_str());
}

bool CMarkup::AddElem(std::string_view name, std::string_view data) {
    if (name.empty()) return false;
    // The document keeps one root element.
    if (m_parent == m_doc && NextElement(m_doc.first_child())) return false;
    std::string tag(name);
    // The new element goes right after the current one and then takes its place as m_main, which
    // keeps a run of calls in order.
    pugi::xml_node node =
        m_main ? m_parent.insert_child_after(tag.c_str(), m_main) : m_parent.append_child(tag.c_str());
    if (!node) return false;
    m_main = node;
    m_child = {};
    return SetText(node, data);
}

bool CMarkup::AddChildElem(std::string_view name, std::string_view data) {
    if (!m_main || name.empty()) return false;
    std::string tag(name);
    pugi::xml_node node =
        m_child ? m_main.insert_child_after(tag.c_str(), m_child) : m_main.append_child(tag.c_str());
    if (!node) return false;
    m_child = node;
    return SetText(node, data);
}

bool CMarkup::AddAttrib(std::string_view name, std::string_view value) {
    return SetAttribute(m_main, name, value);
}

bool CMarkup::AddChildAttrib(std::string_view name, std::string_view value) {
    return SetAttribute(m_child, name, value);
}

bool CMarkup::SetData(std::string_view data) { return SetText(m_main, data); }

bool CMarkup::SetChildData(std::string_view data) { return SetText(m_child, data); }

bool CMarkup::RemoveElem() {
    if (!m_main) return false;
    // Found before the removal, as m_main is unusable after it. With a, b, c and m_main on b, the
    // position falls back to a, so the next FindElem gives c.
    auto previous = m_main.previous_sibling();
    while (previous && previous.type() != pugi::node_element) previous = previous.previous_sibling();
    m_parent.remove_child(m_main);
    m_main = previous;
    m_child = {};
    return true;
}

bool CMarkup::RemoveChildElem() {
    if (!m_child) return false;
    auto previous = m_child.previous_sibling();
    while (previous && previous.type() != pugi::node_element) previous = previous.previous_sibling();
    m_main.remove_child(m_child);
    m_child = previous;
    return true;
}

std::string CMarkup::GetTagName() const { return m_main ? m_main.name() : ""; }

std::string CMarkup::GetChildTagName() const { return m_child ? m_child.name() : ""; }

std::string CMarkup::GetData() const { return m_main ? TextOf(m_main) : ""; }

std::string CMarkup::GetChildData() const { return m_child ? TextOf(m_child) : ""; }

// A missing attribute, an empty one and no main element give the same empty string.
std::string CMarkup::GetAttrib(std::string_view name) const {
    return m_main ? m_main.attribute(std::string(name).c_str()).value() : "";
}

std::string CMarkup::GetChildAttrib(std::string_view name) const {
    return m_child ? m_child.attribute(std::string(name).c_str()).value() : "";
}
