// The hardware document that lshw prints (-xml), read into a small tree of
// our own so that no XML library type leaves lshw_document.cpp.
//
// The reader never touches the network, loads no external DTD and expands no
// entity: an entity reference stays an opaque node (neither text nor
// element), so a document that names an outside file is read without
// fetching it.
#pragma once

#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuvo::legacy::lshw {

/// One node of the document: an element with attributes and children, a text
/// (character data), or something else (comment, entity reference, ...).
/// Children live in a std::list so that pointers to nodes stay valid while
/// elements are appended elsewhere in the tree.
struct XmlNode {
  enum class Kind { element, text, other };
  Kind kind = Kind::element;
  /// Element name (elements only).
  std::string name;
  /// Character data (texts only).
  std::string text;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::list<XmlNode> children;

  bool isElement() const { return kind == Kind::element; }
  bool isText() const { return kind == Kind::text; }
  /// The attribute's value, or "" when the element has none of that name.
  std::string attribute(std::string_view attributeName) const;
  /// The text of the first text child, or "" when there is none.
  std::string firstText() const;
  /// Appends an element `elementName` holding the text `content`.
  void appendTextElement(const std::string& elementName, const std::string& content);
};

/// Joins lshw's output lines with "\n" and replaces every character with the
/// code 0 to 8 and the characters U+00BD, U+00BF, U+00DD and U+00EF by ".".
std::string cleanOutput(const std::vector<std::string>& lines);

/// Parses a document; throws ValueError "Invalid XML: <reason>" when the text
/// is no well-formed XML. Returns the document's root element.
XmlNode parseDocument(std::string_view text);

/// The "node" elements below and including `root`, in document order.
std::vector<XmlNode*> nodeElements(XmlNode& root);

}  // namespace zuvo::legacy::lshw
