/*
 * Draws on a terminal through curses. CursesMainWindow opens the screen and remembers its size,
 * then hands out CursesWindow objects that each own one curses window; cursesTerminal() gives
 * callers the main window as a plain Terminal. The screen has to be started before windows are
 * made or colour pairs are set, and stop() puts the terminal's modes back before it frees the
 * screen. What a window draws stays in curses' buffers until its refresh().
 */
#include "zuvoutils/package_manager/curses_window.hpp"

// The window operations share names with curses macros.
#define NCURSES_NOMACROS 1
#include <curses.h>

#include <algorithm>

#include <clocale>
#include <cstdio>
#include <stdexcept>

#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/utils/environment.hpp"

namespace zuvo::utils::package_manager {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Terminal errors are never fatal here.
void check(int rc, const char* what) {
  if (rc == ERR) logger().trace(std::string("curses: ") + what + " failed");
}

}  // namespace

struct CursesWindow::Handle {
  WINDOW* window = nullptr;
};

CursesWindow::CursesWindow(int height, int width, int y, int x)
    : _handle(std::make_unique<Handle>()), _height(height), _width(width) {
  // When newwin() fails the pointer stays null and the methods below skip their curses calls,
  // though height() and width() still answer with the size asked for.
  _handle->window = newwin(height, width, y, x);
  if (!_handle->window) logger().trace("curses: newwin failed");
}

CursesWindow::~CursesWindow() {
  if (_handle->window) delwin(_handle->window);
}

void CursesWindow::move(int y, int x) {
  if (_handle->window) check(wmove(_handle->window, y, x), "move");
}

void CursesWindow::write(std::string_view text, Attr attr) {
  WINDOW* w = _handle->window;
  if (!w) return;
  attr_t extra = attr.bold ? A_BOLD : A_NORMAL;
  if (attr.pair > 0) extra |= COLOR_PAIR(attr.pair);
  if (extra != A_NORMAL) wattron(w, extra);
  // Writing into the last cell of a window reports an error after writing: ignored.
  check(waddnstr(w, text.data(), static_cast<int>(text.size())), "addstr");
  if (extra != A_NORMAL) wattroff(w, extra);
  // Switching a colour pair off leaves the window with no pair at all, so the one set by
  // setColor() is switched on again; later plain text would lose the window's colour otherwise.
  if (_color > 0) wattron(w, COLOR_PAIR(_color));
}

void CursesWindow::clearToEndOfLine() {
  if (_handle->window) check(wclrtoeol(_handle->window), "clrtoeol");
}

void CursesWindow::clear() {
  if (_handle->window) check(werase(_handle->window), "clear");
}

void CursesWindow::refresh() {
  if (_handle->window) check(wrefresh(_handle->window), "refresh");
}

void CursesWindow::redraw() {
  if (_handle->window) check(redrawwin(_handle->window), "redraw");
}

void CursesWindow::setColor(int pair) {
  if (!has_colors() || !_handle->window) return;
  _color = pair;
  wattrset(_handle->window, COLOR_PAIR(pair));
  wbkgd(_handle->window, ' ' | COLOR_PAIR(pair));
  clear();
  refresh();
}

void CursesWindow::resize(int height, int width) {
  _height = height;
  _width = width;
  if (_handle->window) check(wresize(_handle->window, height, width), "resize");
}

void CursesWindow::moveWindow(int y, int x) {
  if (_handle->window) check(mvwin(_handle->window, y, x), "mvwin");
}

void CursesWindow::setBorder(const std::string& title) {
  WINDOW* w = _handle->window;
  if (!w) return;
  check(box(w, 0, 0), "box");
  if (title.empty()) return;
  // The frame "| " and " |" takes 4 columns: in a window 20 wide a long title is cut to 16 bytes
  // and starts at column 0, while a 6-byte title gives 10 bytes starting at column (20 - 10) / 2 =
  // 5. At a width of 4 or less nothing of the title is left.
  const std::string cut = title.substr(0, static_cast<std::size_t>(std::max(_width - 4, 0)));
  const std::string shown = "| " + cut + " |";
  move(0, std::max((_width - static_cast<int>(shown.size())) / 2, 0));
  write(shown, Attr{_color, false});
}

void CursesWindow::setScrollable(bool on) {
  if (_handle->window) check(scrollok(_handle->window, on), "scrollok");
}

// ------------------------------------------------------------ main window

struct CursesMainWindow::Screen {
  SCREEN* screen = nullptr;
};

CursesMainWindow::~CursesMainWindow() { stop(); }

void CursesMainWindow::setLocale() {
  if (!std::setlocale(LC_ALL, "")) throw std::runtime_error("unsupported locale setting");
}

void CursesMainWindow::start() {
  if (_screen) return;
  auto screen = std::make_unique<Screen>();
  // newterm() reports a failure as null, where initscr() would end the process, so a second try is
  // possible.
  screen->screen = newterm(nullptr, stdout, stdin);
  if (!screen->screen) {
    // Retry as a plain Linux console; children and later look-ups see it too.
    common::ProcessEnvironment::instance().set("TERM", "linux");
    screen->screen = newterm("linux", stdout, stdin);
  }
  if (!screen->screen) throw std::runtime_error("Failed to start the terminal screen");
  set_term(screen->screen);
  _screen = std::move(screen);
  // The size is taken once here; lines() and columns() don't follow a later change of the
  // terminal. _screen has to be set by now because refresh() below does nothing without it.
  _lines = LINES;
  _columns = COLS;
  noecho();
  cbreak();
  keypad(stdscr, TRUE);
  if (has_colors()) start_color();
  refresh();
}

void CursesMainWindow::stop() {
  if (!_screen) return;
  nocbreak();
  keypad(stdscr, FALSE);
  echo();
  if (endwin() == ERR) logger().debug("curses: endwin failed");
  delscreen(_screen->screen);
  _screen.reset();
}

bool CursesMainWindow::hasColors() const { return _screen && has_colors(); }

void CursesMainWindow::initPair(int pair, int foreground, int background) {
  check(init_pair(static_cast<short>(pair), static_cast<short>(foreground), static_cast<short>(background)),
        "init_pair");
}

std::unique_ptr<ScreenWindow> CursesMainWindow::newWindow(int height, int width, int y, int x) {
  return std::make_unique<CursesWindow>(height, width, y, x);
}

void CursesMainWindow::refresh() {
  if (_screen) check(::refresh(), "refresh");
}

std::shared_ptr<Terminal> cursesTerminal() { return std::make_shared<CursesMainWindow>(); }

}  // namespace zuvo::utils::package_manager
