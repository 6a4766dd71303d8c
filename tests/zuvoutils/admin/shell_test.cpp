/*
 * Drives the interactive shell without a terminal: tests set a command line and execute it, or
 * feed single keys, then look at the output lines, the history, the completed line or a built
 * frame. Service calls end in a fake that records them and hands back a preset result, so both the
 * converted parameters and the rendering of results can be checked. Each test gets its own
 * temporary HOME, because the history file lives below it. Shells made within one test share that
 * directory, the fake and the admin state, which lets a second shell read what the first one
 * stored.
 */
#include "zuvoutils/admin/shell.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <tuple>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvoutils/admin/admin_main.hpp"
#include "zuvoutils/admin/admin_service.hpp"
#include "zuvoutils/admin/command_line.hpp"
#include "zuvoutils/admin/commands.hpp"

namespace zuvo::utils {
namespace {

using Words = std::vector<std::string>;

// Each call is recorded as name, positional arguments and keyword arguments, and answered with the
// current result. The result stays in force until a test replaces it, and it is null if a test
// never sets it.
class FakeAdminService : public AdminService {
 public:
  List interface;
  Value result;
  std::vector<std::tuple<std::string, List, Map>> calls;

  const List& interfaceDescription() const override { return interface; }
  Value callMethod(const std::string& name, const List& args, const Map& kwargs) override {
    calls.emplace_back(name, args, kwargs);
    return result;
  }
  Value jsonrpc(const std::string& name, const List& params) override {
    // The empty map gives raw calls the same tuple shape as method calls, so tests read both in
    // the same way.
    calls.emplace_back(name, params, Map{});
    return result;
  }
};

// Builds one method description in the form the service reports. The params carry the display
// names with their "*" and "**" marks, args holds the bare names including "self", and keywords
// names the parameter that collects keyword arguments, or is null if there is none.
Value entry(const std::string& name, Words params, Words args, Value varargs = {}, Value keywords = {},
            bool deprecated = false) {
  List p, a;
  for (auto& s : params) p.emplace_back(s);
  for (auto& s : args) a.emplace_back(s);
  return Value::map({{"name", name},
                     {"params", Value(p)},
                     {"args", Value(a)},
                     {"varargs", varargs},
                     {"keywords", keywords},
                     {"defaults", Value()},
                     {"deprecated", deprecated}});
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    // The value is copied before setenv runs, since changing the environment may invalidate the
    // pointer that getenv returned.
    oldHome_ = old ? old : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    // The set is chosen for the tests: host_getObjects has a keyword parameter, host_getIdents a
    // single plain one, and user_setCredentials a password that must be redacted. The order
    // matters too, because "method list" and completion show the methods in it.
    service_.interface = List{entry("backend_info", {}, {"self"}),
                              entry("host_getObjects", {"*attributes", "**filter"}, {"self", "attributes"}, {},
                                    "filter"),
                              entry("host_getIdents", {"id"}, {"self", "id"}),
                              entry("user_setCredentials", {"username", "password"}, {"self", "username", "password"}),
                              entry("old_method", {}, {"self"}, {}, {}, true)};
  }
  void TearDown() override { ::setenv("HOME", oldHome_.c_str(), 1); }

  // The shell gets plain pointers to fixture members, which outlive it because it is a local of
  // the test body. It has to be made after SetUp has changed HOME, or it would use the real user's
  // history.
  std::unique_ptr<Shell> makeShell(std::string format = "JSON") {
    return std::make_unique<Shell>("zuvo-admin>", format, true, "", &service_, &state_);
  }
  static Words texts(const Shell& shell) {
    Words out;
    for (const auto& l : shell.getLines()) out.push_back(l.text);
    return out;
  }
  // Executes directly instead of sending Enter, so an error thrown by the command reaches the
  // test.
  static void run(Shell& shell, const std::string& line) {
    shell.setCmdline(line, false);
    shell.execute();
  }
  // Sends one key per byte, so the text must be ASCII; a multi-byte character would be torn into
  // several keys.
  static void type(Shell& shell, const std::string& text) {
    for (char c : text) shell.handleKey({Key::character, std::string(1, c)});
  }

