// The shell in one file: parsing, execution, history, drawing, key handling
// and completion all work on the same few fields (the command line, the
// cursor, the output lines, the history position), and splitting them would
// only spread those fields across files.
#include "zuvoutils/admin/shell.hpp"

#include "zuvocommon/objects/redaction.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvoutils/admin/admin_service.hpp"
#include "zuvoutils/admin/commands.hpp"
#include "zuvoutils/admin/rendering.hpp"
#include "zuvoutils/tool_error.hpp"

namespace zuvo::utils {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// withoutColors() removes exactly the codes listed here; a colour code missing from this table
// would stay in the stored text and count towards its width.
constexpr std::array<std::string_view, 17> kAllColors = {
    COLOR_NORMAL,      COLOR_BLACK,      COLOR_RED,         COLOR_GREEN,        COLOR_YELLOW,       COLOR_BLUE,
    COLOR_MAGENTA,     COLOR_CYAN,       COLOR_WHITE,       COLOR_LIGHT_BLACK,  COLOR_LIGHT_RED,    COLOR_LIGHT_GREEN,
    COLOR_LIGHT_YELLOW, COLOR_LIGHT_BLUE, COLOR_LIGHT_MAGENTA, COLOR_LIGHT_CYAN, COLOR_LIGHT_WHITE};

// Tried in this order when a line comes without a colour.
constexpr std::array<std::string_view, 8> kLeadingColors = {COLOR_NORMAL,      COLOR_GREEN,  COLOR_CYAN,
                                                            COLOR_MAGENTA,     COLOR_LIGHT_WHITE, COLOR_YELLOW,
                                                            COLOR_LIGHT_RED,   COLOR_RED};

// An empty HOME counts as unset, and the password database is asked next. With neither, the shell
// runs without a user directory and so without a history file.
std::optional<std::string> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

}  // namespace

// Several colours share one attribute, and those not tested here, such as blue, come out plain.
Attr colorAttribute(std::string_view color) {
  if (color == COLOR_NORMAL || color == COLOR_LIGHT_WHITE) return Attr::bold;
  if (color == COLOR_RED) return Attr::pair5;
  if (color == COLOR_GREEN) return Attr::pair1;
  if (color == COLOR_YELLOW) return Attr::pair3;
  if (color == COLOR_MAGENTA || color == COLOR_LIGHT_RED) return Attr::pair4;
  if (color == COLOR_CYAN) return Attr::pair2;
  return Attr::plain;
}

// Members are initialised in declaration order, so the class must declare cmdline_ before cursor_,
// which takes its size, and before initialCommand_, which moves the text away. The cursor starts
// behind the last code point.
Shell::Shell(std::string prompt, std::string outputFormat, bool color, std::string commandLine, AdminService* service,
             AdminState* state)
    : prompt_(std::move(prompt)),
      outputFormat_(std::move(outputFormat)),
      color_(color),
      service_(service),
      state_(state),
      cmdline_(toCodePoints(commandLine)),
      cursor_(cmdline_.size()),
      initialCommand_(std::move(commandLine)) {
  // Without a service the method command gets an empty interface, so the command list is the same
  // in both cases. The order of these entries is also the order in which complete() lists names.
  commands_.push_back(std::make_unique<CommandMethod>(service ? service->interfaceDescription() : List{}));
  commands_.push_back(std::make_unique<CommandSet>());
  commands_.push_back(std::make_unique<CommandHelp>());
  commands_.push_back(std::make_unique<CommandQuit>());
  commands_.push_back(std::make_unique<CommandExit>());
  commands_.push_back(std::make_unique<CommandHistory>());
  commands_.push_back(std::make_unique<CommandLog>());
  commands_.push_back(std::make_unique<CommandTask>());

  if (auto home = homeDirectory()) {
    userDir_ = *home + "/.zuvo-user";
    // An existing directory is the normal case and no error. Any other failure is logged and the
    // shell goes on; userDir_ stays set, so the history methods still try the path.
    if (::mkdir(userDir_->c_str(), 0700) != 0 && errno != EEXIST)
      logger().error("Failed to create user dir '" + *userDir_ + "': " + std::strerror(errno));
  } else {
    logger().error("Failed to get home directory from environment!");
  }
  // Needs userDir_, so it has to follow the directory setup.
  readHistory();
}

