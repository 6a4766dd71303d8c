// The admin tool's command-line engine: parses command lines, runs them
// through the command tree, keeps coloured output lines and the history,
// and, with a screen, is a full-screen line editor with history browsing,
// reverse search and completion.
//
// The shell itself never touches the terminal: it builds frames and reacts
// to keys, and a Screen (screen.hpp: ncurses) draws the frames and delivers
// the keys. Without a screen (the one-shot run, the tests) every redraw is
// skipped and nothing is cut to a width.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"
#include "zuvoutils/admin/command_line.hpp"

namespace zuvo::utils {

class AdminService;
class Command;

// Colour codes that output lines may carry at their start.
#define ZUVO_ESC "\x1b"
inline constexpr std::string_view COLOR_NORMAL = ZUVO_ESC "[0;0;0m";
inline constexpr std::string_view COLOR_BLACK = ZUVO_ESC "[0;30;40m";
inline constexpr std::string_view COLOR_RED = ZUVO_ESC "[0;31;40m";
inline constexpr std::string_view COLOR_GREEN = ZUVO_ESC "[0;32;40m";
inline constexpr std::string_view COLOR_YELLOW = ZUVO_ESC "[0;33;40m";
inline constexpr std::string_view COLOR_BLUE = ZUVO_ESC "[0;34;40m";
inline constexpr std::string_view COLOR_MAGENTA = ZUVO_ESC "[0;35;40m";
inline constexpr std::string_view COLOR_CYAN = ZUVO_ESC "[0;36;40m";
inline constexpr std::string_view COLOR_WHITE = ZUVO_ESC "[0;37;40m";
inline constexpr std::string_view COLOR_LIGHT_BLACK = ZUVO_ESC "[1;30;40m";
inline constexpr std::string_view COLOR_LIGHT_RED = ZUVO_ESC "[1;31;40m";
inline constexpr std::string_view COLOR_LIGHT_GREEN = ZUVO_ESC "[1;32;40m";
inline constexpr std::string_view COLOR_LIGHT_YELLOW = ZUVO_ESC "[1;33;40m";
inline constexpr std::string_view COLOR_LIGHT_BLUE = ZUVO_ESC "[1;34;40m";
inline constexpr std::string_view COLOR_LIGHT_MAGENTA = ZUVO_ESC "[1;35;40m";
inline constexpr std::string_view COLOR_LIGHT_CYAN = ZUVO_ESC "[1;36;40m";
inline constexpr std::string_view COLOR_LIGHT_WHITE = ZUVO_ESC "[1;37;40m";
#undef ZUVO_ESC

/// Screen attributes of drawn rows.
enum class Attr { plain, reverse, bold, pair1, pair2, pair3, pair4, pair5 };

/// The screen attribute of a colour code when colours are on.
Attr colorAttribute(std::string_view color);

struct Frame {
  struct Row {
    std::string text;
    Attr attr = Attr::plain;
  };
  std::vector<Row> rows;  // one per screen row, top to bottom
  int cursorRow = 0, cursorColumn = 0;
};

struct Key {
  enum Code {
    none,  // nothing arrived (time-out); lets the shell look at signals
    enter, up, down, left, right, home, end, pageUp, pageDown,
    ctrlD, ctrlR, tab, backspace, del, resize, character, other,
    endOfInput  // the terminal's input ended or failed: the shell ends as on "exit"
  };
  Code code = none;
  std::string text;  // the UTF-8 character of `character`
};

class Screen {
 public:
  virtual ~Screen() = default;
  /// Sets the terminal up (echo off, cbreak, keypad); throws RuntimeError
  /// when the terminal cannot be used.
  virtual void start(bool colors) = 0;
  virtual void stop() = 0;
  virtual int rows() const = 0;
  virtual int columns() const = 0;
  virtual void draw(const Frame& frame) = 0;
  virtual Key readKey() = 0;
};

/// State of the tool that the commands change (log file, levels).
struct AdminState {
  std::optional<std::string> logFile;
  /// Starts file logging on a path at a legacy level (startLogFile).
  std::function<void(const std::string& path, int level)> startLogFile;
  /// Changes the file logging level (legacy scale; 0: off).
  std::function<void(int level)> setFileLogLevel;
};

/// `text` with the colour codes above taken out (the screen draws lines in
/// their colour; the one-shot output is plain).
std::string withoutColors(std::string text);
/// `text` without white space at its end, as the one-shot run prints a line.
std::string withoutTrailingBlanks(std::string text);

class Shell {
 public:
  struct Line {
    std::string text;
    std::string color;  // a colour code, or "" for none
  };

