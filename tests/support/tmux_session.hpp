// Drives a program on a real terminal: one tmux server on a private socket
// with one session, keys sent as a user types them and the screen captured as
// text. The server is killed at destruction.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/require.hpp"
#include "support/run_process.hpp"

namespace zuvo::test {

class TmuxSession {
 public:
  /// Whether tmux can be run here.
  static bool available();

  TmuxSession();
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  /// Starts `command` in a detached session of `columns` × `rows` with the
  /// `env` entries set. Returns tmux's result.
  ProcessResult start(const std::vector<std::string>& command, int columns, int rows,
                      const std::map<std::string, std::string>& env = {});
  /// Types `text` literally.
  void type(const std::string& text);
  /// Sends named keys ("Enter", "Escape", "F12", "Tab", "C-c", ...).
  void keys(const std::vector<std::string>& names);
  /// The visible screen as text, one line per row (wrapped lines joined).
  std::string screen();
  /// The visible screen with its colours and attributes as SGR escape
  /// sequences: text on a red background follows "\x1b[41m".
  std::string coloredScreen();
  /// Waits (up to 20 s) until the screen shows `text`; returns the last screen.
  /// Adds a test failure when it never does.
  std::string waitFor(const std::string& text);
  /// The same on the coloured screen: `text` may hold SGR sequences.
  std::string waitForColored(const std::string& text);
  /// Waits (up to 20 s) until `shows` holds for the screen; false when it never does.
  bool waitUntil(const std::function<bool(const std::string&)>& shows);
  /// Waits (up to 10 s) until the screen no longer shows `text`; true when it went.
  bool waitUntilGone(const std::string& text);
  /// Whether the session still exists.
  bool running();
  /// Runs tmux with `args` on this server.
  ProcessResult tmux(std::vector<std::string> args);

 private:
  std::string waitFor(const std::string& text, bool colored);
  bool waitUntil(const std::function<bool(const std::string&)>& shows, bool colored);

  TempDir dir_;
  std::string socket_;
  bool started_ = false;
};

}  // namespace zuvo::test

/// The test drives a program on a terminal in tmux.
#define ZUVO_REQUIRE_TMUX() \
  ZUVO_REQUIRE(::zuvo::test::TmuxSession::available(), "tmux is not installed: run scripts/bootstrap")
