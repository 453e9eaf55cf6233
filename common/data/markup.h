// CMarkup: an XML document with a current element and a current child element, and the usual
// operations to add, find, enter, leave and read elements and attributes. The tree is pugixml's;
// texts are single-byte and pass through unchanged. Not a validating parser; no declaration of
// its own (CXmlFile puts that in front).
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

class CMarkup {
public:
    CMarkup() { ResetPos(); }
    explicit CMarkup(std::string_view document) { SetDoc(document); }
    CMarkup(const CMarkup& other);
    CMarkup& operator=(const CMarkup& other);
    virtual ~CMarkup() = default;

    // Replaces the document by the parsed text (false, and an empty document, when it is not
    // well-formed); the position is at the start.
    bool SetDoc(std::string_view document);
    // The document as text: one element per line, lines ending in CR LF, no declaration.
    std::string GetDoc() const;
    bool IsWellFormed() const;

    void ResetPos();       // back to the top level, no current element
    void ResetMainPos();   // the current level's search starts again at its first element
    void ResetChildPos();  // the child search starts again at the first child

    // The next element at the current level (any name when empty); becomes the current element.
    bool FindElem(std::string_view name = {});
    // The next child of the current element (the first element is taken when none is current).
    bool FindChildElem(std::string_view name = {});
    // The current child becomes the current element, one level down; and back.
    bool IntoElem();
    bool OutOfElem();

    // A new element after the current one (at the end when none is current), with a text.
    bool AddElem(std::string_view name, std::string_view data = {});
    // A new child of the current element after the current child (at the end when none is current).
    bool AddChildElem(std::string_view name, std::string_view data = {});
    bool AddAttrib(std::string_view name, std::string_view value);
    bool AddChildAttrib(std::string_view name, std::string_view value);
    bool SetAttrib(std::string_view name, std::string_view value) { return AddAttrib(name, value); }
    bool SetChildAttrib(std::string_view name, std::string_view value) { return AddChildAttrib(name, value); }
    bool SetData(std::string_view data);
    bool SetChildData(std::string_view data);
    bool RemoveElem();
    bool RemoveChildElem();

    std::string GetTagName() const;
    std::string GetChildTagName() const;
    std::string GetData() const;
    std::string GetChildData() const;
    std::string GetAttrib(std::string_view name) const;
    std::string GetChildAttrib(std::string_view name) const;
    bool HasElem() const { return static_cast<bool>(m_main); }
    bool HasChildElem() const { return static_cast<bool>(m_child); }

private:
    static bool Matches(const pugi::xml_node& node, std::string_view name);
    static bool SetText(pugi::xml_node node, std::string_view data);
    static bool SetAttribute(pugi::xml_node node, std::string_view name, std::string_view value);

    pugi::xml_document m_doc;
    pugi::xml_node m_parent;  // whose children form the current level
    pugi::xml_node m_main;    // the current element, or none
    pugi::xml_node m_child;   // the current child of m_main, or none
};