  test::TempDir home_;
  std::string oldHome_;
  FakeAdminService service_;
  AdminState state_;
};

TEST_F(ShellTest, AppendLineTakesLeadingColourAndCutsToTheScreenWidth) {
  auto shell = makeShell();
  // The leading green becomes the colour of the line, while the red further in is only removed
  // from the text.
  shell->appendLine(std::string(COLOR_GREEN) + "ok" + std::string(COLOR_RED) + "!");
  EXPECT_EQ(shell->getLines().back().text, "ok!");
  EXPECT_EQ(shell->getLines().back().color, COLOR_GREEN);
  shell->appendLine("plain");
  EXPECT_EQ(shell->getLines().back().color, "");

  shell->setScreenSize(24, 80);
  // At 80 columns, 200 characters wrap into lines of 80, 80 and 40, which follow the two lines
  // already there: five in all.
  shell->appendLine(std::string(200, 'x'));
  auto lines = texts(*shell);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2].size(), 80u);
  EXPECT_EQ(lines[3].size(), 80u);
  EXPECT_EQ(lines[4].size(), 40u);
}

TEST_F(ShellTest, WelcomeShowsTheLogoInMagentaThenTheNormalColour) {
  auto shell = makeShell();
  appendWelcome(*shell);
  const auto& lines = shell->getLines();
  // 27 magenta lines and four lines of welcome text make 31.
  ASSERT_EQ(lines.size(), 31u);
  for (std::size_t i = 0; i < 27; ++i) {
    EXPECT_EQ(lines[i].color, COLOR_MAGENTA) << i;
    // The width is counted in code points, because a byte count would overstate it for non-ASCII
    // characters.
    EXPECT_LE(toCodePoints(lines[i].text).size(), 54u) << i;
  }
  EXPECT_EQ(lines[24].text, "");
  EXPECT_EQ(lines[25].text, "      zuvo-admin 4.3.26.3");
  EXPECT_EQ(lines[26].text, "");
  const Words welcome{"Welcome to the interactive mode of zuvo-admin.", "You can use syntax completion via [TAB].",
                      "To exit zuvo-admin please type 'exit'.", ""};
  for (std::size_t i = 0; i < welcome.size(); ++i) {
    EXPECT_EQ(lines[27 + i].text, welcome[i]);
    EXPECT_EQ(lines[27 + i].color, COLOR_NORMAL) << i;
  }
}

TEST_F(ShellTest, MethodListShowsParameters) {
  auto shell = makeShell();
  // A lone parameter is followed by a comma, as in a Python tuple with one element; an empty list
  // or a longer one has no trailing comma.
  run(*shell, "method list");
  EXPECT_EQ(texts(*shell), (Words{"backend_info()", "host_getObjects('*attributes', '**filter')",
                                  "host_getIdents('id',)", "user_setCredentials('username', 'password')",
                                  "old_method()"}));
}

TEST_F(ShellTest, UnknownMethodFailsWithRpcErrorText) {
  auto shell = makeShell();
  try {
    run(*shell, "method nope 1");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.text(), "Failed to execute method nope 1: Zuvo rpc error: Method 'nope' is not valid");
  }
  // The name is checked against the interface description first, so nothing reaches the service.
  EXPECT_TRUE(service_.calls.empty());
}