Shell::~Shell() = default;

std::string Shell::commandLine() const { return toUtf8(cmdline_); }

// The screen takes its colour mode in start(), so a running one is restarted and redrawn.
// Otherwise the new value waits in color_ until run() starts the screen.
void Shell::setColor(bool color) {
  if (color == color_) return;
  color_ = color;
  if (screen_ && running_) {
    screen_->stop();
    screen_->start(color_);
    display();
  }
}

// Stores text as output lines free of colour codes, with the colour kept beside them. An empty
// colour is derived from the code the text begins with, which must happen before the codes are
// stripped.
void Shell::appendLine(const std::string& text, std::string_view color, bool refresh) {
  std::string lineColor(color);
  if (lineColor.empty()) {
    for (auto code : kLeadingColors) {
      if (std::string_view(text).starts_with(code)) {
        lineColor = code;
        break;
      }
    }
  }
  std::string clean = withoutColors(text);
  if (columns_ > 0) {
    const std::u32string cps = toCodePoints(clean);
    // Wraps by code points: with 80 columns, 200 of them become lines of 80, 80 and 40, and 160
    // become two lines. The test at the end lets an empty text still give one empty line.
    std::size_t at = 0;
    do {
      lines_.push_back({toUtf8(cps.substr(at, static_cast<std::size_t>(columns_))), lineColor});
      at += static_cast<std::size_t>(columns_);
    } while (at < cps.size());
  } else {
    lines_.push_back({std::move(clean), lineColor});
  }
  if (refresh) display();
}

std::string withoutColors(std::string text) {
  // Erasing moves the following text to the same position, so searching on from there also finds a
  // code that directly followed the erased one.
  for (auto code : kAllColors)
    for (auto at = text.find(code); at != std::string::npos; at = text.find(code, at)) text.erase(at, code.size());
  return text;
}

std::string withoutTrailingBlanks(std::string text) {
  // For "ab \n" the last kept index is 1 and the size becomes 2; a text of blanks alone finds
  // nothing and becomes empty.
  auto end = text.find_last_not_of(" \t\r\n\f\v");
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

// Hands the lines over and empties the store, so output is taken once and a second call returns
// nothing until more is appended.
std::vector<std::string> Shell::takeOutputLines() {
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (auto& line : lines_) out.push_back(withoutTrailingBlanks(std::move(line.text)));
  lines_.clear();
  return out;
}

void Shell::writeOutputLines(std::FILE* out) {
  for (const auto& text : takeOutputLines()) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
  }
}

void Shell::setCmdline(const std::string& text, bool refresh) {
  cmdline_ = toCodePoints(text);
  // The cursor keeps its place where it can: at 10, a new text of 4 code points pulls it back to
  // 4.
  cursor_ = std::min(cursor_, cmdline_.size());
  if (refresh) display();
}

void Shell::setInfoline(const std::string& text, bool refresh) {
  infoline_ = text;
  if (refresh) display();
}

// Besides returning the words, this refreshes shellCommand_ from the line, so each caller,
// getParams() and getParam() included, updates that field too.
ParsedLine Shell::parseCmdline() {
  ParsedLine parsed = parseCommandLine(toUtf8(cmdline_), cursor_);
  shellCommand_ = parsed.shellCommand;
  if (parsed.indexClamped)
    logger().error("Word index " + std::to_string(parsed.unclampedIndex) + " out of range, " +
                   std::to_string(parsed.words.size()) + " words");
  return parsed;
}

std::vector<std::string> Shell::getParams() { return parseCmdline().words; }

std::string Shell::getParam(std::size_t index) {
  auto words = getParams();
  return index < words.size() ? words[index] : std::string();
}

// Builds the line as it may be logged. It parses on its own instead of through parseCmdline(), so
// shellCommand_ stays untouched, and it puts the words back together with fresh quoting.
std::string Shell::redactedCommandLine() {
  ParsedLine parsed = parseCommandLine(toUtf8(cmdline_), cmdline_.size());
  if (parsed.words.empty()) return {};
  std::vector<std::string> params(parsed.words.begin() + 1, parsed.words.end());
  // Empty names stand in for an unknown command. A known command replaces the whole vector, so its
  // parameterNames() must return at least one entry per word, because the loop below indexes names
  // by word.
  std::vector<std::string> names(params.size());
  for (const auto& command : commands_)
    if (command->getName() == parsed.words[0]) names = command->parameterNames(params);
  std::string out = quoteWord(parsed.words[0]);
  for (std::size_t i = 0; i < params.size(); ++i) out += " " + quoteWord(redactWord(params[i], names[i]));
  if (!parsed.shellCommand.empty()) out += " | " + parsed.shellCommand;
  return out;
}

