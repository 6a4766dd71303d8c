// A window holding a list of lines, each with its attributes, under its own
// lock: only the last lines that fit the window's height are kept and drawn,
// line i at row i from column 0 after clearing that row; lines longer than
// the window's width are cut to width - 1 characters.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zuvoutils/package_manager/screen.hpp"

namespace zuvo::utils::package_manager {

class CursesTextWindow {
 public:
  struct Line {
    std::string text;
    Attr attr;
  };

  explicit CursesTextWindow(std::unique_ptr<ScreenWindow> window);

  void addLines(const std::vector<Line>& lines);
  /// Replaces the list.
  void setLines(const std::vector<Line>& lines);
  std::vector<Line> lines() const;
  /// Resizes the window and cuts the lines to the new width.
  void resize(int height, int width);
  void moveWindow(int y, int x);
  /// Draws the lines again and refreshes.
  void redraw();
  ScreenWindow& window() { return *_window; }

 private:
  void rebuildLocked();

  mutable std::mutex _lock;
  std::unique_ptr<ScreenWindow> _window;
  std::vector<Line> _lines;
};

}  // namespace zuvo::utils::package_manager
