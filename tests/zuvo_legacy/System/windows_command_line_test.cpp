/*
 * Checks how argument lists and environments are made ready for a Windows child process. An
 * argument list becomes one command line, quoted either for the C runtime or for the command
 * interpreter when the program is a batch file, and what cannot be carried unchanged is refused
 * with a ValueError naming the item. The environment tests cover names that differ only in letter
 * case, text that is not Unicode, and the hidden drive entries. Most calls go through refusal,
 * which turns the outcome into text; the name comparisons need the in-memory platform that the
 * WindowsNames fixture installs.
 */
#include "zuvo_legacy/System/windows_command_line.hpp"

#include <functional>
#include <gtest/gtest.h>

#include "support/scoped_system.hpp"
#include "support/windows/name_case_table.hpp"
#include "support/windows_fake_platform.hpp"
#include "zuvo_legacy/System/windows_child_processes.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/windows_text.hpp"

namespace w = zuvo::legacy::windows;
using Env = std::map<std::string, std::string>;

namespace {

// Gives the message of a ValueError, or a fixed text when the call returns. Another kind of
// exception is not caught here and fails the test.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const zuvo::ValueError& e) {
    return e.message();
  }
  return "not refused";
}

}  // namespace

TEST(WindowsCommandLine, RuntimeQuoting) {
  // Quotes are added for a blank, a tab, a quote or an empty item, which would otherwise vanish
  // from the line. Backslashes are doubled only where a quote follows: a\b stays as it is, while
  // the last backslash of "a b\" is doubled so that it does not escape the closing quote.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"plain", "plain"},        {"", "\"\""},
      {"a b", "\"a b\""},        {"a\"b", "\"a\\\"b\""},
      {"a\\b", "a\\b"},          {"a b\\", "\"a b\\\\\""},
      {"a\\\"b c", "\"a\\\\\\\"b c\""}, {"tab\there", "\"tab\there\""},
      {"a&b", "a&b"},
  };
  for (const auto& [item, quoted] : table) EXPECT_EQ(w::quoteArgument(item), quoted) << item;
}

TEST(WindowsCommandLine, BatchProgramsByTheirEnding) {
  // Letter case does not matter, and dots and blanks at the end are ignored, so "x.bat. ." still
  // counts as a batch program.
  for (const char* name : {"x.bat", "C:\\d\\X.BAT", "y.Cmd", "x.bat.", "x.bat. .", "x.cmd  "})
    EXPECT_TRUE(w::isBatchProgram(name)) << name;
  // Only the last ending of the last path part counts: x.bat.exe is no batch program, nor is x in
  // a directory named .bat.
  for (const char* name : {"x.exe", "bat", "x.batch", "x.bat.exe", ".bat\\x", "cmd", ""})
    EXPECT_FALSE(w::isBatchProgram(name)) << name;
}

TEST(WindowsCommandLine, ProgramOfTheRuntimeGetsItsQuoting) {
  // No interpreter reads this line, so & and % need no care; only the blanks call for quotes.
  EXPECT_EQ(w::commandLineOf({"C:\\p q\\x.exe", "a&b", "c d", "%PATH%"}, "C:\\cmd.exe"),
            "\"C:\\p q\\x.exe\" a&b \"c d\" %PATH%");
}

TEST(WindowsCommandLine, BatchProgramThroughTheInterpreterWithItsQuoting) {
  // With /s the interpreter strips the first and the last quote after /c, so the whole command
  // carries an extra pair around the quotes of its items. Items holding characters special to the
  // interpreter, such as & | ^ = and the comma, are quoted even without a blank, and /v:OFF keeps
  // !v! from being expanded.
  EXPECT_EQ(w::commandLineOf({"C:\\p q\\x.bat", "plain", "C:\\dir\\", "a&b", "", "--opt=1", "x|y", "p^q", "!v!", "a,b"},
                             "C:\\windows\\system32\\cmd.exe"),
            "C:\\windows\\system32\\cmd.exe /d /e:ON /v:OFF /s /c \"\"C:\\p q\\x.bat\" plain C:\\dir\\ \"a&b\" \"\" "
            "\"--opt=1\" \"x|y\" \"p^q\" \"!v!\" \"a,b\"\"");
}

