/*
 * Feeds fixed argument lists to OptionParser and checks which words are taken as options, which
 * are handed on as the command, and which exit code is asked for. All tests but the counted-switch
 * one go through a helper that builds the same parser each time, binds it to the fields of a
 * result struct and turns an ExitRequest into a return value, so a test can check the code, the
 * fields and the error text together.
 */
#include "zuvoutils/options.hpp"

#include <gtest/gtest.h>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::utils {
namespace {

struct Parsed {
  bool flag = false, a = false, b = false;
  // Optional, so that a level nobody gave differs from every number.
  std::optional<int> level;
  std::optional<std::string> file;
  std::vector<std::string> rest;
};

// The exit code the parser asked for, or -1 when it returned.
int parse(std::vector<std::string> args, Parsed& p, std::string* err = nullptr) {
  OptionParser parser("tool", "tool 1.0");
  parser.flag("-f,--flag", &p.flag, "A flag");
  parser.option("-l,--level", &p.level, "Level", 0, 9);
  parser.option("--file", &p.file, "File", "FILE");
  parser.group("Output");
  parser.flag("-a,--aa", &p.a, "A");
  parser.flag("-b,--bb", &p.b, "B");
  // Names the long forms, yet "-a -b" is refused too: the rule holds for the options, not for one
  // spelling.
  parser.exclusive({"--aa", "--bb"});
  parser.group("");
  parser.rest("command", &p.rest, "Command.");
  parser.version("-V,--version", "1.0", "Version");
  // googletest allows one capture per stream at a time, so both are fetched again after the catch,
  // also when the parser asked to exit.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  int code = -1;
  try {
    parser.parse(args);
  } catch (const ExitRequest& e) {
    // A request without a code counts as 0, which keeps -1 for a normal return.
    code = e.code.value_or(0);
  }
  testing::internal::GetCapturedStdout();
  std::string errText = testing::internal::GetCapturedStderr();
  if (err) *err = errText;
  return code;
}

TEST(OptionParser, OptionsThenEverythingElseIsTheCommand) {
  Parsed p;
  // "3" and "x" go to their options, so "method" is the first free word; the later "-f" and
  // "--level" are no longer read as options.
  EXPECT_EQ(parse({"-f", "-l", "3", "--file", "x", "method", "-f", "", "--level"}, p), -1);
  EXPECT_TRUE(p.flag);
  EXPECT_EQ(p.level, 3);
  EXPECT_EQ(p.file, "x");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"method", "-f", "", "--level"}));
}

// The words users type for method parameters reach the tool byte for byte:
// no splitting at commas, no bracket handling, no dropped empty words.
TEST(OptionParser, FreeWordsArriveUnchanged) {
  const std::vector<std::string> words = {
      "[]", "{}", "[1, 2]", "[1,2]", R"([{"a": 1}, {"b": 2}])", R"({"a": [1, 2]})", "a,b", "-5", "--", "",
      "line\nfeed", "Grüße, 日本", std::string(1 << 20, 'x') + ",[y]"};
  for (const auto& word : words) {
    for (bool first : {true, false}) {
      if (first && word == "--") continue;  // "--" before the command ends the options
      if (first && word == "-5") continue;  // an option word before the command
      Parsed p;
      std::vector<std::string> args = {"-f"};
      if (!first) args.push_back("method");
      args.push_back(word);
      // A word after the tested one shows that parsing goes on correctly: an empty first word must
      // give {"", "[]"}.
      args.push_back("[]");
      EXPECT_EQ(parse(args, p), -1) << word.substr(0, 40);
      std::vector<std::string> expected;
      if (!first) expected.push_back("method");
      expected.push_back(word);
      expected.push_back("[]");
      EXPECT_EQ(p.rest, expected) << word.substr(0, 40);
    }
  }
}

TEST(OptionParser, WordsAfterTheEndOfOptionsMarkerAreFreeWords) {
  Parsed p;
  // The marker itself is dropped here, while after a command word it is kept.
  EXPECT_EQ(parse({"-f", "--", "-l", "[a,b]", "{}"}, p), -1);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-l", "[a,b]", "{}"}));
  EXPECT_FALSE(p.level.has_value());
}

TEST(OptionParser, RejectedCommandLinesExitWithTwo) {
  // In turn: a value above 9, an unknown option, two exclusive flags, a missing value.
  for (const auto& args : {std::vector<std::string>{"-l", "12"}, {"--bogus", "x"}, {"-a", "-b"}, {"--file"}}) {
    Parsed p;
    std::string err;
    EXPECT_EQ(parse(args, p, &err), 2) << args[0];
    // rfind from position 0 matches only at the start, so the usage must come first.
    EXPECT_EQ(err.rfind("Usage: tool", 0), 0u) << err;
    EXPECT_NE(err.find("tool: error: "), std::string::npos) << err;
  }
}

TEST(OptionParser, HelpAndVersionExitWithZero) {
  Parsed p;
  EXPECT_EQ(parse({"--help"}, p), 0);
  EXPECT_EQ(parse({"-V"}, p), 0);
}

}  // namespace
}  // namespace zuvo::utils

namespace zuvo::utils {
namespace {

TEST(OptionParser, CountedSwitchAddsEveryOccurrence) {
  struct Case {
    std::vector<std::string> args;
    int expected;
  };
  // Counting adds to the value already there: "-vvv" makes 4 + 3 = 7, and no switch leaves 4.
  for (const Case& c : {Case{{}, 4}, Case{{"-v"}, 5}, Case{{"-vvv"}, 7}, Case{{"-v", "--verbose", "-v"}, 7}}) {
    int verbose = 4;
    OptionParser parser("tool");
    parser.count("-v,--verbose", &verbose, "more");
    parser.parse(c.args);
    EXPECT_EQ(verbose, c.expected) << c.args.size();
  }
}

}  // namespace
}  // namespace zuvo::utils
