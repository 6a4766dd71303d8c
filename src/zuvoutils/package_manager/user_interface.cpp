/*
 * Draws the state of observed subjects on a terminal and keeps it current. initScreen builds the
 * windows, then registers the subjects; after that, change callbacks lead to showInfoLine for the
 * ids "info" and "transfers" and to showProgress for the rest. Both read the current subjects
 * afresh instead of using the callback's values, so a skipped draw is made good by the next one.
 * Drawing needs _screenUp, which is set and cleared under _screenLock together with the windows'
 * creation and destruction.
 */
#include "zuvoutils/package_manager/user_interface.hpp"

#include <csignal>
#include <stdexcept>

#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/utils/i18n.hpp"

namespace zuvo::utils::package_manager {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Shared between the signal handler and handlePendingResize; the handler does nothing but store
// the flag, because locking or drawing is not allowed in a signal handler.
std::atomic<bool> resizePending{false};
extern "C" void onWindowSizeChange(int) { resizePending.store(true); }

// An id match of another subject type does not end the search; the result is null when no message
// subject has the id.
legacy::MessageSubject* findMessageSubject(const std::vector<legacy::Subject*>& subjects, std::string_view id) {
  for (legacy::Subject* s : subjects) {
    if (s->getId() == id) {
      if (auto* m = dynamic_cast<legacy::MessageSubject*>(s)) return m;
    }
  }
  return nullptr;
}

}  // namespace

UserInterface::UserInterface(Map config, std::vector<legacy::Subject*> subjects, std::shared_ptr<Terminal> terminal)
    : _config(std::move(config)), _terminal(std::move(terminal)) {
  {
    std::lock_guard lock(_subjectsLock);
    _subjects = std::move(subjects);  // initScreen attaches to them
  }
  initScreen();
}

UserInterface::~UserInterface() {
  // A destructor must not let an exception out, as that would end the process.
  try {
    exit();
  } catch (...) {
  }
}

void UserInterface::initScreen() {
  try {
    _terminal->setLocale();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Setting locale failed: ") + e.what() + " - do you have $LC_ALL set?");
  }
  const Value level = _config.get("consoleLogLevel", Value(0));
  // A level that is not a number counts as 0, which means no log area.
  _logHeight = logAreaHeight(level.isNumber() ? level.asInt() : 0);

  {
    std::lock_guard lock(_screenLock);
    _terminal->start();
    _screenUp = true;
    const ScreenLayout layout = screenLayout(_terminal->lines(), _terminal->columns(), _logHeight);
    auto window = [&](const WindowPlace& p) { return _terminal->newWindow(p.height, p.width, p.y, p.x); };
    _info = std::make_unique<CursesTextWindow>(window(layout.info));
    _progress = window(layout.progress);
    _logHeader.reset();
    _log.reset();
    if (layout.logHeader) {
      _logHeader = std::make_unique<CursesTextWindow>(window(*layout.logHeader));
      _log = std::make_unique<CursesTextWindow>(window(*layout.log));
    }
    _colors = ColorTable{};
    if (_terminal->hasColors()) {
      logger().debug("init colors");
      // The pairs must be defined before setColor uses their numbers. Without colour support the
      // table stays empty and rows are drawn with pair 0.
      for (const ColorPair& p : colorPairs()) _terminal->initPair(p.pair, p.foreground, p.background);
      _colors = ColorTable::withColors();
      _info->window().setColor(_colors.info);
      if (_logHeader) _logHeader->window().setColor(_colors.logHeader);
    }
    if (_logHeader) {
      _logHeader->setLines({{common::i18n::translate(common::i18n::UTILS_DOMAIN, "Log messages"), Attr{}}});
      _logHeader->window().refresh();
    }
    _terminal->refresh();
  }
  // Runs after the block above has released _screenLock, since a redraw started from here takes
  // that lock itself.
  setSubjects(getSubjects());
  std::signal(SIGWINCH, onWindowSizeChange);
  logger().info("UserInterface initialized");
}

void UserInterface::exit() {
  // Detaching comes first, so that subjects stop reporting to this object before its windows go.
  for (legacy::Subject* s : getSubjects()) s->detachObserver(this);
  exitScreen();
}