void Shell::addHistory(const std::string& line) {
  // Beyond the capacity the oldest entries go first. The position then points one past the newest
  // entry, so the next Up key recalls the line just added.
  history_.push_back(line);
  while (history_.size() > historyCapacity_) history_.erase(history_.begin());
  historyPos_ = static_cast<int>(history_.size());
}

// Runs the current command line. The line and its redacted form are taken first, because a command
// may change cmdline_ while it runs; log entries and failure texts use the redacted form.
void Shell::execute() {
  const std::string line = commandLine();
  const std::string shown = redactedCommandLine();
  logger().info("Execute: '" + shown + "'");
  addHistory(line);
  // A line in which something was redacted stays in the history of this session, but is remembered
  // here so that writeHistory() leaves it out of the file.
  if (shown.find(common::kRedactedText) != std::string::npos) secretEntries_.insert(line);
  std::vector<std::string> words = parseCmdline().words;
  // The piped text becomes the last word after the log entry and history entry were made, so
  // neither contains it. Disarming follows at once, so one armed parameter serves one execution,
  // even if that ends early.
  if (pipedArmed_ && piped_) words.push_back(*piped_);
  pipedArmed_ = false;
  if (words.empty()) return;
  Command* command = nullptr;
  for (const auto& c : commands_)
    if (c->getName() == words[0]) {
      command = c.get();
      break;
    }
  // Thrown outside the try block below, so an unknown command is reported without the "Failed to
  // execute" prefix and is not logged here.
  if (!command) throw RuntimeError("Invalid command: '" + words[0] + "'");
  std::string failure;
  try {
    command->execute(*this, std::vector<std::string>(words.begin() + 1, words.end()));
    return;
  } catch (const Exception& e) {
    failure = "Failed to execute " + shown + ": " + e.text();
    logger().error(failure, e);
  } catch (const std::exception& e) {
    failure = "Failed to execute " + shown + ": " + e.what();
    logger().error(failure, e);
  }
  // Both handlers have already logged the failure with its exception; the separate type lets a
  // caller tell it from an error that still needs logging.
  throw LoggedError(failure);
}

// ---------------------------------------------------------------- history file

void Shell::readHistory() {
  history_.clear();
  if (userDir_) {
    const std::string path = *userDir_ + "/history";
    std::ifstream in(path);
    if (!in) {
      // A missing file is normal before the first history was written, so it gets a debug message;
      // other reasons are logged as errors.
      if (errno == ENOENT)
        logger().debug("History " + path + " file not found.");
      else
        logger().error("Failed to read history file '" + path + "': " + std::strerror(errno));
    } else {
      // Entries take the same round trip through code points as a line recalled for editing. The
      // capacity is not applied here; the next addHistory() drops the surplus.
      for (std::string line; std::getline(in, line);) history_.push_back(common::text_parts::trim(toUtf8(toCodePoints(line))));
    }
  }
  historyPos_ = static_cast<int>(history_.size());
}

void Shell::writeHistory() {
  if (!userDir_) return;
  const std::string path = *userDir_ + "/history";
  std::string text;
  // Quit and exit are left out as exact matches, so "quit" with further words would be kept. The
  // text is complete before the file is opened, since opening truncates it.
  for (const auto& entry : history_)
    if (!entry.empty() && entry != "quit" && entry != "exit" && !secretEntries_.count(entry)) text += entry + "\n";
  // O_NOFOLLOW makes the open fail if the history path is itself a symbolic link. The mode 0600
  // applies when the file is created; an existing file keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  // One write may take just part of the text, so the loop continues from the bytes done. An
  // interrupted call is repeated; any other error, or a write of nothing, ends it as a failure.
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Logged before close(), which could change errno.
  if (!ok) logger().error("Failed to write history file '" + path + "': " + std::strerror(errno));
  if (fd >= 0) ::close(fd);
}

