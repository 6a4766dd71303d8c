/*
 * Turns the text output of a tool into a tree of XmlNode values and offers helpers to search and
 * extend it. cleanOutput joins the lines and replaces bytes that would upset the parser,
 * parseDocument has libxml2 read the text and copies the result, and nodeElements lists the "node"
 * elements of that copy. The tree holds no libxml2 pointers, so it outlives the parsed document.
 */
#include "zuvo_legacy/System/lshw_document.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>
#include <mutex>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::lshw {

namespace {

struct XmlDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

std::string xmlText(const xmlChar* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

void copyChildren(const xmlNode* from, XmlNode& to);

/// Copies an element; attribute values keep entity references as written.
void copyElement(const xmlNode* from, XmlNode& to) {
  to.kind = XmlNode::Kind::element;
  to.name = xmlText(from->name);
  for (const xmlAttr* a = from->properties; a; a = a->next) {
    // The string is newly allocated and must go back through xmlFree; emplace_back has copied it
    // by then. Null, as for an empty value, becomes an empty string.
    xmlChar* value = xmlNodeListGetString(from->doc, a->children, 0);
    to.attributes.emplace_back(xmlText(a->name), xmlText(value));
    xmlFree(value);
  }
  copyChildren(from, to);
}

void copyChildren(const xmlNode* from, XmlNode& to) {
  for (const xmlNode* child = from->children; child; child = child->next) {
    XmlNode node;
    switch (child->type) {
      case XML_ELEMENT_NODE:
        copyElement(child, node);
        break;
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        node.kind = XmlNode::Kind::text;
        node.text = xmlText(child->content);
        break;
      // Comments, entity references and the like keep their place among the children but lose
      // their content: "x<!--c-->y" gives text, other, text.
      default:
        node.kind = XmlNode::Kind::other;
        break;
    }
    to.children.push_back(std::move(node));
  }
}

// Lists an element before its descendants, in document order, and also looks inside elements with
// other names.
void collectNodes(XmlNode& element, std::vector<XmlNode*>& out) {
  if (element.name == "node") out.push_back(&element);
  for (XmlNode& child : element.children)
    if (child.isElement()) collectNodes(child, out);
}

}  // namespace

// A missing attribute and an empty one both give an empty string.
std::string XmlNode::attribute(std::string_view attributeName) const {
  for (const auto& [key, value] : attributes)
    if (key == attributeName) return value;
  return {};
}

// Looks at direct children, not deeper ones, and returns the first text piece, so text after a
// comment or child element is not included.
std::string XmlNode::firstText() const {
  for (const XmlNode& child : children)
    if (child.isText()) return child.text;
  return {};
}

// The content becomes a text child, where firstText of the new element finds it; it is stored as
// given, without escaping.
void XmlNode::appendTextElement(const std::string& elementName, const std::string& content) {
  XmlNode element;
  element.name = elementName;
  XmlNode text;
  text.kind = Kind::text;
  text.text = content;
  element.children.push_back(std::move(text));
  children.push_back(std::move(element));
}

std::string cleanOutput(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    const std::string& line = lines[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      const auto c = static_cast<unsigned char>(line[j]);
      // XML 1.0 does not allow these control bytes; tab (9) lies above the limit and stays.
      if (c <= 8) {
        out += '.';
        continue;
      }
      if (j + 1 < line.size()) {
        const auto next = static_cast<unsigned char>(line[j + 1]);
        // U+00BD and U+00BF are C2 BD and C2 BF, U+00DD and U+00EF are C3 9D and C3 AF.
        if ((c == 0xC2 && (next == 0xBD || next == 0xBF)) || (c == 0xC3 && (next == 0x9D || next == 0xAF))) {
          out += '.';
          // Skips the second byte, so the pair becomes one dot: 41 C2 BF 42 turns into "A.B".
          ++j;
          continue;
        }
      }
      out += static_cast<char>(c);
    }
  }
  return out;
}

XmlNode parseDocument(std::string_view text) {
  static std::once_flag init;
  // libxml2 wants its global setup done once before threads parse at the same time; call_once
  // makes concurrent first callers wait for it.
  std::call_once(init, [] { xmlInitParser(); });
  // xmlReadMemory takes the length as an int, so a larger size would be altered by the cast below.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) throw ValueError("Invalid XML: document too large");
  // No XML_PARSE_NOENT (entities stay references), no XML_PARSE_DTDLOAD or
  // DTDATTR (no outside DTD is read), NONET (no network access at all).
  std::unique_ptr<xmlDoc, XmlDocFree> doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA));
  if (!doc) {
    const xmlError* err = xmlGetLastError();
    // libxml2 ends its messages with a newline, which is trimmed before the reason goes into the
    // exception.
    std::string reason = err && err->message ? err->message : "not XML";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    throw ValueError("Invalid XML: " + reason);
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) throw ValueError("Invalid XML: no root element");
  XmlNode out;
  copyElement(root, out);
  return out;
}

// The pointers refer into the given tree, root included if it is a "node", so they are valid only
// while that tree lives.
std::vector<XmlNode*> nodeElements(XmlNode& root) {
  std::vector<XmlNode*> out;
  collectNodes(root, out);
  return out;
}

}  // namespace zuvo::legacy::lshw
