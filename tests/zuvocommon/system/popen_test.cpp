// The program's process class: the session options on every system, the
// child's PATH and the session markers.
#include "zuvocommon/system/popen.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/run_process.hpp"
#include "support/scoped_system.hpp"
#include "zuvocommon/exceptions.hpp"

using zuvo::common::ChildEnvironment;
using zuvo::common::popenEnvironment;
using zuvo::common::SessionOptions;

namespace {

/// "ok", or the kind and message of the error of checkSessionOptions().
std::string checked(const SessionOptions& session) {
  // Folding kind and message into one text lets a single table hold accepted and refused options
  // alike. Catching the base class covers both kinds of error that the table expects.
  try {
    zuvo::common::checkSessionOptions(session);
    return "ok";
  } catch (const zuvo::Exception& e) {
    return std::string(e.kindName()) + ": " + e.message();
  }
}

}  // namespace

// The session id is looked at first: on linux and darwin it is refused as unsupported, even when
// other options come with it. The other options without an id are a ValueError on windows too.
// What counts is whether an option is set, not its value, so an id of 0 and a false flag are
// refused like 1 and true.
TEST(Popen, SessionOptionsAreCheckedOnEverySystem) {
  struct Case {
    std::string_view system;
    SessionOptions session;
    std::string outcome;
  } cases[] = {
      {"linux", {.session_id = 1}, "NotImplementedError: Parameter 'session_id' not supported on 'linux'"},
      {"linux", {.session_id = 0}, "NotImplementedError: Parameter 'session_id' not supported on 'linux'"},
      {"darwin", {.session_id = 2, .session_env = false},
       "NotImplementedError: Parameter 'session_id' not supported on 'darwin'"},
      {"linux", {.session_env = true}, "ValueError: Parameter 'session_env' requires 'session_id' to be set"},
      {"linux", {.session_env = false}, "ValueError: Parameter 'session_env' requires 'session_id' to be set"},
      {"windows", {.session_elevated = false},
       "ValueError: Parameter 'session_elevated' requires 'session_id' to be set"},
      {"darwin", {.session_desktop = "winlogon"},
       "ValueError: Parameter 'session_desktop' requires 'session_id' to be set"},
      {"windows", {.session_id = 1, .session_env = false, .session_elevated = true, .session_desktop = "default"},
       "ok"},
      {"linux", {}, "ok"},
      {"windows", {}, "ok"},
  };
  for (const auto& c : cases) {
    zuvo::test::ScopedSystem system(c.system);
    EXPECT_EQ(checked(c.session), c.outcome) << c.system;
  }
}

