// The fixture of the library's script tests: a sandbox in which the host's
// name resolves to a fully qualified one without the network, and scripts
// run by zuvo-python with `WORK` in their text standing for a scratch
// directory.
#pragma once

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "support/tmux_session.hpp"

namespace zuvo::utils {

// A script may check an error path with fails(): the call must raise
// `error` with a text that holds `text`; the error is returned.
inline constexpr const char* kFailsHelper = R"PY(
def fails(error, text, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error as e:
        assert text in str(e), (getattr(call, "__name__", call), str(e))
        return e
    raise AssertionError(getattr(call, "__name__", str(call)) + ": no error")
)PY";

// expect(call, kind, text): the call fails with `kind` whose text holds
// `text`; any other outcome fails the script, naming `text`.
inline constexpr const char* kExpectHelper = R"PY(
def expect(call, kind, text):
    try:
        call()
    except kind as e:
        assert text in str(e), (text, str(e))
        return
    except BaseException as e:
        raise AssertionError(f"{text}: {type(e).__name__}: {e}") from e
    raise AssertionError("no error: " + text)
)PY";

class LibraryScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    box_ = std::make_unique<test::Sandbox>();
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    const std::string host(name, ::strnlen(name, sizeof name));
    box_->writeSystemFile("/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 " + host + ".example.org " + host + "\n");
  }
  test::ProcessResult runScript(std::string text, const std::map<std::string, std::string>& env = {}) {
    const std::string work = dir_ / "work";
    std::filesystem::create_directories(work);
    for (std::size_t at = text.find("WORK"); at != std::string::npos; at = text.find("WORK", at))
      text.replace(at, 4, work);
    const std::string path = dir_ / "script.py";
    test::writeFile(path, text);
    return box_->run("zuvo-python", {path}, {}, env);
  }

  /// Starts the script at `path` by zuvo-python in the sandbox on the
  /// terminal `term` (100 × 30); the terminal then shows
  /// "script-ended-<exit code>". Gives tmux's result.
  test::ProcessResult startOnTerminal(test::TmuxSession& term, const std::string& path) {
    std::filesystem::create_directories(dir_ / "work");
    std::string line;
    for (const std::string& word : box_->command("zuvo-python", {path})) line += "'" + word + "' ";
    line += "2>/dev/null; echo script-ended-$?; exec /bin/sh";
    return term.start({"/bin/sh", "-c", line}, 100, 30,
                      {{"TERM", "screen"}, {"LC_ALL", "C.UTF-8"}, {"HOME", box_->home()}});
  }

  test::TempDir dir_;
  std::unique_ptr<test::Sandbox> box_;
};

}  // namespace zuvo::utils
