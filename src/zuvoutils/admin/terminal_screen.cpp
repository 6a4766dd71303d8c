/*
 * Drives a terminal through ncurses: shell frames go out as rows of text, and keyboard input comes
 * back as Key values. Drawing and key reading need a successful start(), and stop() gives the
 * terminal back. Reads wait at most 100 ms, so an idle keyboard yields an empty key, and the end
 * of input has to be told apart from that time-out. curses.h defines COLOR_RED and its siblings as
 * macros, so the shell's constants of the same names must be declared before it is included.
 */
#include "zuvoutils/admin/terminal_screen.hpp"

#include <curses.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::utils {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

class TerminalScreen : public Screen {
 public:
  ~TerminalScreen() override { stop(); }

  void start(bool colors) override {
    if (screen_) return;
    // newterm reports failure by returning null, whereas initscr would end the process; that
    // leaves room for the second attempt and the exception.
    screen_ = newterm(nullptr, stdout, stdin);
    if (!screen_) {
      ::setenv("TERM", "linux", 1);  // single-threaded here
      screen_ = newterm(nullptr, stdout, stdin);
    }
    if (!screen_) throw RuntimeError("Failed to initialize the terminal screen");
    set_term(screen_);
    noecho();
    cbreak();
    keypad(stdscr, TRUE);
    timeout(100);  // lets the shell look at signals between keys
    clear();
    colors_ = colors && has_colors();
    if (colors_) {
      start_color();
      init_pair(1, COLOR_GREEN, COLOR_BLACK);
      init_pair(2, COLOR_CYAN, COLOR_BLACK);
      init_pair(3, COLOR_YELLOW, COLOR_BLACK);
      // Colour numbers run from 0 to COLORS - 1, so 198 needs at least 199 colours. An 8-colour
      // terminal takes magenta at once; a 256-colour one does so only if init_pair fails.
      if (COLORS <= 198 || init_pair(4, 198, COLOR_BLACK) == ERR) init_pair(4, COLOR_MAGENTA, COLOR_BLACK);
      init_pair(5, COLOR_RED, COLOR_BLACK);
    }
  }

  // Clearing the pointer makes a repeated call harmless, so the destructor can follow an explicit
  // stop(). endwin() must run before delscreen() frees the screen it restores from.
  void stop() override {
    if (!screen_) return;
    nocbreak();
    keypad(stdscr, FALSE);
    echo();
    endwin();
    delscreen(screen_);
    screen_ = nullptr;
  }

  // After get_wch gave ERR: true when that was not the time-out but the end
  // of the input (a closed pipe, /dev/null, a hung-up terminal) or a read
  // error, which would otherwise give ERR at once on every call.
  static bool inputEnded() {
    if (errno == EINTR) return false;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 0) <= 0) return false;  // nothing pending: a time-out
    if (in.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    // Readable but get_wch had nothing: end of file, unless bytes arrived
    // just after the time-out (a regular file or /dev/null has no count).
    int pending = 0;
    return ::ioctl(STDIN_FILENO, FIONREAD, &pending) != 0 || pending == 0;
  }

  int rows() const override { return screen_ ? LINES : 0; }
  int columns() const override { return screen_ ? COLS : 0; }

  void draw(const Frame& frame) override {
    if (!screen_) return;
    for (std::size_t r = 0; r < frame.rows.size(); ++r) {
      const auto& row = frame.rows[r];
      move(static_cast<int>(r), 0);
      clrtoeol();
      attr_t attr = attributeOf(row.attr);
      if (attr) attron(attr);
      // Filling the bottom right cell leaves the cursor nowhere to advance, and curses answers ERR
      // although the text is drawn; hence no error is logged for the last row.
      if (mvaddnstr(static_cast<int>(r), 0, row.text.c_str(), -1) == ERR && !row.text.empty() &&
          static_cast<int>(r) != LINES - 1)
        logger().error("Failed to add string '" + row.text + "': drawing failed");
      if (attr) attroff(attr);
    }
    // Adding text moved the cursor, so it is placed after all rows and just before the refresh.
    move(frame.cursorRow, frame.cursorColumn);
    refresh();
  }

  Key readKey() override {
    wint_t ch = 0;
    int rc = get_wch(&ch);
    if (rc == ERR) return inputEnded() ? Key{Key::endOfInput, {}} : Key{};
    if (rc == KEY_CODE_YES) {
      switch (ch) {
        case KEY_UP: return {Key::up, {}};
        case KEY_DOWN: return {Key::down, {}};
        case KEY_LEFT: return {Key::left, {}};
        case KEY_RIGHT: return {Key::right, {}};
        case KEY_HOME: return {Key::home, {}};
        case KEY_END: return {Key::end, {}};
        case KEY_PPAGE: return {Key::pageUp, {}};
        case KEY_NPAGE: return {Key::pageDown, {}};
        case KEY_BACKSPACE: return {Key::backspace, {}};
        case KEY_DC: return {Key::del, {}};
        case KEY_RESIZE: return {Key::resize, {}};
        case KEY_ENTER: return {Key::enter, {}};
        default: return {Key::other, {}};
      }
    }
    // cbreak mode turns off the terminal's line editing, so Ctrl-D arrives here as character 4
    // instead of ending the input.
    switch (ch) {
      case 10: case 13: return {Key::enter, {}};
      case 4: return {Key::ctrlD, {}};
      case 18: return {Key::ctrlR, {}};
      case 9: return {Key::tab, {}};
      case 127: case 8: return {Key::backspace, {}};
      default: break;
    }
    if (ch < 1) return {};
    if (ch < 32) return {Key::other, {}};
    char buf[MB_LEN_MAX];
    std::mbstate_t state{};
    // Encodes by the process locale: under UTF-8, U+00E9 becomes two bytes. A character the locale
    // cannot express becomes Key::other.
    std::size_t n = std::wcrtomb(buf, static_cast<wchar_t>(ch), &state);
    if (n == static_cast<std::size_t>(-1)) return {Key::other, {}};
    return {Key::character, std::string(buf, n)};
  }

 private:
  attr_t attributeOf(Attr a) const {
    switch (a) {
      case Attr::reverse: return A_REVERSE;
      case Attr::bold: return A_BOLD;
      case Attr::plain: return 0;
      default: break;
    }
    if (!colors_) return 0;
    // Maps pair1 to pair5 onto curses pairs 1 to 5: pair3 has enum value 5, and 5 - 3 + 1 gives 3,
    // the yellow pair.
    return COLOR_PAIR(static_cast<int>(a) - static_cast<int>(Attr::pair1) + 1);
  }

  SCREEN* screen_ = nullptr;
  bool colors_ = false;
};

}  // namespace

std::unique_ptr<Screen> makeTerminalScreen() { return std::make_unique<TerminalScreen>(); }

}  // namespace zuvo::utils