TEST(Popen, WrongSessionOptionsFailBeforeAnythingStarts) {
  zuvo::test::TempDir dir;
  const std::string marker = dir / "started";
  const zuvo::common::subprocess::Argv argv = {"/bin/sh", "-c", "touch " + marker};
  // The first is wrong because the system does not support it, the second because the id is
  // missing.
  for (const SessionOptions& session : {SessionOptions{.session_id = 1}, SessionOptions{.session_elevated = true}}) {
    EXPECT_THROW(zuvo::common::Popen(argv, {}, session), zuvo::Exception);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  // The same command without session options does create the marker, which gives its absence above
  // a meaning. The wait comes first, as the child may not have run touch yet when the constructor
  // returns.
  auto child = zuvo::common::Popen(argv);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(Popen, ChildGetsTheCleanedEnvironment) {
  zuvo::common::subprocess::StartOptions options;
  // Each entry stands for one rule: a repeated directory, a variable to clean, a reserved marker
  // and a plain value with a space that must pass unchanged.
  options.env = ChildEnvironment{{"PATH", "/usr/bin:/bin:/usr/bin"},
                                 {"OPENSSL_MODULES", "/m"},
                                 {"_zuvo_popen_session_id", "4"},
                                 {"KEEP", "a b"}};
  options.out = zuvo::common::subprocess::Stdio::pipe;
  auto child = zuvo::common::Popen({"/usr/bin/env"}, options);
  std::string out;
  char buffer[4096];
  // The output is read to its end before the wait. In the other order a child that fills the pipe
  // would block on its write while the parent waits for its exit.
  for (ssize_t n; (n = ::read(child.stdoutFd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  EXPECT_EQ(child.wait(), 0);
  // The line break is part of the search, so a leftover third entry after /bin would not match.
  EXPECT_NE(out.find("PATH=/usr/bin:/bin\n"), std::string::npos) << out;
  EXPECT_NE(out.find("KEEP=a b\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("OPENSSL_MODULES"), std::string::npos) << out;
  // Searching for the common prefix covers the session markers together, not just the id given
  // above.
  EXPECT_EQ(out.find("_zuvo_popen_"), std::string::npos) << out;
}

TEST(Popen, PathLosesEmptyRepeatedAndExtensionLibraryEntries) {
  // The first occurrence of an entry keeps its place and later ones go. An entry is taken for the
  // extension's library directory only when zuvo and win32_system32 both occur in it as in the
  // first row. The separator follows the system: on windows it is the semicolon, so C:\a:b stays
  // one entry despite its colons.
  struct Case {
    std::string_view system;
    std::string path, expected;
  } cases[] = {
      {"linux", "/usr/bin::/opt/zuvo/win32_system32:/bin:/usr/bin", "/usr/bin:/bin"},
      // the directory's name alone, or "zuvo" alone, is not enough
      {"linux", "/opt/win32_system32:/opt/zuvo/bin", "/opt/win32_system32:/opt/zuvo/bin"},
      {"windows", "C:\\Windows;;C:\\Program Files\\zuvo\\win32_system32;C:\\Windows;C:\\a:b",
       "C:\\Windows;C:\\a:b"},
      {"linux", "", ""},
  };
  for (const auto& c : cases) {
    // Must stand before the call, since the separator is chosen by the system set at that time.
    zuvo::test::ScopedSystem system(c.system);
    auto env = popenEnvironment(ChildEnvironment{{"PATH", c.path}});
    EXPECT_EQ(env["PATH"], c.expected) << c.path;
  }
}

TEST(Popen, WindowsSessionMarkersWithoutTheSessionEnvironment) {
  zuvo::test::ScopedSystem windows("windows");
  // The planted marker shows that inherited markers are removed before new ones are set. In the
  // first row no desktop is given, so a surviving marker would show up as an extra entry.
  const ChildEnvironment given{{"A", "1"}, {"_zuvo_popen_session_desktop", "planted"}};
  // With an id, the elevated marker is always written, as 0 when the option is not set, while the
  // desktop marker appears only when a desktop is given.
  struct Case {
    SessionOptions session;
    ChildEnvironment expected;
  } cases[] = {
      {{.session_id = 3, .session_env = false},
       {{"A", "1"}, {"_zuvo_popen_session_id", "3"}, {"_zuvo_popen_session_elevated", "0"}}},
      {{.session_id = 3, .session_env = false, .session_elevated = true, .session_desktop = "winlogon"},
       {{"A", "1"},
        {"_zuvo_popen_session_id", "3"},
        {"_zuvo_popen_session_elevated", "1"},
        {"_zuvo_popen_session_desktop", "winlogon"}}},
      // no session: the planted marker is dropped and none is added
      {{}, {{"A", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(popenEnvironment(given, c.session), c.expected);
}

TEST(Popen, WindowsNamesCompareWithoutLetterCaseInEveryStep) {
  // The same three names go through both systems. On windows Path is cleaned as PATH and keeps its
  // own spelling, and the other two are dropped; on linux none of them equals a known name, so the
  // repeated /a stays as well.
  struct Case {
    std::string_view system;
    ChildEnvironment given;
    ChildEnvironment expected;
  } cases[] = {
      // the PATH step finds "Path"; reserved and cleaned names go in any letter case
      {"windows",
       {{"Path", "C:\\a;C:\\b;C:\\a"}, {"_ZUVO_POPEN_SESSION_ID", "4"}, {"OpenSSL_Modules", "x"}, {"B", "1"}},
       {{"Path", "C:\\a;C:\\b"}, {"B", "1"}}},
      // elsewhere names are exact
      {"linux",
       {{"Path", "/a:/a"}, {"_ZUVO_POPEN_SESSION_ID", "4"}, {"OpenSSL_Modules", "x"}},
       {{"Path", "/a:/a"}, {"_ZUVO_POPEN_SESSION_ID", "4"}, {"OpenSSL_Modules", "x"}}},
  };
  for (const auto& c : cases) {
    zuvo::test::ScopedSystem system(c.system);
    EXPECT_EQ(popenEnvironment(c.given), c.expected) << c.system;
  }
}

// Starts with three variables and follows the count: two replacements keep it at three, the
// erasure makes it two, and a final addition under linux rules makes it three again.
TEST(Popen, WindowsVariableLaidOverAnotherLetterCaseReplacesIt) {
  zuvo::test::ScopedSystem windows("windows");
  ChildEnvironment env{{"windir", "C:\\Windows"}, {"PATH", "C:\\x"}, {"other", "1"}};
  // The map's own keys are exact, so the old spelling has to go for the new one to replace it;
  // otherwise windir and WINDIR would both reach the child.
  zuvo::common::setVariable(env, "WINDIR", "C:\\mine");
  zuvo::common::setVariable(env, "Path", "C:\\y");
  EXPECT_EQ(env, (ChildEnvironment{{"Path", "C:\\y"}, {"WINDIR", "C:\\mine"}, {"other", "1"}}));
  zuvo::common::eraseVariable(env, "OTHER");
  // The lookup ignores letter case too and finds the entry now spelled WINDIR.
  EXPECT_EQ(zuvo::common::findVariable(env, "windir")->second, "C:\\mine");
  EXPECT_EQ(env.size(), 2u);

  // Nested inside the windows scope and destroyed before it, so the settings are undone in reverse
  // order.
  zuvo::test::ScopedSystem linux("linux");
  zuvo::common::setVariable(env, "windir", "C:\\again");
  // Names are exact now, so windir is added beside WINDIR instead of replacing it.
  EXPECT_EQ(env.size(), 3u);
  EXPECT_EQ(zuvo::common::findVariable(env, "OTHER"), env.end());
}