  Shell(std::string prompt = "zuvo-admin>", std::string outputFormat = "JSON", bool color = true,
        std::string commandLine = {}, AdminService* service = nullptr, AdminState* state = nullptr);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Settings and fields.
  void setColor(bool color);
  bool color() const { return color_; }
  const std::string& outputFormat() const { return outputFormat_; }
  const std::string& prompt() const { return prompt_; }
  AdminService* service() const { return service_; }
  AdminState* state() const { return state_; }
  const std::vector<std::unique_ptr<Command>>& commands() const { return commands_; }
  const std::vector<Line>& getLines() const { return lines_; }
  std::string commandLine() const;
  std::size_t cursor() const { return cursor_; }
  const std::string& infoline() const { return infoline_; }
  /// The "error" member of the last method result when that result was a
  /// map printed as JSON (and not piped into a command) and the member is
  /// present and not empty; taken from the value, never from the text.
  const std::optional<Value>& resultError() const { return resultError_; }
  void setResultError(std::optional<Value> error) { resultError_ = std::move(error); }
  const std::string& pendingShellCommand() const { return shellCommand_; }
  std::vector<std::string>& history() { return history_; }
  int& historyPosition() { return historyPos_; }
  int linesBack() const { return linesBack_; }
  bool running() const { return running_; }
  bool reverseSearch() const { return reverseSearch_.has_value(); }
  /// The per-user directory (".zuvo-user" in the home directory), if known.
  const std::optional<std::string>& userDir() const { return userDir_; }

  /// The parameter read from standard input; it goes with the next
  /// command line executed after armPipedParameter().
  void setPipedParameter(std::optional<std::string> parameter) { piped_ = std::move(parameter); }
  void armPipedParameter() { pipedArmed_ = piped_.has_value(); }
  /// Screen size without a screen (tests, completion listings).
  void setScreenSize(int rows, int columns) { rows_ = rows, columns_ = columns; }

  void appendLine(const std::string& text, std::string_view color = {}, bool refresh = true);

  /// One-shot runs: a method's "JSON" or "RAW" result goes to `out` as it is
  /// rendered, after the lines shown so far (never held as lines).
  void setStreamOutput(std::FILE* out) { streamOutput_ = out; }
  std::FILE* streamOutput() const { return streamOutput_; }
  /// The texts of the lines shown so far, blanks at their ends removed; the
  /// lines are forgotten.
  std::vector<std::string> takeOutputLines();
  /// Writes takeOutputLines() to `out`, a line feed after each.
  void writeOutputLines(std::FILE* out);
  void setCmdline(const std::string& text, bool refresh = true);
  void setInfoline(const std::string& text, bool refresh = true);
  /// Parses the command line and returns its words / one word ("" past the end).
  std::vector<std::string> getParams();
  std::string getParam(std::size_t index);
  ParsedLine parseCmdline();

  /// Runs the current command line; throws RuntimeError "Failed to execute ...".
  void execute();
  /// The command line as it may be logged (secret parameters redacted).
  std::string redactedCommandLine();

  /// Tab completion at the cursor.
  void complete();
  /// One key of the line editor; returns true when Enter took the line.
  bool handleKey(const Key& key);
  /// After Enter: runs the taken line and shows its output or error.
  void runTakenLine();

  /// Interactive mode on `screen`; returns when the shell is left.
  void run(Screen& screen);
  /// Reads and runs one command line from the keyboard.
  void getCommand();
  void exit();
  void sigint();
  bool question(const std::string& text);
  void bell();

  /// The frame that display() draws, for the given screen size.
  Frame buildFrame(int rows, int columns);
  void display();

  /// Called between keys and commands to act on noted signals.
  std::function<void()> pollSignals;
  /// Whether a noted signal ends the tool (the quit signal): a shell
  /// command that the output goes through is ended at once then.
  std::function<bool()> ending;

  /// Writes the history file (entries but "", "quit" and "exit").
  void writeHistory();

 private:
  void readHistory();
  void addHistory(const std::string& line);
  void searchHistory(bool ringBell);
  void scrollToNewest();
  void showFailure(const std::string& message);
  /// Shows the prompt and `line` as output, runs it, shows a failure in red.
  void echoAndExecute(const std::string& line);
  void setCursorToEnd() { cursor_ = cmdline_.size(); }
  void endReverseSearch();

  std::string prompt_;
  std::string outputFormat_;
  std::optional<Value> resultError_;
  bool color_;
  AdminService* service_;
  AdminState* state_;
  std::vector<std::unique_ptr<Command>> commands_;

  bool running_ = false;
  Screen* screen_ = nullptr;
  int rows_ = 0, columns_ = 0;
  std::size_t historyCapacity_ = 1024;
  std::optional<std::string> userDir_;
  std::string infoline_ = "zuvo admin started";
  std::u32string cmdline_;
  std::size_t cursor_ = 0;
  std::vector<Line> lines_;
  std::FILE* streamOutput_ = nullptr;
  int linesBack_ = 0;
  int outputHeight_ = 0;
  std::vector<std::string> history_;
  /// Entries of this session that carry a secret value: kept for recall,
  /// never written to the history file.
  std::set<std::string> secretEntries_;
  int historyPos_ = 0;
  std::string shellCommand_;
  std::optional<std::string> piped_;
  bool pipedArmed_ = false;
  std::optional<std::string> question_;
  std::optional<std::u32string> reverseSearch_;
  std::string initialCommand_;
};

}  // namespace zuvo::utils
