// The DHCP server's configuration file (dhcpd.conf) as a tree of components
// that remembers the line each one stood on, so that host entries can be
// added, replaced and removed while every other statement, comment and empty
// line is written back in its place.
//
// Ownership: a block owns its components; the file owns the global block.
// A component's `parentBlock` points at the block that owns it. The model
// has no locks: one thread at a time works on a DHCPDConfFile, and callers
// hold dhcpd_lock (dhcpd_lock.hpp) around each read-change-write.
//
// Writing: every line ends with "\n", indentation is one tab per enclosing
// block below the global one, runs of white space inside statements become
// single blanks, a statement spanning several lines is written on the line
// of its ";". A text value holding ";", "{", "}" or "#" (and, in an option,
// ",") is written in double quotes, as it must have stood in the file.
//
// Quoted strings follow the DHCP server's lexer: a backslash escapes the next
// character ("\t", "\r", "\n", "\b", three octal digits and "\x" with hex
// digits stand for their byte, any other character for itself). A value read
// from one quoted string holds the decoded text; the writer encodes quotes,
// backslashes and control characters again, so a value reads back the same.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo_legacy/Util/File/file.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

class DHCPDConf_Block;

namespace dhcpd_text {
/// The position of the first "#", ";", "{" or "}" at or after `floor` that
/// stands outside double quotes (where a backslash escapes the next
/// character) and outside single quotes; npos when there is none.
std::size_t findToken(std::string_view data, std::size_t floor = 0);
/// The text of one double-quoted string (without its quotes) as the server
/// reads it.
std::string decode(std::string_view quoted);
/// The text in double quotes, with quotes, backslashes and control
/// characters escaped.
std::string quote(std::string_view text);
/// The decoded text when `text` is exactly one double-quoted string.
std::optional<std::string> singleString(std::string_view text);
}  // namespace dhcpd_text

class DHCPDConf_Component {
 public:
  DHCPDConf_Component(int startLine, DHCPDConf_Block* parentBlock);
  virtual ~DHCPDConf_Component() = default;
  DHCPDConf_Component(const DHCPDConf_Component&) = delete;
  DHCPDConf_Component& operator=(const DHCPDConf_Component&) = delete;

  virtual std::string className() const { return "DHCPDConf_Component"; }
  /// One tab per enclosing block, the global block not counted.
  std::string getShifting() const;
  /// The component's text without a final line end.
  virtual std::string asText() const;
  /// "<Class(start, end)>"
  std::string repr() const;

  int startLine;
  int endLine;
  DHCPDConf_Block* parentBlock;
};

/// `key value;` The value is text or a boolean (the words yes/true/on and
/// no/false/off, in any case, become booleans). A value read from one quoted
/// string (`quotedInFile`) is written as a quoted string again; one read bare
/// from the file (`fromFile`) is written bare again, and a statement read
/// without a value (`authoritative;`) is written without one.
class DHCPDConf_Parameter : public DHCPDConf_Component {
 public:
  DHCPDConf_Parameter(int startLine, DHCPDConf_Block* parentBlock, std::string key, Value value,
                      bool quotedInFile = false, bool fromFile = false);
  std::string className() const override { return "DHCPDConf_Parameter"; }
  std::string asText() const override;
  Map asHash() const;
  /// The value a parameter made from `value` holds.
  static Value normalise(Value value);

  std::string key;
  Value value;
  bool quotedInFile;
  bool fromFile;
};

/// `option key v1, v2;` The option's type decides how a value is written: a
/// text option's values (the server's own, or one the file declares with
/// `option NAME code N = text;`) always in double quotes; a value read from
/// the file in quotes (`quoted[i]`) in quotes, one read bare bare (so a
/// string option's hexadecimal bytes stay bytes); an empty value, or one that
/// would end the statement, in quotes. A value made without the file's form
/// follows the name endings and value shapes that need quotes.
class DHCPDConf_Option : public DHCPDConf_Component {
 public:
  DHCPDConf_Option(int startLine, DHCPDConf_Block* parentBlock, std::string key, std::vector<std::string> value,
                   std::vector<bool> quoted = {});
  std::string className() const override { return "DHCPDConf_Option"; }
  std::string asText() const override;
  Map asHash() const;
  /// `option NAME code N = TYPE;`: a declaration, written as read.
  bool isDeclaration() const;
  /// The TYPE of a declaration, else "".
  std::string declaredType() const;

  std::string key;
  std::vector<std::string> value;
  std::vector<bool> quoted;
};

/// `#text`
class DHCPDConf_Comment : public DHCPDConf_Component {
 public:
  DHCPDConf_Comment(int startLine, DHCPDConf_Block* parentBlock, std::string data);
  std::string className() const override { return "DHCPDConf_Comment"; }
  std::string asText() const override;

  std::string _data;
};