// ---------------------------------------------------------------- drawing

Frame Shell::buildFrame(int rows, int columns) {
  // Row 0 is the info line, the command line or question sits at the bottom, and output lines fill
  // the rows between. Positions are counted in code points, one per column.
  Frame frame;
  // An empty size gives an empty frame; the divisions by columns below rely on this check.
  if (rows <= 0 || columns <= 0) return frame;
  frame.rows.resize(static_cast<std::size_t>(rows));
  auto padded = [columns](std::u32string s) {
    if (s.size() < static_cast<std::size_t>(columns)) s.append(static_cast<std::size_t>(columns) - s.size(), U' ');
    return toUtf8(s.substr(0, static_cast<std::size_t>(columns)));
  };
  frame.rows[0] = {padded(toCodePoints(infoline_)), Attr::reverse};

  const std::u32string cmd = toCodePoints(question_ ? *question_ : prompt_ + " " + toUtf8(cmdline_));
  const int length = static_cast<int>(cmd.size());
  // The extra row leaves a cell for the cursor behind the text: at 80 columns a length of 79 needs
  // one row, and 80 needs two.
  const int height = length / columns + 1;
  // With 24 rows, 80 columns and a length of 170, height is 3 and the command takes rows 21 to 23.
  // The lower bound of 1 keeps a very long command off the info line.
  const int cmdTop = std::max(rows - height, 1);
  for (int r = cmdTop; r < rows; ++r) {
    auto from = static_cast<std::size_t>((r - cmdTop) * columns);
    std::u32string piece = from < cmd.size() ? cmd.substr(from, static_cast<std::size_t>(columns)) : std::u32string();
    // For the length 170 the last piece has 10 characters and gets 69 blanks, 79 in all, so the
    // bottom right cell is not written.
    if (r == rows - 1) piece.append(static_cast<std::size_t>(columns - (length % columns) - 1), U' ');
    frame.rows[static_cast<std::size_t>(r)] = {toUtf8(piece), Attr::bold};
  }

  outputHeight_ = std::max(cmdTop - 1, 0);
  // Output is laid out upwards from the newest visible line. With 100 lines and linesBack_ at 5,
  // index 94 lands just above the command; rows left over when the lines run out stay empty.
  int index = static_cast<int>(lines_.size()) - 1 - linesBack_;
  for (int r = cmdTop - 1; r >= 1; --r, --index) {
    if (index < 0) continue;
    const Line& line = lines_[static_cast<std::size_t>(index)];
    frame.rows[static_cast<std::size_t>(r)] = {line.text,
                                               color_ && !line.color.empty() ? colorAttribute(line.color) : Attr::plain};
  }

  // The 1 is the blank after the prompt. With a prompt of 5 and the cursor at 80, pos is 86, which
  // is column 6 of the command's second row at 80 columns.
  const int pos = static_cast<int>(toCodePoints(prompt_).size()) + 1 + static_cast<int>(cursor_);
  frame.cursorRow = std::min(rows - height + pos / columns, rows - 1);
  frame.cursorColumn = pos % columns;
  // A question has no editable text, so the cursor goes behind it on the last row, held within the
  // width.
  if (question_) {
    frame.cursorRow = rows - 1;
    frame.cursorColumn = std::min(length, columns - 1);
  }
  return frame;
}

void Shell::display() {
  // Without a screen, as in one-shot use, drawing is skipped, so the other methods may call this
  // freely. The size is read anew at each draw because wrapping and paging use the stored values.
  if (!screen_) return;
  rows_ = screen_->rows();
  columns_ = screen_->columns();
  screen_->draw(buildFrame(rows_, columns_));
}

// ---------------------------------------------------------------- editing

void Shell::endReverseSearch() {
  if (!reverseSearch_) return;
  // The line found stays in cmdline_, ready to be edited or executed.
  reverseSearch_.reset();
  setInfoline("", false);
}

// Needs an active search, since it dereferences reverseSearch_. Each call starts again at the
// newest entry, so an empty search text matches that one. Without a match the command line stays
// as it was; historyPos_ is not moved in either case.
void Shell::searchHistory(bool ringBell) {
  infoline_ = "reverse-i-search: " + toUtf8(*reverseSearch_);
  const std::string needle = toUtf8(*reverseSearch_);
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (it->find(needle) != std::string::npos) {
      cmdline_ = toCodePoints(*it);
      setCursorToEnd();
      return;
    }
  }
  setCursorToEnd();
  if (ringBell) bell();
}

