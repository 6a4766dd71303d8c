// The package manager's full-screen progress view: a status line at the top
// (info on the left, transfers on the right), one line per depot below it and,
// when the console log level asks for it, a log area at the bottom. It
// observes the subjects it is given and redraws the affected part whenever
// one changes. It never reads keys.
//
// Threads: subjects call the screen on the thread that changed them. One
// screen lock serialises drawing; it is tried, never waited for, so a change
// that arrives while another is drawn is not drawn now and shows with the
// next change. The subject list has its own lock (SubjectsObserver), each
// text window its own. A window-size change only sets a flag in the signal
// handler; the owning thread calls `handlePendingResize` (or `resized`).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "zuvo_legacy/Util/message.hpp"
#include "zuvocommon/types/value.hpp"
#include "zuvoutils/package_manager/progress_rows.hpp"
#include "zuvoutils/package_manager/screen.hpp"
#include "zuvoutils/package_manager/text_window.hpp"

namespace zuvo::utils::package_manager {

class UserInterface : public legacy::SubjectsObserver {
 public:
  /// Sets the screen up on `terminal` (the curses terminal by default).
  /// `config` supplies "consoleLogLevel". Throws std::runtime_error
  /// "Setting locale failed: ..." when the locale cannot be set.
  UserInterface(Map config, std::vector<legacy::Subject*> subjects,
                std::shared_ptr<Terminal> terminal = cursesTerminal());
  ~UserInterface() override;
  UserInterface(const UserInterface&) = delete;
  UserInterface& operator=(const UserInterface&) = delete;

  /// Sets the screen up (again) with the current subject list.
  void initScreen();
  /// Detaches from every subject and leaves the screen.
  void exit();
  /// Leaves the screen; nothing when it is already left.
  void exitScreen();

  void messageChanged(legacy::Subject& subject, const std::string& message) override;
  void progressChanged(legacy::Subject& subject, std::int64_t state, double percent, double timeSpend,
                       std::int64_t timeLeft, std::int64_t speed) override;
  void endChanged(legacy::Subject&, std::int64_t) override {}
  void selectedIndexesChanged(legacy::Subject&, const std::vector<std::int64_t>&) override {}
  void choicesChanged(legacy::Subject&, const std::vector<std::string>&) override {}
  void subjectsChanged(const std::vector<legacy::Subject*>& subjects) override;

  /// Puts the windows back in place and shows every subject again.
  void resized();
  /// Calls `resized` when a window-size change arrived since the last call.
  void handlePendingResize();
  /// Redraws the progress window.
  void showProgress();

  int logHeight() const { return _logHeight; }

 private:
  void showInfoLine();

  Map _config;
  std::shared_ptr<Terminal> _terminal;
  std::mutex _screenLock;
  bool _screenUp = false;
  int _logHeight = 0;
  ColorTable _colors;
  std::unique_ptr<CursesTextWindow> _info;
  std::unique_ptr<ScreenWindow> _progress;
  std::unique_ptr<CursesTextWindow> _logHeader;
  std::unique_ptr<CursesTextWindow> _log;
};

}  // namespace zuvo::utils::package_manager
