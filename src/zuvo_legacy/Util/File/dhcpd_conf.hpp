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
// Reading follows the DHCP server's lexer, which decides what the file
// means: the file is taken as bytes (never decoded or re-encoded), lines end
// at a line feed only, a comment runs from "#" to the line feed whatever it
// holds (carriage returns, form feeds, Unicode separators) or through a byte
// 0xFF (the server's end of input: what follows on the line is live), only
// double quotes make strings, and the braces of a record declaration
// (`option NAME code N = { TYPE, ... };`, in any spacing) belong to the
// statement. A 0xFF outside a comment ends the server's reading: such a file
// is refused. Reading costs time linear in the file's size.
//
// Writing: every line ends with "\n"; a component read from the file keeps
// the indentation it had there (the white space before it on its line, or,
// for one that followed another component on its line, that line's
// indentation and a tab); a component made here gets its block's
// indentation and a tab (none directly in the global block). Runs of white
// space outside strings become single blanks, a statement spanning several
// lines is written on the line of its ";". Writing walks the tree without
// recursion and costs time linear in the text written, whatever the
// nesting; so do reading, the walks over blocks and the tree's destruction. A statement or block head read from the file is written back
// with the server's tokens as read (expressions, declarations and strings
// untouched). A value made by the host operations holding ";", "{", "}" or
// "#" (and, in an option, ",") is written in double quotes.
//
// Quoted strings follow the DHCP server's lexer: a backslash escapes the next
// character ("\t", "\r", "\n", "\b", three octal digits and "\x" with hex
// digits stand for their byte, any other character for itself). A value read
// from one quoted string holds the decoded text; the writer encodes quotes,
// backslashes and control characters again, so a value reads back the same.
#pragma once

#include <cstdint>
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
/// The server's white space: blank, tab, line feed, vertical tab, form feed
/// and carriage return.
bool isSpace(char c);
/// The position of the first "#", ";", "{" or "}" at or after `floor` that
/// stands outside double quotes (where a backslash escapes the next
/// character) and outside single quotes; npos when there is none.
std::size_t findToken(std::string_view data, std::size_t floor = 0);
/// Whether a "{" after the statement text `text` opens the field list of a
/// record option declaration: `option NAME code N = {` or `... = array of {`,
/// in any spacing and letter case the server reads (`code N={`,
/// `code N=array of{`). Looks back over the last tokens only, so a long
/// statement costs its length once.
bool opensRecord(std::string_view text);
/// The text of one double-quoted string (without its quotes) as the server
/// reads it.
std::string decode(std::string_view quoted);
/// The text in double quotes, with quotes, backslashes and control
/// characters escaped.
std::string quote(std::string_view text);
/// The decoded text when `text` is exactly one double-quoted string.
std::optional<std::string> singleString(std::string_view text);
/// The text with every run of white space outside strings made one blank
/// and both ends stripped: the same tokens for the server.
std::string normalise(std::string_view text);
/// The words of a text split at white space outside strings (a string stays
/// one word with its quotes).
std::vector<std::string> words(std::string_view text);
/// The lines of the bytes, split at line feeds only; each keeps its "\n", a
/// last line without one is returned as it is.
std::vector<std::string> splitLines(std::string_view bytes);
/// A statement's name (a parameter's or option's key) as the host
/// operations take it: BackendBadValueError "Bad dhcpd parameter name ..."
/// when it is empty or holds white space, a double quote, ";", "{", "}" or
/// "#", any of which would change the file's statements.
void checkKey(std::string_view key);
/// A word of a block's head (its type and settings): as a key, or one
/// double-quoted string.
void checkHeadWord(std::string_view word);
/// A comment's text: BackendBadValueError when it holds a line feed (the
/// rest would be a statement).
void checkComment(std::string_view text);
}  // namespace dhcpd_text

class DHCPDConf_Component {
 public:
  DHCPDConf_Component(int startLine, DHCPDConf_Block* parentBlock);
  virtual ~DHCPDConf_Component() = default;
  DHCPDConf_Component(const DHCPDConf_Component&) = delete;
  DHCPDConf_Component& operator=(const DHCPDConf_Component&) = delete;

  virtual std::string className() const { return "DHCPDConf_Component"; }
  /// The indentation: as read from the file, else the enclosing block's
  /// and a tab (nothing directly in the global block or without a parent).
  std::string getShifting() const;
  /// The component's text without a final line end.
  virtual std::string asText() const;
  /// The text without its indentation (a block's: its head line only).
  virtual std::string body() const { return {}; }
  /// "<Class(start, end)>"
  std::string repr() const;

  int startLine;
  int endLine;
  DHCPDConf_Block* parentBlock;
  /// The indentation the component had in the file; none for one made here.
  std::optional<std::string> indent;
  /// Taken by no other component of the process, ever: what a reference to
  /// a component checks besides its address, which a later component may
  /// take over.
  const std::uint64_t serial;
  /// Expires when the component goes: a weak reference to the component
  /// that is checked at each use.
  std::weak_ptr<const void> aliveToken() const { return alive_; }

