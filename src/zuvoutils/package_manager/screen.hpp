// The terminal as the package manager's progress screen sees it: windows
// that write text at a cursor and a terminal that starts, ends and makes
// windows. The curses implementation is in curses_window.*; tests use an
// in-memory one. Terminal errors never reach the caller: implementations
// ignore them (logging at trace level at most).
#pragma once

#include <memory>
#include <string_view>

namespace zuvo::utils::package_manager {

/// How text is drawn: a colour pair (0: the window's own) and bold.
struct Attr {
  int pair = 0;
  bool bold = false;
};

class ScreenWindow {
 public:
  virtual ~ScreenWindow() = default;
  virtual int height() const = 0;
  virtual int width() const = 0;
  /// Moves the cursor to row y, column x of the window.
  virtual void move(int y, int x) = 0;
  /// Writes at the cursor and advances it.
  virtual void write(std::string_view text, Attr attr = {}) = 0;
  virtual void clearToEndOfLine() = 0;
  virtual void clear() = 0;
  virtual void refresh() = 0;
  virtual void redraw() = 0;
  /// Makes colour pair `pair` the window's attribute and background, clears
  /// and refreshes it.
  virtual void setColor(int pair) = 0;
  virtual void resize(int height, int width) = 0;
  /// Moves the window's top-left corner to row y, column x of the screen.
  virtual void moveWindow(int y, int x) = 0;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  /// Sets the locale for all categories from the environment; throws
  /// std::runtime_error with the reason on failure.
  virtual void setLocale() = 0;
  /// Starts the terminal screen (the main window).
  virtual void start() = 0;
  /// Ends the terminal screen.
  virtual void stop() = 0;
  /// The lines and columns found at start.
  virtual int lines() const = 0;
  virtual int columns() const = 0;
  virtual bool hasColors() const = 0;
  /// Defines colour pair `pair` as foreground on background (curses colour numbers).
  virtual void initPair(int pair, int foreground, int background) = 0;
  virtual std::unique_ptr<ScreenWindow> newWindow(int height, int width, int y, int x) = 0;
  /// Refreshes the main window.
  virtual void refresh() = 0;
};

/// The terminal of this process, drawn with curses.
std::shared_ptr<Terminal> cursesTerminal();

}  // namespace zuvo::utils::package_manager