// A word is tried as JSON and falls back to plain text, so "abc" with and without double quotes
// gives the same string. A map whose type names a known class becomes an object; with the unknown
// NoSuchClass it stays a map.
TEST_F(ShellTest, ParametersAreJsonOrText) {
  auto shell = makeShell();
  run(*shell, R"(method host_getIdents 42)");
  run(*shell, R"(method host_getIdents "abc")");
  run(*shell, R"(method host_getIdents abc)");
  run(*shell, R"(method host_getIdents '[1, 2]')");
  run(*shell, R"(method host_getIdents '{"type": "ZuvoClient", "id": "client1.test.local"}')");
  run(*shell, R"(method host_getIdents '{"type": "NoSuchClass", "id": "x"}')");
  run(*shell, R"(method host_getIdents '{"type": "ZuvoClient"}')");
  ASSERT_EQ(service_.calls.size(), 7u);
  EXPECT_EQ(std::get<1>(service_.calls[0])[0], Value(42));
  EXPECT_EQ(std::get<1>(service_.calls[1])[0], Value("abc"));
  EXPECT_EQ(std::get<1>(service_.calls[2])[0], Value("abc"));
  EXPECT_EQ(std::get<1>(service_.calls[3])[0], Value::list({1, 2}));
  ASSERT_TRUE(std::get<1>(service_.calls[4])[0].isObject());
  EXPECT_EQ(std::get<1>(service_.calls[4])[0].asObject()->className(), "ZuvoClient");
  EXPECT_TRUE(std::get<1>(service_.calls[5])[0].isMap());
  // An object map that cannot be converted goes as the parameter's text.
  EXPECT_EQ(std::get<1>(service_.calls[6])[0], Value(R"({"type": "ZuvoClient"})"));
}

// A JSON list is passed as one argument that is a list, not spread over several arguments. The
// form with a blank after the comma needs quotes to remain one word.
TEST_F(ShellTest, JsonListWordsAreOneValue) {
  auto shell = makeShell();
  run(*shell, "method host_getIdents [1,2]");
  run(*shell, "method host_getIdents '[1, 2]'");
  run(*shell, R"(method host_getIdents '[{"a": 1}, {"b": 2}]')");
  ASSERT_EQ(service_.calls.size(), 3u);
  EXPECT_EQ(std::get<1>(service_.calls[0]), List{Value::list({1, 2})});
  EXPECT_EQ(std::get<1>(service_.calls[1]), List{Value::list({1, 2})});
  EXPECT_EQ(std::get<1>(service_.calls[2]), List{Value::list({Value::map({{"a", 1}}), Value::map({{"b", 2}})})});
}

// The description of host_getObjects names "filter" as its keyword parameter, so a second value is
// taken as the keyword arguments and must be a map. With just one value the keyword map stays
// empty and the value goes by position.
TEST_F(ShellTest, KeywordArgumentsFromTheLastParameter) {
  auto shell = makeShell();
  run(*shell, R"(method host_getObjects [] '{"id": "x"}')");
  ASSERT_EQ(service_.calls.size(), 1u);
  EXPECT_EQ(std::get<1>(service_.calls[0]), List{Value(List{})});
  EXPECT_EQ(Value(std::get<2>(service_.calls[0])), Value::map({{"id", "x"}}));

  run(*shell, "method host_getObjects []");
  EXPECT_EQ(std::get<1>(service_.calls[1]), List{Value(List{})});
  EXPECT_TRUE(std::get<2>(service_.calls[1]).empty());

  try {
    run(*shell, "method host_getObjects [] 5");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(e.text().find("kwargs param is not a dict: 5"), std::string::npos) << e.text();
  }
}

TEST_F(ShellTest, NullResultPrintsNothingAndStartsNoPipe) {
  auto shell = makeShell();
  // The command "false" exits with 1, which would raise an error if it were started; returning
  // normally shows that a null result never gets to the pipe.
  run(*shell, "method backend_info | false");
  EXPECT_TRUE(shell->getLines().empty());
}

