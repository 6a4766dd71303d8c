#include "zuvo_legacy/System/windows_command_line.hpp"

#include <functional>
#include <gtest/gtest.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/child_environment.hpp"

namespace w = zuvo::legacy::windows;

namespace {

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
  for (const char* name : {"x.bat", "C:\\d\\X.BAT", "y.Cmd", "x.bat.", "x.bat. .", "x.cmd  "})
    EXPECT_TRUE(w::isBatchProgram(name)) << name;
  for (const char* name : {"x.exe", "bat", "x.batch", "x.bat.exe", ".bat\\x", "cmd", ""})
    EXPECT_FALSE(w::isBatchProgram(name)) << name;
}

TEST(WindowsCommandLine, ProgramOfTheRuntimeGetsItsQuoting) {
  EXPECT_EQ(w::commandLineOf({"C:\\p q\\x.exe", "a&b", "c d", "%PATH%"}, "C:\\cmd.exe"),
            "\"C:\\p q\\x.exe\" a&b \"c d\" %PATH%");
}

TEST(WindowsCommandLine, BatchProgramThroughTheInterpreterWithItsQuoting) {
  EXPECT_EQ(w::commandLineOf({"C:\\p q\\x.bat", "plain", "C:\\dir\\", "a&b", "", "--opt=1", "x|y", "p^q", "!v!", "a,b"},
                             "C:\\windows\\system32\\cmd.exe"),
            "C:\\windows\\system32\\cmd.exe /d /e:ON /v:OFF /s /c \"\"C:\\p q\\x.bat\" plain C:\\dir\\ \"a&b\" \"\" "
            "\"--opt=1\" \"x|y\" \"p^q\" \"!v!\" \"a,b\"\"");
}

TEST(WindowsCommandLine, ItemsTheInterpreterCannotPassAreRefusedNamingThem) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"a b\"&echo.>x&\"c", "'a b\"&echo.>x&\"c' to 'run.cmd': a batch program cannot receive '\"'"},
      {"%PATH%", "'%PATH%' to 'run.cmd': a batch program cannot receive '%'"},
      {"line\nbreak", "'line\\nbreak' to 'run.cmd': a batch program cannot receive a line break"},
      {"cr\r", "'cr\\r' to 'run.cmd': a batch program cannot receive a line break"},
  };
  for (const auto& [item, shown] : table)
    EXPECT_EQ(refusal([&] { w::commandLineOf({"run.cmd", "first", item}, "cmd.exe"); }),
              "Cannot pass argument 2 " + shown);
  EXPECT_EQ(refusal([] { w::commandLineOf({"100%.bat"}, "cmd.exe"); }),
            "Cannot pass argument 0 '100%.bat' to '100%.bat': a batch program cannot receive '%'");
  // The same items reach a program of the runtime.
  EXPECT_EQ(refusal([] { w::commandLineOf({"run.exe", "%PATH%", "a\"b", "l\nb"}, "cmd.exe"); }), "not refused");
}

TEST(WindowsCommandLine, NulAndOverlongItemsAreRefused) {
  EXPECT_EQ(refusal([] { w::commandLineOf({"run.exe", "ok", std::string("a\0b", 3)}, "cmd.exe"); }),
            "Cannot pass argument 2 'a\\x00b' to 'run.exe': it holds a NUL character");
  const std::string fits(w::kMaxCommandLine - 8, 'x');  // "run.exe " + item
  EXPECT_EQ(refusal([&] { w::commandLineOf({"run.exe", fits}, "cmd.exe"); }), "not refused");
  const std::string text = refusal([&] { w::commandLineOf({"run.exe", "short", fits}, "cmd.exe"); });
  EXPECT_TRUE(text.starts_with("Cannot pass argument 2 'xxxx")) << text;
  EXPECT_TRUE(text.ends_with("'... to 'run.exe': the command line would be longer than 32766 characters")) << text;
  // Characters beyond the basic plane take two units of the line.
  std::string emoji;
  for (std::size_t i = 0; i < w::kMaxCommandLine / 2; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_NE(refusal([&] { w::commandLineOf({"run.exe", emoji}, "cmd.exe"); }), "not refused");
  // The interpreter's shorter limit for a batch program.
  EXPECT_NE(refusal([] { w::commandLineOf({"run.bat", std::string(w::kMaxInterpreterLine, 'x')}, "cmd.exe"); }),
            "not refused");
}

TEST(WindowsCommandLine, EnvironmentTheBlockCannotCarryIsRefused) {
  using Env = std::map<std::string, std::string>;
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