// Collects candidates for the word at the cursor. One candidate is filled in; several extend the
// word to their common beginning and are listed; none rings the bell.
void Shell::complete() {
  ParsedLine parsed = parseCmdline();
  std::vector<std::string> candidates;
  if (parsed.wordIndex < 0) {
    for (const auto& c : commands_) candidates.push_back(c->getName());
  } else {
    for (const auto& c : commands_) {
      // A full name match replaces prefix matches gathered so far and ends the search. Otherwise
      // names are matched by prefix, and just while the cursor is in the first word: "h" gives
      // help and history.
      if (c->getName() == parsed.words[0]) {
        if (parsed.wordIndex > 0)
          candidates = c->completion(std::vector<std::string>(parsed.words.begin() + 1, parsed.words.end()),
                                     parsed.wordIndex);
        else
          candidates = {c->getName()};
        break;
      }
      if (parsed.wordIndex == 0 && c->getName().starts_with(parsed.words[0])) candidates.push_back(c->getName());
    }
  }
  const std::u32string current = toCodePoints(parsed.currentWord);
  if (candidates.size() == 1) {
    const std::u32string cand = toCodePoints(candidates[0]);
    // Candidates are expected to begin with the typed word, so just the rest is inserted. For "m"
    // with the cursor at 1, "ethod" is added, then a blank because the cursor is at the line's
    // end, leaving the cursor at 7.
    if (cand.size() > current.size()) {
      const std::u32string extra = cand.substr(current.size());
      cmdline_.insert(cursor_, extra);
      cursor_ += extra.size();
    }
    if (cursor_ == cmdline_.size()) {
      cmdline_ += U' ';
      ++cursor_;
    }
  } else if (candidates.size() > 1) {
    std::u32string common = toCodePoints(candidates[0]);
    std::size_t longest = 0;
    for (const auto& c : candidates) {
      const std::u32string cp = toCodePoints(c);
      longest = std::max(longest, cp.size());
      std::size_t n = 0;
      while (n < common.size() && n < cp.size() && common[n] == cp[n]) ++n;
      // The common beginning can only shrink with each candidate: help and history leave "h".
      common.resize(n);
    }
    // Guards the unsigned subtraction if the word is longer than the text before the cursor.
    const std::size_t wordStart = cursor_ >= current.size() ? cursor_ - current.size() : 0;
    const std::u32string newLine = cmdline_.substr(0, wordStart) + common + cmdline_.substr(cursor_);
    appendLine(prompt_ + " " + toUtf8(newLine), "", false);
    std::u32string row;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      std::u32string cell = toCodePoints(candidates[i]);
      cell.append(longest - cell.size(), U' ');
      // Each cell is a blank plus the padded candidate. With 80 columns and a longest candidate of
      // 7, a cell is 8 wide and a row ends after nine, as 72 + 7 reaches 75. The signed casts keep
      // the comparison right below 5 columns.
      if (!row.empty() && static_cast<long>(row.size() + longest) >= static_cast<long>(columns_) - 5) {
        appendLine(toUtf8(row), "", false);
        row.clear();
      }
      row += U' ';
      row += cell;
    }
    if (!row.empty()) appendLine(toUtf8(row), "", false);
    cmdline_ = newLine;
    // Adding before subtracting keeps the unsigned value from wrapping when the common part is
    // shorter than the typed word.
    cursor_ = cursor_ + common.size() - current.size();
  } else {
    bell();
  }
}