TEST_F(ShellTest, Renderings) {
  service_.result = Value::map({{"a", Value::list({1, "ü"})}, {"b", true}});
  auto json = makeShell();
  run(*json, "method backend_info");
  // JSON output is indented by four and escapes non-ASCII characters, while RAW below is compact
  // and keeps them as they are.
  EXPECT_EQ(texts(*json), (Words{"{", R"(    "a": [)", "        1,", R"(        "\u00fc")", "    ],",
                                 R"(    "b": true)", "}"}));
  EXPECT_EQ(json->getLines()[0].color, COLOR_GREEN);

  auto raw = makeShell("RAW");
  run(*raw, "method backend_info");
  EXPECT_EQ(texts(*raw), (Words{R"({"a":[1,"ü"],"b":true})"}));

  auto shellFormat = makeShell("SHELL");
  run(*shellFormat, "method backend_info");
  auto lines = texts(*shellFormat);
  ASSERT_FALSE(lines.empty());
  // The nested list is written as its own variable RESULT1 before RESULT. The loop accepts RESULT
  // on any later line, so the test does not depend on how many lines come between.
  EXPECT_EQ(lines[0].rfind("RESULT1=(", 0), 0u);
  bool resultAfter = false;
  for (std::size_t i = 1; i < lines.size(); ++i) resultAfter |= lines[i].rfind("RESULT=(", 0) == 0;
  EXPECT_TRUE(resultAfter);

  service_.result = Value::list({Value::map({{"a", true}}), Value::map({{"b", Value()}})});
  auto simple = makeShell("SIMPLE");
  run(*simple, "method backend_info");
  // Each map in the list ends with an empty line. Inside a map true is written in lower case and
  // null as None, whereas a bare true in a list, as tested next, gives "True".
  EXPECT_EQ(texts(*simple), (Words{"a=true", "", "b=None", ""}));

  service_.result = Value::list({true});
  run(*simple, "method backend_info");
  EXPECT_EQ(texts(*simple).back(), "True");

  service_.result = Value::list({Value::list({1})});
  try {
    run(*simple, "method backend_info");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(e.text().find("Simple output not possible for list of lists"), std::string::npos);
  }
}

TEST_F(ShellTest, PipeThroughShellCommand) {
  service_.result = Value::list({"one", "two", "three"});
  auto shell = makeShell("SIMPLE");
  run(*shell, "method backend_info | grep t");
  // The line feed that ends the output of grep leaves a final empty line, hence three entries for
  // two matches.
  EXPECT_EQ(texts(*shell), (Words{"two", "three", ""}));

  try {
    // Everything after the first "|" goes to the system shell as one command, with its redirection
    // and ";". A non-zero exit code fails the line, and the message carries both the code and the
    // error output.
    run(*shell, "method backend_info | echo broken >&2; exit 1");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(e.text().find("Exitcode: 1\nbroken"), std::string::npos) << e.text();
  }

  // Several megabytes through a command that copies its input.
  List big;
  // The data is far larger than a pipe buffer, and cat writes while it reads. Sending all input
  // before reading any output would block both sides for good.
  for (int i = 0; i < 100000; ++i) big.emplace_back(std::string(60, 'x') + std::to_string(i));
  service_.result = Value(big);
  auto copy = makeShell("SIMPLE");
  run(*copy, "method backend_info | cat");
  // 100000 lines plus the empty one after the last line feed.
  EXPECT_EQ(copy->getLines().size(), 100001u);
}

TEST_F(ShellTest, SetHistoryLogAndTaskErrors) {
  auto shell = makeShell();
  struct Case {
    std::string line, message;
  } cases[] = {
      {"set", "Missing option"},
      {"set foo 1", "Unknown option: foo"},
      {"set color", "Missing value"},
      {"set color blue", "Bad value: blue"},
      {"set log-level 5", "No log-file set!"},
      {"history foo", "Unknown command: foo"},
      {"log", "File logging is not activated"},
      {"task nope", "Unknown task: nope"},
      {"task setupWhereInstalled", "Missing product-id"},
      {"task setActionRequestWhereOutdated", "Missing action request"},
      {"task decodeFennickPassword ***redacted***", "Missing argument"},
      {"task setFennickPassword", "Please run the command 'zuvoconfd setup --set-depot-user-password' instead"},
      {"method", ""},
  };
  for (const auto& c : cases) {
    // An empty message marks a line that must run without an error; it prints the text checked
    // after the loop.
    if (c.message.empty()) {
      run(*shell, c.line);
      continue;
    }
    try {
      run(*shell, c.line);
      ADD_FAILURE() << c.line;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.text(), "Failed to execute " + c.line + ": " + c.message);
    }
  }
  EXPECT_EQ(texts(*shell), Words{"No method defined"});
  EXPECT_THROW(run(*shell, "bogus"), RuntimeError);
  run(*shell, "task");
  // The empty client id leaves no client to act on, so no call is made.
  run(*shell, "task setActionRequestWithDependencies setup product1 ''");
  EXPECT_TRUE(service_.calls.empty());
  run(*shell, "task setActionRequestWithDependencies setup product1 client1.test.local");
  ASSERT_EQ(service_.calls.size(), 1u);
  EXPECT_EQ(std::get<0>(service_.calls[0]), "setProductActionRequestWithDependencies");
  // The service takes product, client and request, whereas the command line has the request first.
  EXPECT_EQ(std::get<1>(service_.calls[0]), (List{"product1", "client1.test.local", "setup"}));
}

