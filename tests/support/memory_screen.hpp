// An in-memory terminal for the package manager's progress screen: windows
// keep a grid of cells (one character with its attributes each); the
// terminal composes them by position into the whole screen.
#pragma once

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "zuvoutils/package_manager/screen.hpp"

namespace zuvo::test {

using utils::package_manager::Attr;

class MemoryTerminal;

class MemoryWindow : public utils::package_manager::ScreenWindow {
 public:
  struct Cell {
    std::string ch = " ";
    Attr attr;
  };

  MemoryWindow(MemoryTerminal& terminal, int height, int width, int y, int x);
  ~MemoryWindow() override;

  int height() const override { return height_; }
  int width() const override { return width_; }
  void move(int y, int x) override {
    cy_ = y;
    cx_ = x;
  }
  // Pair 0 stands for no colour of its own, so such text takes the window's colour. Writing does
  // not wrap: the cursor stays on its row.
  void write(std::string_view text, Attr attr = {}) override {
    if (attr.pair == 0) attr.pair = color_;
    for (std::size_t i = 0; i < text.size();) {
      // Counts a UTF-8 lead byte plus its continuation bytes (10xxxxxx), so "é" (C3 A9) gives n =
      // 2 and fills one cell.
      std::size_t n = 1;
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
      // Like curses: writing past the window's end is an error that is ignored.
      if (cy_ < height_ && cx_ < width_) cells_[cy_][cx_] = Cell{std::string(text.substr(i, n)), attr};
      // Moves on even when the cell was dropped, so later text stays beyond the edge too.
      ++cx_;
      i += n;
    }
  }
  void clearToEndOfLine() override {
    if (cy_ >= height_) return;
    for (int x = cx_; x < width_; ++x) cells_[cy_][x] = Cell{" ", Attr{color_, false}};
  }
  // Blanks take the window's colour; the cursor stays where it was.
  void clear() override {
    for (auto& row : cells_) std::fill(row.begin(), row.end(), Cell{" ", Attr{color_, false}});
  }
  void refresh() override { ++refreshes_; }
  void redraw() override {}
  void setColor(int pair) override {
    color_ = pair;
    clear();
    refresh();
  }
  // Builds a new blank grid and keeps no old text, so the content must be written again.
  void resize(int height, int width) override {
    height_ = height;
    width_ = width;
    cells_.assign(height, std::vector<Cell>(width));
  }
  void moveWindow(int y, int x) override {
    y_ = y;
    x_ = x;
  }

  int top() const { return y_; }
  int left() const { return x_; }
  int color() const { return color_; }
  // Throws std::out_of_range outside the grid, unlike write(), which drops such cells.
  const Cell& cell(int y, int x) const { return cells_.at(y).at(x); }
  std::string row(int y) const {
    std::string out;
    for (const Cell& c : cells_.at(y)) out += c.ch;
    return out;
  }

 private:
  // The destructor locks this terminal's mutex, so the terminal must outlive its windows.
  MemoryTerminal& terminal_;
  int height_, width_, y_, x_;
  int cy_ = 0, cx_ = 0;
  int color_ = 0;
  int refreshes_ = 0;
  std::vector<std::vector<Cell>> cells_;
};

class MemoryTerminal : public utils::package_manager::Terminal {
 public:
  MemoryTerminal(int lines, int columns, bool colors = true) : lines_(lines), columns_(columns), colors_(colors) {}

  void setLocale() override {
    if (!localeError.empty()) throw std::runtime_error(localeError);
  }
  void start() override {
    started_ = true;
    ++starts;
  }
  void stop() override { started_ = false; }
  int lines() const override { return lines_; }
  int columns() const override { return columns_; }
  bool hasColors() const override { return colors_; }
  void initPair(int pair, int foreground, int background) override { pairs.push_back({pair, foreground, background}); }
  // The caller owns the window; the terminal keeps only the plain pointer that the window's
  // constructor registers.
  std::unique_ptr<utils::package_manager::ScreenWindow> newWindow(int height, int width, int y, int x) override {
    return std::make_unique<MemoryWindow>(*this, height, width, y, x);
  }
  void refresh() override {}

  bool started() const { return started_; }
  /// The windows alive now, in creation order.
  std::vector<MemoryWindow*> windows() const {
    // Returns a copy, so callers loop without holding the lock; each pointer is valid only while
    // its window lives.
    std::lock_guard lock(mutex_);
    return windows_;
  }
  /// The window whose top row is `y`.
  MemoryWindow* windowAt(int y) const {
    for (MemoryWindow* w : windows())
      if (w->top() == y) return w;
    // Only the top row matches: a window at row 2 with height 3 is not found for y = 3.
    return nullptr;
  }
  /// The screen row `y` as text (blank where no window is).
  std::string row(int y) const {
    // The oldest window covering the row wins, and its left() is not applied. With top 2 and
    // height 3, y = 4 reads the window's row 2.
    for (MemoryWindow* w : windows())
      if (y >= w->top() && y < w->top() + w->height()) return w->row(y - w->top());
    return std::string(static_cast<std::size_t>(columns_), ' ');
  }
  /// The whole screen, rows joined by line feeds, trailing blanks removed.
  std::string text() const {
    std::string out;
    for (int y = 0; y < lines_; ++y) {
      std::string r = row(y);
      // On an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole row
      // is erased.
      r.erase(r.find_last_not_of(' ') + 1);
      out += r + "\n";
    }
    return out;
  }

  // A test sets this to make setLocale() throw with that text.
  std::string localeError;
  int starts = 0;
  std::vector<std::vector<int>> pairs;

 private:
  friend class MemoryWindow;
  int lines_, columns_;
  bool colors_;
  bool started_ = false;
  // Guards windows_ alone; mutable so that the const windows() can lock it.
  mutable std::mutex mutex_;
  std::vector<MemoryWindow*> windows_;
};

// Defined here because it needs the complete MemoryTerminal. A negative size gives an empty grid,
// while height() and width() still return the given value.
inline MemoryWindow::MemoryWindow(MemoryTerminal& terminal, int height, int width, int y, int x)
    : terminal_(terminal), height_(height), width_(width), y_(y), x_(x),
      cells_(std::max(height, 0), std::vector<Cell>(std::max(width, 0))) {
  std::lock_guard lock(terminal_.mutex_);
  terminal_.windows_.push_back(this);
}

inline MemoryWindow::~MemoryWindow() {
  std::lock_guard lock(terminal_.mutex_);
  // Without this, windows() would hand out a pointer to a destroyed window.
  std::erase(terminal_.windows_, this);
}

}  // namespace zuvo::test