class DHCPDConf_EmptyLine : public DHCPDConf_Component {
 public:
  using DHCPDConf_Component::DHCPDConf_Component;
  std::string className() const override { return "DHCPDConf_EmptyLine"; }
};

class DHCPDConf_Block : public DHCPDConf_Component {
 public:
  DHCPDConf_Block(int startLine, DHCPDConf_Block* parentBlock, std::string type, std::vector<std::string> settings);
  std::string className() const override { return "DHCPDConf_Block"; }
  std::string asText() const override;

  const std::vector<std::unique_ptr<DHCPDConf_Component>>& getComponents() const { return components; }
  /// Takes the component, appends it and files it under its start line;
  /// returns it.
  DHCPDConf_Component* addComponent(std::unique_ptr<DHCPDConf_Component> component);
  /// Removes that very component (by identity) and hands it back. Throws
  /// BackendMissingDataError "Component '<Class(start, end)>' not found".
  std::unique_ptr<DHCPDConf_Component> removeComponent(const DHCPDConf_Component* component);
  void removeComponents();

  /// Key to value of the block's own parameters (a later key replaces the
  /// value in place); with `inherit` naming a block type other than the
  /// block's own, the parents' keys that are still missing follow.
  Map getParameters_hash(std::string_view inherit = {}) const;
  /// The same for options (values are lists of texts).
  Map getOptions_hash(std::string_view inherit = {}) const;
  /// The own parameter components in order, then (under the same rule) the
  /// parents'.
  std::vector<DHCPDConf_Parameter*> getParameters(std::string_view inherit = {}) const;
  std::vector<DHCPDConf_Option*> getOptions(std::string_view inherit = {}) const;
  /// The block components of `type` in order; with `recursive`, each block
  /// of any type is followed by its own recursive result (document order).
  std::vector<DHCPDConf_Block*> getBlocks(std::string_view type, bool recursive = false) const;

  std::string type;
  std::vector<std::string> settings;
  std::vector<std::unique_ptr<DHCPDConf_Component>> components;
  std::map<int, std::vector<DHCPDConf_Component*>> lineRefs;
};

class DHCPDConf_GlobalBlock : public DHCPDConf_Block {
 public:
  DHCPDConf_GlobalBlock();
  std::string className() const override { return "DHCPDConf_GlobalBlock"; }

  /// The options the file declares, name to type ("text", "string", ...),
  /// filled when the file is read.
  std::map<std::string, std::string> declaredOptions;
};

class DHCPDConfFile : public TextFile {
 public:
  explicit DHCPDConfFile(std::string filename, int lockFailTimeout = 2000);
  ~DHCPDConfFile() override;

  /// Nothing before the first reading.
  DHCPDConf_GlobalBlock* getGlobalBlock() const { return _globalBlock.get(); }
  /// Builds the tree anew from `lines` or, when empty, from the file. On
  /// failure (the file layer's error, or ValueError for a statement without
  /// words, "option" without a name, "{" without words, or content after a
  /// "}" that closed the global block) the previous tree stays and the file
  /// counts as not parsed.
  void parse(const Lines& lines = {});
  bool parsed() const { return _parsed; }
  /// Writes the global block's text under the exclusive lock. ValueError
  /// "Got no data to write" without a tree.
  void generate();

  /// Adds (or replaces) a host entry; see the host operations in the .cpp.
  void addHost(const Value& hostname, const Value& hardwareAddress, const Value& ipAddress,
               const Value& fixedAddress, const Value& parameters = Value());
  /// The own parameters of the first host block of exactly that name.
  std::optional<Map> getHost(const Value& hostname);
  void deleteHost(const Value& hostname);
  void modifyHost(const Value& hostname, const Value& parameters);

 private:
  bool _getNewData();
  void _parse_emptyline();
  void _parse_comment();
  void _parse_semicolon();
  void _parse_lbracket();
  void _parse_rbracket();
  void addToCurrentBlock(std::unique_ptr<DHCPDConf_Component> component);
  void requireParsed();
  std::vector<DHCPDConf_Block*> hostBlocks() const;
  /// Host blocks named exactly `hostname`, and other host blocks whose own
  /// fixed-address is `hostname`; `otherHost` sees every block of another
  /// name first.
  std::vector<DHCPDConf_Block*> hostsNamed(const std::string& hostname,
                                           const std::function<void(const DHCPDConf_Block&)>& otherHost = {}) const;
  void checkParameters(const Map& parameters) const;

  Lines _parseLines;
  int _currentLine = 0;
  std::size_t _currentIndex = 0;
  std::string _currentToken;
  std::string _data;
  DHCPDConf_Block* _currentBlock = nullptr;
  std::unique_ptr<DHCPDConf_GlobalBlock> _globalBlock;
  bool _parsed = false;
};

}  // namespace zuvo::legacy