TEST_F(ShellTest, TaskListingClientsAndTotp) {
  auto shell = makeShell();
  service_.result = Value::list({"c1.test.local", "c2.test.local"});
  run(*shell, "task setupWhereInstalled firefox");
  EXPECT_EQ(texts(*shell), (Words{"c1.test.local", "c2.test.local"}));
  EXPECT_EQ(std::get<1>(service_.calls[0]), List{"firefox"});

  // A string result with line feeds is split into separate output lines, so the last one is
  // "line2".
  service_.result = "line1\nline2";
  run(*shell, "task activateTOTP alice");
  EXPECT_EQ(std::get<0>(service_.calls[1]), "user_updateMultiFactorAuth");
  // The user id and the fixed options travel as keyword arguments, not by position.
  EXPECT_EQ(Value(std::get<2>(service_.calls[1])),
            Value::map({{"userId", "alice"}, {"type", "totp"}, {"returnType", "qrcode"}}));
  EXPECT_EQ(texts(*shell).back(), "line2");
}

TEST_F(ShellTest, HelpListsCommandsInOrder) {
  auto shell = makeShell();
  run(*shell, "help");
  auto lines = texts(*shell);
  // One heading and eight commands.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Commands are:");
  EXPECT_EQ(lines[1], "\tmethod:             Execute a config-interface-method");
  EXPECT_EQ(lines[8], "\ttask:               execute a task");
}

TEST_F(ShellTest, HistoryKeepsNewest1024AndFileSkipsQuit) {
  {
    auto shell = makeShell();
    for (int i = 0; i < 1100; ++i) run(*shell, "help " + std::to_string(i));
    EXPECT_EQ(shell->history().size(), 1024u);
    // Of the entries 0 to 1099 the newest 1024 remain, so the oldest is 1100 - 1024 = 76. Running
    // "quit" then pushes that one out, which leaves 1023 entries once "quit" is skipped in the
    // file.
    EXPECT_EQ(shell->history().front(), "help 76");
    run(*shell, "quit");
    EXPECT_EQ(shell->history().back(), "quit");
  }
  const std::string file = test::readFile(home_ / ".zuvo-user/history");
  EXPECT_EQ(file.find("quit"), std::string::npos);
  auto again = makeShell();
  EXPECT_EQ(again->history().size(), 1023u);  // "quit" was the newest
  EXPECT_EQ(again->history().back(), "help 1099");
  run(*again, "history clear");
  run(*again, "exit");
  // Neither the clearing command itself nor "exit" is left in the file.
  EXPECT_EQ(test::readFile(home_ / ".zuvo-user/history"), "");
}

