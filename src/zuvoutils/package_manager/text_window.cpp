/*
 * Keeps a list of attributed lines and writes it into a ScreenWindow, with one mutex guarding
 * both. addLines and setLines change the list, cut it to the width and write it, but leave the
 * refresh to the caller; redraw also refreshes.
 */
#include "zuvoutils/package_manager/text_window.hpp"

#include "zuvoutils/package_manager/progress_rows.hpp"

namespace zuvo::utils::package_manager {

namespace {
// A line of exactly the width stays whole; at width 80, one of 81 characters is cut to 79.
void cutLines(std::vector<CursesTextWindow::Line>& lines, int width) {
  const auto limit = static_cast<std::size_t>(std::max(width - 1, 0));
  for (auto& line : lines) {
    if (textLength(line.text) > static_cast<std::size_t>(std::max(width, 0))) line.text = cutText(line.text, limit);
  }
}
}  // namespace

CursesTextWindow::CursesTextWindow(std::unique_ptr<ScreenWindow> window) : _window(std::move(window)) {}

void CursesTextWindow::addLines(const std::vector<Line>& lines) {
  std::lock_guard lock(_lock);
  _lines.insert(_lines.end(), lines.begin(), lines.end());
  cutLines(_lines, _window->width());
  rebuildLocked();
}

void CursesTextWindow::setLines(const std::vector<Line>& lines) {
  std::lock_guard lock(_lock);
  _lines = lines;
  cutLines(_lines, _window->width());
  rebuildLocked();
}

std::vector<CursesTextWindow::Line> CursesTextWindow::lines() const {
  std::lock_guard lock(_lock);
  return _lines;
}

// Only cuts the stored lines; nothing is written until a later redraw, which also drops lines
// beyond the new height.
void CursesTextWindow::resize(int height, int width) {
  std::lock_guard lock(_lock);
  _window->resize(height, width);
  cutLines(_lines, width);
}

void CursesTextWindow::moveWindow(int y, int x) {
  std::lock_guard lock(_lock);
  _window->moveWindow(y, x);
}

void CursesTextWindow::redraw() {
  std::lock_guard lock(_lock);
  rebuildLocked();
  _window->redraw();
  _window->refresh();
}

// The caller must hold _lock, which is not recursive. The oldest lines are erased for good: 7
// lines in a window of height 5 lose the first 2.
void CursesTextWindow::rebuildLocked() {
  const auto height = static_cast<std::size_t>(std::max(_window->height(), 0));
  if (_lines.size() > height) _lines.erase(_lines.begin(), _lines.end() - static_cast<std::ptrdiff_t>(height));
  for (std::size_t i = 0; i < _lines.size(); ++i) {
    _window->move(static_cast<int>(i), 0);
    _window->clearToEndOfLine();
    _window->write(_lines[i].text, _lines[i].attr);
  }
}

}  // namespace zuvo::utils::package_manager