void UserInterface::exitScreen() {
  std::lock_guard lock(_screenLock);
  // Makes a second call harmless, such as the destructor's after an explicit exit.
  if (!_screenUp) return;
  logger().debug("UserInterface: exitScreen()");
  // The windows are destroyed while the terminal is still running, and stop comes last.
  _info.reset();
  _progress.reset();
  _logHeader.reset();
  _log.reset();
  _terminal->stop();
  _screenUp = false;
}

void UserInterface::showInfoLine() {
  std::unique_lock lock(_screenLock, std::try_to_lock);
  if (!lock.owns_lock() || !_screenUp) return;
  const std::vector<legacy::Subject*> subjects = getSubjects();
  auto* info = findMessageSubject(subjects, "info");
  auto* transfers = findMessageSubject(subjects, "transfers");
  // A missing subject leaves its side of the line blank.
  const std::string line = infoLine(info ? info->getMessage() : std::string(),
                                    transfers ? transfers->getMessage() : std::string(), _terminal->columns());
  _info->setLines({{line, Attr{}}});
  _info->window().refresh();
}

void UserInterface::messageChanged(legacy::Subject& subject, const std::string& message) {
  if (message.empty()) logger().warning("Message deleted: " + subject.getType() + " " + subject.getId());
  if (subject.getId() == "info" || subject.getId() == "transfers") showInfoLine();
  else showProgress();
}

void UserInterface::progressChanged(legacy::Subject&, std::int64_t, double, double, std::int64_t, std::int64_t) {
  showProgress();
}

void UserInterface::subjectsChanged(const std::vector<legacy::Subject*>& subjects) {
  for (legacy::Subject* s : subjects) {
    auto* m = dynamic_cast<legacy::MessageSubject*>(s);
    if (!m) continue;
    const std::string message = m->getMessage();
    // Empty messages are skipped here, as messageChanged would log each as deleted.
    if (!message.empty()) messageChanged(*s, message);
  }
}

void UserInterface::showProgress() {
  std::unique_lock lock(_screenLock, std::try_to_lock);
  if (!lock.owns_lock() || !_screenUp) return;
  bool cut = false;
  const std::vector<DrawnRow> rows =
      drawRows(collectRows(getSubjects()), _progress->height(), _progress->width(), _colors, &cut);
  if (cut) logger().debug("Screen to small to display all progresses");
  for (std::size_t y = 0; y < rows.size(); ++y) {
    _progress->move(static_cast<int>(y), 0);
    _progress->write(rows[y].id, Attr{0, true});
    // An id part that fills the width leaves no room for the rest, and the cursor may no longer be
    // on this row, so clearing to the end of the line could hit another one.
    if (textLength(rows[y].id) < static_cast<std::size_t>(_progress->width())) {
      _progress->write(rows[y].rest, Attr{rows[y].pair, false});
      _progress->clearToEndOfLine();
    }
  }
  _progress->refresh();
}

void UserInterface::resized() {
  try {
    {
      std::lock_guard lock(_screenLock);
      if (!_screenUp) return;
      const ScreenLayout layout = screenLayout(_terminal->lines(), _terminal->columns(), _logHeight);
      // The order matters: resize cuts the lines to the new width, moveWindow puts the window in
      // place, and only then does redraw write them.
      auto place = [](CursesTextWindow& w, const WindowPlace& p) {
        w.resize(p.height, p.width);
        w.moveWindow(p.y, p.x);
        w.redraw();
      };
      place(*_info, layout.info);
      _progress->resize(layout.progress.height, layout.progress.width);
      _progress->moveWindow(layout.progress.y, layout.progress.x);
      _progress->redraw();
      if (_logHeader && layout.logHeader) {
        place(*_logHeader, *layout.logHeader);
        place(*_log, *layout.log);
      }
    }
    // Must stay outside the block above: the draws it leads to take _screenLock again on this
    // thread, and the mutex is not recursive.
    subjectsChanged(getSubjects());
  } catch (const std::exception& e) {
    logger().trace(std::string("Redrawing after a window-size change failed: ") + e.what());
  }
}

void UserInterface::handlePendingResize() {
  // Reads and clears the flag in one step before redrawing. Several signals since the last call
  // cause one redraw, and a signal that arrives during it sets the flag again for the next call.
  if (resizePending.exchange(false)) resized();
}

}  // namespace zuvo::utils::package_manager