TEST_F(ShellTest, CompletionOfCommandsAndMethods) {
  auto shell = makeShell();
  shell->setScreenSize(24, 80);
  shell->handleKey({Key::tab, {}});
  auto lines = texts(*shell);
  // Matches are padded to the length of the longest one and joined by a blank: "history" has seven
  // characters, so each column takes eight.
  EXPECT_EQ(lines.back(), " method  set     help    quit    exit    history log     task   ");

  shell->setCmdline("h", false);
  // Completion works on the word at the cursor, so End has to move the cursor behind the text
  // first.
  shell->handleKey({Key::end, {}});
  shell->handleKey({Key::tab, {}});
  // "help" and "history" have nothing but the typed "h" in common, so the line stays and the
  // matches are listed. A single match, as below, is filled in with a blank after it.
  EXPECT_EQ(shell->commandLine(), "h");
  EXPECT_EQ(texts(*shell).back(), " help    history");

  shell->setCmdline("hel", false);
  shell->handleKey({Key::end, {}});
  shell->handleKey({Key::tab, {}});
  EXPECT_EQ(shell->commandLine(), "help ");
  EXPECT_EQ(shell->cursor(), 5u);

  shell->setCmdline("method host_getI", false);
  shell->handleKey({Key::end, {}});
  shell->handleKey({Key::tab, {}});
  EXPECT_EQ(shell->commandLine(), "method host_getIdents ");
  // With the method name complete, the next Tab offers the name of its parameter as a placeholder.
  shell->handleKey({Key::tab, {}});
  EXPECT_EQ(shell->commandLine(), "method host_getIdents id ");

  shell->setCmdline("method host_get", false);
  shell->handleKey({Key::end, {}});
  shell->handleKey({Key::tab, {}});
  EXPECT_EQ(shell->commandLine(), "method host_get");
  EXPECT_EQ(texts(*shell).back(), " host_getObjects host_getIdents ");
}

TEST_F(ShellTest, EditingKeysHistoryAndReverseSearch) {
  auto shell = makeShell();
  run(*shell, "method host_getObjects");
  run(*shell, "help");
  run(*shell, "method host_getIdents x");
  type(*shell, "");
  shell->setCmdline("", false);
  shell->handleKey({Key::up, {}});
  EXPECT_EQ(shell->commandLine(), "method host_getIdents x");
  shell->handleKey({Key::up, {}});
  EXPECT_EQ(shell->commandLine(), "help");
  // Two steps up are undone by two steps down, ending below the newest entry on an empty line.
  shell->handleKey({Key::down, {}});
  shell->handleKey({Key::down, {}});
  EXPECT_EQ(shell->commandLine(), "");

  shell->handleKey({Key::ctrlR, {}});
  EXPECT_EQ(shell->infoline(), "reverse-i-search");
  // The search starts from the newest entry. "get" finds host_getIdents there, and adding "O"
  // makes it "getO", which only the older host_getObjects contains.
  type(*shell, "get");
  EXPECT_EQ(shell->commandLine(), "method host_getIdents x");
  EXPECT_EQ(shell->infoline(), "reverse-i-search: get");
  type(*shell, "O");
  EXPECT_EQ(shell->commandLine(), "method host_getObjects");
  type(*shell, "zz");  // nothing matches: the line stays
  EXPECT_EQ(shell->commandLine(), "method host_getObjects");
  shell->handleKey({Key::left, {}});  // ends the search, keeps the line
  EXPECT_FALSE(shell->reverseSearch());
  EXPECT_EQ(shell->infoline(), "");

  shell->setCmdline("", false);
  shell->handleKey({Key::home, {}});
  type(*shell, "abd");
  // The cursor moves before "d", so "c" is inserted between "b" and "d". Backspace then removes
  // the "c" to its left and Delete the "d" to its right.
  shell->handleKey({Key::left, {}});
  type(*shell, "c");
  EXPECT_EQ(shell->commandLine(), "abcd");
  shell->handleKey({Key::backspace, {}});
  shell->handleKey({Key::del, {}});
  EXPECT_EQ(shell->commandLine(), "ab");
  // The return value of true tells the caller that the line is ready to execute; the key itself
  // does not run it.
  EXPECT_TRUE(shell->handleKey({Key::enter, {}}));
}