TEST(WindowsCommandLine, ItemsTheInterpreterCannotPassAreRefusedNamingThem) {
  // Arguments are counted with the program as 0, so the item after "first" is argument 2. Line
  // breaks appear escaped in the message, which keeps it on one line.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"a b\"&echo.>x&\"c", "'a b\"&echo.>x&\"c' to 'run.cmd': a batch program cannot receive '\"'"},
      {"%PATH%", "'%PATH%' to 'run.cmd': a batch program cannot receive '%'"},
      {"line\nbreak", "'line\\nbreak' to 'run.cmd': a batch program cannot receive a line break"},
      {"cr\r", "'cr\\r' to 'run.cmd': a batch program cannot receive a line break"},
  };
  for (const auto& [item, shown] : table)
    EXPECT_EQ(refusal([&] { w::commandLineOf({"run.cmd", "first", item}, "cmd.exe"); }),
              "Cannot pass argument 2 " + shown);
  // The program's own name is held to the same rule and is reported as argument 0.
  EXPECT_EQ(refusal([] { w::commandLineOf({"100%.bat"}, "cmd.exe"); }),
            "Cannot pass argument 0 '100%.bat' to '100%.bat': a batch program cannot receive '%'");
  // The same items reach a program of the runtime.
  EXPECT_EQ(refusal([] { w::commandLineOf({"run.exe", "%PATH%", "a\"b", "l\nb"}, "cmd.exe"); }), "not refused");
}

