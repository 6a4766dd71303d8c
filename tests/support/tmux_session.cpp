/*
 * Drives one detached tmux session by running the tmux client once per action, each time on the
 * same private socket, so other tmux servers are left alone. start() has to succeed before keys or
 * captures have a session to reach. Waiting is polling: the public wait methods pick the plain or
 * the coloured capture and end in one shared loop.
 */
#include "support/tmux_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zuvo::test {

namespace {
constexpr const char* kSession = "test";
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
}  // namespace

bool TmuxSession::available() { return runProcess({"tmux", "-V"}).exitCode == 0; }

TmuxSession::TmuxSession() : socket_(dir_ / "tmux.sock") {}

TmuxSession::~TmuxSession() {
  if (started_) tmux({"kill-server"});
}

ProcessResult TmuxSession::tmux(std::vector<std::string> args) {
  // The socket option has to stand before the subcommand: {"has-session", "-t", "test"} runs as
  // tmux -S <socket> has-session -t test.
  args.insert(args.begin(), {"tmux", "-S", socket_});
  return runProcess(args);
}

ProcessResult TmuxSession::start(const std::vector<std::string>& command, int columns, int rows,
                                 const std::map<std::string, std::string>& env) {
  std::vector<std::string> args = {"new-session", "-d", "-s", kSession, "-x", std::to_string(columns),
                                   "-y", std::to_string(rows)};
  for (const auto& [name, value] : env) {
    args.push_back("-e");
    args.push_back(name + "=" + value);
  }
  args.insert(args.end(), command.begin(), command.end());
  ProcessResult result = tmux(args);
  // Stays true after one success, so a later failed start does not keep the destructor from
  // killing the server.
  started_ = started_ || result.exitCode == 0;
  return result;
}

// With -l the text "Enter" is typed as five letters; keys() would press the key.
void TmuxSession::type(const std::string& text) { tmux({"send-keys", "-t", kSession, "-l", text}); }

void TmuxSession::keys(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"send-keys", "-t", kSession};
  args.insert(args.end(), names.begin(), names.end());
  tmux(args);
}

std::string TmuxSession::screen() { return tmux({"capture-pane", "-p", "-J", "-t", kSession}).out; }

std::string TmuxSession::coloredScreen() { return tmux({"capture-pane", "-e", "-p", "-J", "-t", kSession}).out; }

std::string TmuxSession::waitFor(const std::string& text) { return waitFor(text, false); }

std::string TmuxSession::waitForColored(const std::string& text) { return waitFor(text, true); }

std::string TmuxSession::waitFor(const std::string& text, bool colored) {
  std::string shown;
  if (waitUntil(
          [&](const std::string& screen) {
            // Kept outside the lambda, so the last capture serves both the result and the failure
            // message.
            shown = screen;
            return screen.find(text) != std::string::npos;
          },
          colored))
    return shown;
  ADD_FAILURE() << "screen never showed '" << text << "':\n" << shown;
  return shown;
}

bool TmuxSession::waitUntil(const std::function<bool(const std::string&)>& shows) { return waitUntil(shows, false); }

bool TmuxSession::waitUntil(const std::function<bool(const std::string&)>& shows, bool colored) {
  // 200 tries with 100 ms between them give the 20 s; the captures' own time comes on top.
  for (int i = 0; i < 200; ++i) {
    if (shows(colored ? coloredScreen() : screen())) return true;
    pause();
  }
  return false;
}

bool TmuxSession::waitUntilGone(const std::string& text) {
  for (int i = 0; i < 100; ++i) {
    if (screen().find(text) == std::string::npos) return true;
    pause();
  }
  return false;
}

bool TmuxSession::running() { return tmux({"has-session", "-t", kSession}).exitCode == 0; }

}  // namespace zuvo::test