 private:
  std::shared_ptr<const void> alive_;
};

/// `key value;` The value is text or a boolean (the bare words yes/true/on
/// and no/false/off, in any case, become booleans; a quoted string stays the
/// text it holds). A statement read from the file keeps its `source` and is
/// written back as read while its value is the one read.
class DHCPDConf_Parameter : public DHCPDConf_Component {
 public:
  DHCPDConf_Parameter(int startLine, DHCPDConf_Block* parentBlock, std::string key, Value value,
                      bool quotedInFile = false, bool fromFile = false);
  std::string className() const override { return "DHCPDConf_Parameter"; }
  std::string asText() const override;
  std::string body() const override;
  Map asHash() const;
  /// The value a parameter made from `value` holds.
  static Value normalise(Value value);
  /// Marks the statement as read from the file: `text` (normalised, without
  /// its ";") is written back while the value stays as it is now.
  void keepSource(std::string text);

  std::string key;
  Value value;
  bool quotedInFile;
  bool fromFile;
  std::string source;

 private:
  Value readValue_;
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
  std::string body() const override;
  Map asHash() const;
  /// `option NAME code N = TYPE;`: a declaration, written as read.
  bool isDeclaration() const;
  /// The TYPE of a declaration, else "".
  std::string declaredType() const;
  /// As for parameters: the statement read from the file is written back as
  /// read while its values stay as they are now.
  void keepSource(std::string text);

  std::string key;
  std::vector<std::string> value;
  std::vector<bool> quoted;
  std::string source;

 private:
  std::vector<std::string> readValue_;
};

/// `#text`
class DHCPDConf_Comment : public DHCPDConf_Component {
 public:
  DHCPDConf_Comment(int startLine, DHCPDConf_Block* parentBlock, std::string data);
  std::string className() const override { return "DHCPDConf_Comment"; }
  std::string asText() const override;
  std::string body() const override;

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
  /// Takes the tree apart without recursion, however deep it is.
  ~DHCPDConf_Block() override;
  std::string className() const override { return "DHCPDConf_Block"; }
  std::string asText() const override;
  std::string body() const override;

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
  /// The head as read from the file (normalised, without its "{"), written
  /// back while the settings are its words; empty for a block made here.
  std::string head;
  /// Switch labels read last before the block's "}" (`case "b": }`, a case
  /// that does nothing), written back before it.
  std::string labels;
  /// The indentation of the block's "}" where it began its line in the
  /// file; otherwise the "}" takes the block's own.
  std::optional<std::string> closingIndent;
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
  /// The own parameters of the first host block of that name. Every host
  /// operation matches names without regard to letter case.
  std::optional<Map> getHost(const Value& hostname);
  void deleteHost(const Value& hostname);
  void modifyHost(const Value& hostname, const Value& parameters);

  /// BackendBadValueError naming the host and the address when `fixedAddress`
  /// is an IPv6 address: the server refuses the whole file for one
  /// `fixed-address` of that kind.
  static void checkFixedAddress(const std::string& hostname, const std::string& fixedAddress);

 private:
  /// The file's bytes as lines (line feeds only), stored as the lines read.
  const Lines& readRawLines();
  /// Moves to the next line; false when all lines are read.
  bool _getNewData();
  /// Reads the current line from `_currentIndex` on, handing each token to
  /// its step.
  void scanLine();
  void _parse_emptyline();
  void _parse_comment();
  void _parse_semicolon();
  void _parse_lbracket();
  void _parse_rbracket();
  void addToCurrentBlock(std::unique_ptr<DHCPDConf_Component> component);
  /// The indentation of what begins at `position` of the current line when
  /// nothing but white space stands before it (no statement text pending).
  std::optional<std::string> leadingIndent(std::size_t position) const;
  /// That indentation, else the line's indentation and a tab.
  std::string indentAt(std::size_t position) const;
  void requireParsed();
  std::vector<DHCPDConf_Block*> hostBlocks() const;
  /// Host blocks named `hostname` (in any letter case), and other host
  /// blocks whose own fixed-address is `hostname`; `otherHost` sees every block of another
  /// name first.
  std::vector<DHCPDConf_Block*> hostsNamed(const std::string& hostname,
                                           const std::function<void(const DHCPDConf_Block&)>& otherHost = {}) const;
  void checkParameters(const Map& parameters) const;

  Lines _parseLines;
  int _currentLine = 0;
  /// The position in the current line the reader stands at.
  std::size_t _currentIndex = 0;
  std::string _currentToken;
  /// The statement text read since the last token: comments left out, no
  /// white space at its start.
  std::string _data;
  /// The indentation of the statement text `_data` holds, when that text
  /// began its line; otherwise the line's indentation and a tab.
  std::string _dataIndent;
  bool _inString = false;
  bool _escaped = false;
  int _recordDepth = 0;
  DHCPDConf_Block* _currentBlock = nullptr;
  std::unique_ptr<DHCPDConf_GlobalBlock> _globalBlock;
  bool _parsed = false;
};

}  // namespace zuvo::legacy
