// Windows on a curses terminal. Every terminal error of these operations is
// ignored (logged at trace level), so writing into the last cell of a window
// or drawing on a too-small terminal never fails the run. Not thread-safe:
// the progress screen draws under its screen lock.
#pragma once

#include <memory>
#include <string>

#include "zuvoutils/package_manager/screen.hpp"

namespace zuvo::utils::package_manager {

class CursesWindow : public ScreenWindow {
 public:
  CursesWindow(int height, int width, int y, int x);
  ~CursesWindow() override;
  CursesWindow(const CursesWindow&) = delete;
  CursesWindow& operator=(const CursesWindow&) = delete;

  int height() const override { return _height; }
  int width() const override { return _width; }
  void move(int y, int x) override;
  void write(std::string_view text, Attr attr = {}) override;
  void clearToEndOfLine() override;
  void clear() override;
  void refresh() override;
  void redraw() override;
  void setColor(int pair) override;
  void resize(int height, int width) override;
  void moveWindow(int y, int x) override;
  /// A border, and the title drawn as "| " + title + " |" centred in the top row.
  void setBorder(const std::string& title);
  void setScrollable(bool on);

 private:
  struct Handle;
  std::unique_ptr<Handle> _handle;
  int _height;
  int _width;
  int _color = 0;
};

/// The window of the whole terminal. Starting it starts the terminal screen,
/// retrying once with TERM=linux; it keeps the size found at start.
class CursesMainWindow : public Terminal {
 public:
  CursesMainWindow() = default;
  ~CursesMainWindow() override;

  void setLocale() override;
  void start() override;
  void stop() override;
  int lines() const override { return _lines; }
  int columns() const override { return _columns; }
  bool hasColors() const override;
  void initPair(int pair, int foreground, int background) override;
  std::unique_ptr<ScreenWindow> newWindow(int height, int width, int y, int x) override;
  void refresh() override;

 private:
  struct Screen;
  std::unique_ptr<Screen> _screen;
  int _lines = 0;
  int _columns = 0;
};

}  // namespace zuvo::utils::package_manager