TEST_F(ShellTest, FrameLayout) {
  auto shell = makeShell();
  shell->setScreenSize(6, 20);
  shell->setInfoline("info", false);
  for (int i = 0; i < 5; ++i) shell->appendLine("line " + std::to_string(i), COLOR_GREEN, false);
  shell->setCmdline("abc", false);
  shell->handleKey({Key::end, {}});
  Frame f = shell->buildFrame(6, 20);
  ASSERT_EQ(f.rows.size(), 6u);
  EXPECT_EQ(f.rows[0].text, "info" + std::string(16, ' '));
  EXPECT_EQ(f.rows[0].attr, Attr::reverse);
  EXPECT_EQ(f.rows[1].text, "line 1");
  EXPECT_EQ(f.rows[4].text, "line 4");
  EXPECT_EQ(f.rows[4].attr, Attr::pair1);
  EXPECT_EQ(f.rows[5].text.rfind("zuvo-admin> abc", 0), 0u);
  EXPECT_EQ(f.cursorRow, 5);
  // The prompt takes 11 columns, the blank one and "abc" three, so the cursor stands in column 15.
  EXPECT_EQ(f.cursorColumn, 15);

  // Page Up on a screen that is not full does nothing; on a full one it scrolls.
  shell->setScreenSize(24, 80);
  shell->handleKey({Key::pageUp, {}});
  EXPECT_EQ(shell->linesBack(), 0);
  shell->setScreenSize(6, 20);
  shell->handleKey({Key::pageUp, {}});
  // Five lines on four output rows leave just one to scroll back, so a whole page is limited to 1.
  EXPECT_EQ(shell->linesBack(), 1);
}

TEST_F(ShellTest, LoggedCommandLinesRedactSecrets) {
  auto shell = makeShell();
  shell->setCmdline(R"(method user_setCredentials alice 's3cret pw')", false);
  // The interface names the second parameter "password", so its value is hidden while the user
  // name stays readable.
  EXPECT_EQ(shell->redactedCommandLine(), "method user_setCredentials alice ***redacted***");
  shell->setCmdline(R"(method host_getObjects [] '{"zuvoHostKey": "abc", "id": "x"}')", false);
  // Inside JSON only the value of the secret key is replaced; the other entries and the quoting
  // remain.
  EXPECT_EQ(shell->redactedCommandLine(),
            R"(method host_getObjects [] '{"zuvoHostKey": "***redacted***", "id": "x"}')");
  shell->setCmdline("task decodeFennickPassword 0011 aabbcc", false);
  EXPECT_EQ(shell->redactedCommandLine(), "task decodeFennickPassword ***redacted*** ***redacted***");
  // Positional values are judged by the parameter name at the same index, keyword values by their
  // own key.
  EXPECT_EQ(callSummary(List{"alice", "pw"}, {"username", "password"}, Map{{"otpSecret", "x"}}),
            "alice, ***redacted***, {'otpSecret': '***redacted***'}");
}

TEST_F(ShellTest, LinesWithSecretsAreRecalledButNeverWrittenToTheHistoryFile) {
  {
    auto shell = makeShell();
    run(*shell, "method user_setCredentials alice s3cret-pw");
    run(*shell, "method backend_info");
    // The full line stays in memory so that it can be recalled during the session; it is left out
    // only when the file is written.
    EXPECT_EQ(shell->history().front(), "method user_setCredentials alice s3cret-pw");
    run(*shell, "exit");
  }
  EXPECT_EQ(test::readFile(home_ / ".zuvo-user/history"), "method backend_info\n");
}

// Storing the piped value is not enough: it is added to a line only after arming. It is then
// converted like a typed JSON parameter, and the bar inside it does not split the command.
TEST_F(ShellTest, PipedParameterGoesWithTheArmedLine) {
  auto shell = makeShell();
  shell->setPipedParameter(R"({"id": "a|b"})");
  run(*shell, "method host_getIdents");  // not armed: no parameter, too few values reach the fake
  EXPECT_TRUE(std::get<1>(service_.calls[0]).empty());
  shell->armPipedParameter();
  run(*shell, "method host_getIdents");
  EXPECT_EQ(std::get<1>(service_.calls[1]), List{Value::map({{"id", "a|b"}})});
}

}  // namespace
}  // namespace zuvo::utils