// Applies one key to the editing state and returns true for Enter alone, which tells getCommand()
// to run the line.
bool Shell::handleKey(const Key& key) {
  try {
    // These keys edit the search text while a search is active. Ctrl-R handles the search itself,
    // and resize or no key leaves it alone; any other key ends it first and then acts on the line
    // found.
    const bool searchKey = key.code == Key::backspace || key.code == Key::del || key.code == Key::character;
    if (reverseSearch_ && !searchKey && key.code != Key::ctrlR && key.code != Key::resize && key.code != Key::none)
      endReverseSearch();
    const int total = static_cast<int>(lines_.size());
    switch (key.code) {
      case Key::none:
        return false;
      case Key::enter:
        setCursorToEnd();
        return true;
      case Key::up:
        if (historyPos_ > 0) {
          --historyPos_;
          cmdline_ = toCodePoints(history_[static_cast<std::size_t>(historyPos_)]);
          setCursorToEnd();
        }
        break;
      case Key::down:
        if (historyPos_ < static_cast<int>(history_.size())) {
          // The position one past the newest entry stands for an empty line: with 3 entries, Up
          // goes from 3 to 2, and Down returns to 3 and clears the line.
          ++historyPos_;
          if (historyPos_ >= static_cast<int>(history_.size())) {
            cmdline_.clear();
            cursor_ = 0;
          } else {
            cmdline_ = toCodePoints(history_[static_cast<std::size_t>(historyPos_)]);
            setCursorToEnd();
          }
        }
        break;
      case Key::left:
        if (cursor_ > 0) --cursor_;
        break;
      case Key::right:
        if (cursor_ < cmdline_.size()) ++cursor_;
        break;
      case Key::home:
        cursor_ = 0;
        break;
      case Key::end:
        setCursorToEnd();
        break;
      case Key::pageUp:
        // Two rows are taken by the info line and a one-row command. With 100 lines and 24 rows,
        // linesBack_ stops at 78, where the oldest line is in the top output row.
        if (total > rows_ - 2) linesBack_ = std::min(linesBack_ + 5, total - rows_ + 2);
        break;
      case Key::pageDown:
        if (total > rows_ - 2) linesBack_ = std::max(linesBack_ - 5, 0);
        break;
      case Key::ctrlD:
        // exit() has already released the screen, so this returns without drawing; getCommand()
        // sees running_ false and leaves its loop.
        exit();
        return false;
      case Key::ctrlR:
        if (reverseSearch_) {
          endReverseSearch();
        } else {
          // An empty search text marks the search as active; history is not looked at until a
          // character, Backspace or Delete arrives.
          reverseSearch_ = std::u32string();
          infoline_ = "reverse-i-search";
        }
        break;
      case Key::tab:
        complete();
        break;
      case Key::backspace:
        if (reverseSearch_) {
          if (!reverseSearch_->empty()) reverseSearch_->pop_back();
          // A shorter text is searched again from the newest entry, without a bell, which is kept
          // for typed characters that match nothing.
          searchHistory(false);
        } else if (cursor_ > 0) {
          cmdline_.erase(cursor_ - 1, 1);
          --cursor_;
        }
        break;
      case Key::del:
        if (reverseSearch_)
          searchHistory(false);
        else if (!cmdline_.empty() && cursor_ < cmdline_.size())
          cmdline_.erase(cursor_, 1);
        break;
      case Key::resize:
        break;
      case Key::character:
        if (reverseSearch_) {
          *reverseSearch_ += toCodePoints(key.text);
          searchHistory(true);
        } else {
          const std::u32string text = toCodePoints(key.text);
          cmdline_.insert(cursor_, text);
          cursor_ += text.size();
        }
        break;
      case Key::other:
      case Key::endOfInput:
        break;
    }
  } catch (const Exception& e) {
    // An error while handling a key, from a completion for instance, is shown in the info line and
    // editing continues.
    infoline_ = e.text();
  } catch (const std::exception& e) {
    infoline_ = e.what();
  }
  if (running_) display();
  return false;
}

void Shell::scrollToNewest() {
  // After a command its newest output comes into view, wherever the user had paged to.
  if (static_cast<int>(lines_.size()) > rows_ - 2) linesBack_ = 0;
}

void Shell::showFailure(const std::string& message) {
  auto pieces = common::text_parts::split(message, '\n');
  // The prefix marks the first line of a message. The colour is passed for each line because the
  // later ones carry no code to derive it from.
  for (std::size_t i = 0; i < pieces.size(); ++i) appendLine((i == 0 ? "ERROR: " : "") + pieces[i], COLOR_RED, false);
}

void Shell::echoAndExecute(const std::string& line) {
  // execute() reads its input from cmdline_, so the line has to be placed there first. An empty
  // line is echoed with the prompt and runs nothing.
  cmdline_ = toCodePoints(line);
  setCursorToEnd();
  appendLine(prompt_ + " " + line, "", false);
  if (!line.empty()) {
    try {
      execute();
    } catch (const Exception& e) {
      // The failure becomes output instead of leaving the loop, so the next line or key is still
      // processed.
      showFailure(e.text());
    }
  }
  scrollToNewest();
}