TEST(WindowsCommandLine, NulAndOverlongItemsAreRefused) {
  // The explicit length 3 keeps the part after the NUL, where a plain literal would end at "a".
  EXPECT_EQ(refusal([] { w::commandLineOf({"run.exe", "ok", std::string("a\0b", 3)}, "cmd.exe"); }),
            "Cannot pass argument 2 'a\\x00b' to 'run.exe': it holds a NUL character");
  // The eight characters of "run.exe " bring this line to exactly the limit, which is still
  // allowed.
  const std::string fits(w::kMaxCommandLine - 8, 'x');  // "run.exe " + item
  EXPECT_EQ(refusal([&] { w::commandLineOf({"run.exe", fits}, "cmd.exe"); }), "not refused");
  // "short" and its blank add six characters, so the same item now crosses the limit and is the
  // one named, with its text cut.
  const std::string text = refusal([&] { w::commandLineOf({"run.exe", "short", fits}, "cmd.exe"); });
  EXPECT_TRUE(text.starts_with("Cannot pass argument 2 'xxxx")) << text;
  EXPECT_TRUE(text.ends_with("'... to 'run.exe': the command line would be longer than 32766 characters")) << text;
  // Characters beyond the basic plane take two units of the line.
  std::string emoji;
  // Half the limit in characters is the whole limit in UTF-16 units, and the program name then
  // takes the line over it. Counting code points would let it pass.
  for (std::size_t i = 0; i < w::kMaxCommandLine / 2; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_NE(refusal([&] { w::commandLineOf({"run.exe", emoji}, "cmd.exe"); }), "not refused");
  // The interpreter's shorter limit for a batch program.
  EXPECT_NE(refusal([] { w::commandLineOf({"run.bat", std::string(w::kMaxInterpreterLine, 'x')}, "cmd.exe"); }),
            "not refused");
}

TEST(WindowsCommandLine, EnvironmentTheBlockCannotCarryIsRefused) {
  using Env = std::map<std::string, std::string>;
  // A leading '=' is part of the name of a drive entry and passes, while the table below has one
  // further inside a name refused.
  EXPECT_EQ(refusal([] { zuvo::common::checkWindowsEnvironment(Env{{"=C:", "C:\\"}, {"Path", "a"}, {"windir", "b"}}); }), "not refused");
  const std::vector<std::pair<Env, std::string>> table = {
      {{{"A", std::string("x\0y", 3)}}, "Cannot pass environment variable 'A': it holds a NUL character"},
      {{{std::string("A\0B", 3), "x"}}, "Cannot pass environment variable 'A\\x00B': it holds a NUL character"},
      {{{"A=B", "x"}}, "Cannot pass environment variable 'A=B': its name holds '='"},
      {{{"", "x"}}, "Cannot pass an environment variable without a name"},
      {{{"PATH", "a"}, {"Path", "b"}}, "Cannot pass environment variables 'PATH' and 'Path': Windows sees one variable"},
  };
  for (const auto& [env, message] : table) EXPECT_EQ(refusal([&] { zuvo::common::checkWindowsEnvironment(env); }), message);
}

// Over the in-memory Windows platform, names are compared as the platform
// compares them (ICU's simple case folding here, the system's comparison on
// Windows, held to the same table under wine).
class WindowsNames : public ::testing::Test {
 protected:
  // The member windows is initialised before this body runs, so the running system is already
  // Windows when the services are installed.
  WindowsNames() {
    w::setPlatformForTests(std::make_shared<zuvo::test::FakeWindowsPlatform>());
    zuvo::legacy::Windows::installCommonServices();
  }
  ~WindowsNames() override { w::setPlatformForTests(nullptr); }
  zuvo::test::ScopedSystem windows{"windows"};
};

TEST_F(WindowsNames, OneVariableInAnyLetterCaseOverUnicode) {
  for (const auto& one : zuvo::test::windows::kNameCases) {
    // The common library's comparison and the platform's own must agree on each pair, or a name
    // could pass one check and clash in the other.
    EXPECT_EQ(zuvo::common::sameVariableName(one.a, one.b), one.oneVariable) << one.a << " " << one.b;
    EXPECT_EQ(w::platform().compareNames(one.a, one.b) == 0, one.oneVariable) << one.a << " " << one.b;
    // Both given: refused naming them; else both pass.
    const std::string expected =
        one.oneVariable ? "Cannot pass environment variables '" + std::string(std::min<std::string>(one.a, one.b)) +
                              "' and '" + std::max<std::string>(one.a, one.b) + "': Windows sees one variable"
                        : "not refused";
    // The map hands over its names in byte order, hence the smaller one first in the expected
    // text. Z is a bystander that must not disturb the result.
    EXPECT_EQ(refusal([&] { zuvo::common::checkWindowsEnvironment(Env{{one.a, "1"}, {one.b, "2"}, {"Z", "3"}}); }),
              expected);
  }
}

TEST_F(WindowsNames, CallersVariableReplacesTheProgramsInAnotherLetterCase) {
  // Setting a variable drops an entry that differs only in letter case and keeps the caller's
  // spelling, so the map never ends up with both.
  struct {
    Env program;
    std::string name;
    Env expected;
  } cases[] = {
      {{{"T8_\xC3\x84PFEL", "prog"}, {"B", "1"}}, "T8_\xC3\xA4PFEL", {{"T8_\xC3\xA4PFEL", "zzz"}, {"B", "1"}}},
      {{{"\xCF\x83\xCF\x89", "prog"}}, "\xCE\xA3\xCE\xA9", {{"\xCE\xA3\xCE\xA9", "zzz"}}},
      // the dotted capital I is another variable than I
      {{{"\xC4\xB0X", "prog"}}, "IX", {{"\xC4\xB0X", "prog"}, {"IX", "zzz"}}},
  };
  for (auto& c : cases) {
    zuvo::common::setVariable(c.program, c.name, "zzz");
    EXPECT_EQ(c.program, c.expected) << c.name;
  }
}

TEST(WindowsText, ItemsAndVariablesThatAreNotUnicodeAreRefusedNamingThem) {
  // Bytes that are not UTF-8 (a stray continuation, a truncated, overlong
  // or too large sequence, a surrogate pair in two three-byte forms).
  for (const std::string bad : {"a\xFFz", "\xC3", "\xC0\xAF", "\xF4\x90\x80\x80", "\xED\xA0\xBD\xED\xB8\x80"}) {
    EXPECT_FALSE(zuvo::common::windows::isWindowsText(bad)) << bad;
    // The item is shown through quoteText, so the message stays readable although the bytes are
    // not text.
    EXPECT_EQ(refusal([&] { w::commandLineOf({"run.exe", "ok", bad}, "cmd.exe"); }),
              "Cannot pass argument 2 " + zuvo::quoteText(bad) + " to 'run.exe': it is not valid Unicode");
    // The check also covers the interpreter's line; here the item directly follows the program and
    // is argument 1.
    EXPECT_EQ(refusal([&] { w::commandLineOf({"run.bat", bad}, "cmd.exe"); }),
              "Cannot pass argument 1 " + zuvo::quoteText(bad) + " to 'run.bat': it is not valid Unicode");
    EXPECT_EQ(refusal([&] { zuvo::common::checkWindowsEnvironment(Env{{"A", "x"}, {"B", bad}}); }),
              "Cannot pass environment variable 'B': its value is not valid Unicode");
    EXPECT_EQ(refusal([&] { zuvo::common::checkWindowsEnvironment(Env{{"A" + bad, "x"}}); }),
              "Cannot pass environment variable " + zuvo::quoteText("A" + bad) + ": its name is not valid Unicode");
  }
  // A lone surrogate, as the program may hold one from its own block,
  // passes; so does every character of UTF-8.
  for (const std::string good : {"\xED\xA0\x80", "a\xED\xBF\xBFz", "J\xC3\xBCrgen \xE6\x97\xA5 \xF0\x9F\x98\x80", ""}) {
    // A single surrogate in its three-byte form is accepted, unlike the pair in two such forms
    // above, because a pair has its own four-byte form and two spellings of one character could
    // not both come back unchanged.
    EXPECT_TRUE(zuvo::common::windows::isWindowsText(good)) << good;
    EXPECT_EQ(refusal([&] { w::commandLineOf({"run.exe", good}, "cmd.exe"); }), "not refused");
    EXPECT_EQ(refusal([&] { zuvo::common::checkWindowsEnvironment(Env{{"A", good}}); }), "not refused");
  }
}

TEST(WindowsText, UnitsOfTheSystemGoBackUnchanged) {
  // Besides plain text this holds surrogates that form no pair: one alone, a high one in front of
  // a real pair, and two in the wrong order. Each has to survive the way to text and back.
  const std::vector<std::u16string> table = {
      u"plain", u"J\u00fcrgen \u65e5", u"\U0001F600", {u'a', 0xD800, u'b'}, {0xDC00}, {0xDBFF, 0xDBFF, 0xDFFF},
      {0xDFFF, 0xD800}, {},
  };
  for (const auto& units : table) {
    const std::string text = zuvo::common::windows::textOfUtf16(units);
    EXPECT_TRUE(zuvo::common::windows::isWindowsText(text));
    EXPECT_EQ(zuvo::common::windows::utf16Of(text), units);
  }
  // 0xD800 splits into the bits 1101, 100000 and 000000, which gives the bytes ED A0 80.
  EXPECT_EQ(zuvo::common::windows::textOfUtf16(std::u16string{u'a', 0xD800}), "a\xED\xA0\x80");
  EXPECT_EQ(zuvo::common::windows::textOfUtf16(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(WindowsCommandLine, DriveDirectoriesOfTheProgramReachTheChild) {
  // Only the entries named after a drive are passed on; =ExitCode and PATH are not, although
  // =ExitCode starts with '=' as well.
  const Env program = {{"=C:", "C:\\work"}, {"=D:", "D:\\data"}, {"=ExitCode", "00000000"}, {"PATH", "x"}};
  struct {
    Env given;
    Env expected;
  } cases[] = {
      {{{"A", "1"}}, {{"=C:", "C:\\work"}, {"=D:", "D:\\data"}, {"A", "1"}}},
      // the caller's own drive entry stays, in either letter case
      {{{"=d:", "D:\\mine"}}, {{"=C:", "C:\\work"}, {"=d:", "D:\\mine"}}},
      {{}, {{"=C:", "C:\\work"}, {"=D:", "D:\\data"}}},
  };
  for (auto& c : cases) {
    // The caller's map is completed in place, and an empty one gets the drive entries too.
    w::addDriveDirectories(c.given, program);
    EXPECT_EQ(c.given, c.expected);
  }
}