void Shell::runTakenLine() {
  echoAndExecute(common::text_parts::trim(commandLine()));
  display();
}

// ---------------------------------------------------------------- interactive loop

void Shell::run(Screen& screen) {
  running_ = true;
  screen_ = &screen;
  screen.start(color_);
  // Stops the screen when an exception leaves run(). After a normal end exit() has already cleared
  // screen_, and the guard does nothing.
  struct Guard {
    Shell& shell;
    ~Guard() {
      if (shell.screen_) {
        shell.screen_->stop();
        shell.screen_ = nullptr;
      }
    }
  } guard{*this};
  // The width must be known before the initial commands run, because appendLine() wraps their
  // output by it.
  rows_ = screen.rows();
  columns_ = screen.columns();
  outputHeight_ = rows_ - 2;
  if (!initialCommand_.empty()) {
    const auto pieces = common::text_parts::split(initialCommand_, '\n');
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // execute() disarms the piped parameter on each run, so it is armed right before the last
      // line, the one meant to receive it.
      if (i + 1 == pieces.size()) armPipedParameter();
      echoAndExecute(pieces[i]);
    }
  }
  display();
  while (running_) getCommand();
}

void Shell::getCommand() {
  // Each round starts with an empty line and no search; what the previous command left in cmdline_
  // is dropped here.
  cursor_ = 0;
  cmdline_.clear();
  reverseSearch_.reset();
  display();
  for (;;) {
    if (!running_ || !screen_) return;
    Key key = screen_->readKey();
    if (pollSignals) pollSignals();
    // Handled here because handleKey() ignores this key, and the loop would otherwise go on
    // reading from a closed input.
    if (key.code == Key::endOfInput) {
      logger().info("End of input");
      exit();
      return;
    }
    if (key.code == Key::resize) {
      rows_ = screen_->rows();
      columns_ = screen_->columns();
    }
    if (handleKey(key)) break;
  }
  if (running_) runTakenLine();
}

void Shell::exit() {
  // The question needs the screen and running_, so it comes before both are given up. It is asked
  // just for a log file that exists.
  if (screen_ && running_ && state_ && state_->logFile && std::filesystem::exists(*state_->logFile)) {
    if (question("Delete log-file '" + *state_->logFile + "'?")) {
      std::error_code ec;
      // remove() also returns false when the file is already gone; ec tells that case from a real
      // failure.
      if (!std::filesystem::remove(*state_->logFile, ec) && ec)
        logger().error("Failed to delete log-file '" + *state_->logFile + "': " + ec.message());
    }
  }
  logger().info("Write history file");
  writeHistory();
  if (screen_) {
    logger().info("Exit screen");
    screen_->stop();
    // Clearing the pointer turns later display() calls into no-ops and keeps the guard in run()
    // from stopping the screen again.
    screen_ = nullptr;
  }
  running_ = false;
}

// Discards the line being typed and any search, while history, output and running_ stay as they
// are.
void Shell::sigint() {
  logger().info("Interrupted");
  cursor_ = 0;
  cmdline_.clear();
  reverseSearch_.reset();
  display();
}

bool Shell::question(const std::string& text) {
  // Without an interactive screen nobody can answer, so the result is "n" at once.
  if (!screen_ || !running_) return false;
  // buildFrame() draws this in place of the prompt and command line; cmdline_ itself is kept and
  // reappears once question_ is reset.
  question_ = text + " (n/y): ";
  display();
  bool answer = false;
  for (;;) {
    Key key = screen_->readKey();
    if (pollSignals) pollSignals();
    if (key.code == Key::endOfInput) break;  // no answer can come: "n"
    // Other keys, Enter and capital letters included, are ignored and the question stays up.
    if (key.code == Key::character && (key.text == "y" || key.text == "n")) {
      answer = key.text == "y";
      break;
    }
  }
  question_.reset();
  display();
  return answer;
}

void Shell::bell() {
  // Character 7 is the terminal's bell; standard error keeps it out of the tool's regular output.
  std::fputc(7, stderr);
  std::fflush(stderr);
}

}  // namespace zuvo::utils
