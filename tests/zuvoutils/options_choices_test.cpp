// The option parser's own help option, value choices and the optional
// positional word.
#include <gtest/gtest.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvoutils/options.hpp"

namespace zuvo::utils {
namespace {

// The optionals tell "not given" from "given but empty", which a plain string could not.
struct Result {
  int code = -1;  // the exit code asked for, -1 when parse returned
  std::string out, err;
  bool follow = false, keep = false;
  std::optional<std::string> compression, word;
};

// Builds a new parser for each call, bound to the fields of a new result, so nothing carries over
// between the cases of one test. A request to exit becomes a code in the result, and both output
// streams are collected whichever way parsing ends.
Result parse(const std::vector<std::string>& args) {
  Result r;
  OptionParser parser("tool", "First line.\nSecond line.");
  // Help is bound to the long form alone and asks for exit code 1. That leaves "-h" free for the
  // follow flag below.
  parser.helpFlag("--help", "Show help.", 1);
  parser.flag("-h,--follow", &r.follow, "follow");
  parser.option("--compression", &r.compression, "Compression");
  // The second list maps aliases to the value that gets stored: "bzip2" is accepted but arrives as
  // "bz2".
  parser.choices("--compression", {"zstd", "bz2", "gz"}, {{"bzip2", "bz2"}, {"gzip", "gz"}});
  parser.group("Versions");
  parser.groupDescription("Versions", "Set versions.");
  parser.flag("-k,--keep", &r.keep, "keep");
  parser.group("");
  parser.positional("source", &r.word, "source directory");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    parser.parse(args);
  } catch (const ExitRequest& e) {
    // An exit request without a code counts as 0, which keeps it apart from the -1 of a normal
    // return.
    r.code = e.code.value_or(0);
  }
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

TEST(OptionParserChoices, HelpOptionOfItsOwn) {
  Result r = parse({"--help"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("First line.\nSecond line."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Versions:\n  Set versions.\n"), std::string::npos) << r.out;
  // The short form must reach the follow flag and not print the help.
  r = parse({"-h"});
  EXPECT_EQ(r.code, -1);
  EXPECT_TRUE(r.follow);
}

TEST(OptionParserChoices, ValuesAndAliases) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::optional<std::string> compression;
  };
  // Covers both spellings, "--compression gz" and "--compression=gzip". Matching is
  // case-sensitive, so "GZ" is refused with 2, and no option at all leaves the value unset.
  const std::vector<Case> cases = {
      {{"--compression", "zstd"}, -1, "zstd"}, {{"--compression", "bzip2"}, -1, "bz2"},
      {{"--compression=gzip"}, -1, "gz"},      {{"--compression", "gz"}, -1, "gz"},
      {{"--compression", "xz"}, 2, std::nullopt}, {{"--compression", "GZ"}, 2, std::nullopt},
      {{}, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    Result r = parse(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == -1) { EXPECT_EQ(r.compression, c.compression); }
  }
}

// A refused value is quoted, also when empty, and the choices named are
// those the help shows.
TEST(OptionParserChoices, RefusalQuotesTheValueAndListsEveryChoice) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--compression="}, "--compression: '' not in {zstd,bz2,gz,bzip2,gzip}"},
      {{"--compression", "xz"}, "--compression: 'xz' not in {zstd,bz2,gz,bzip2,gzip}"},
      {{"--compression", "Grüße"}, "--compression: 'Grüße' not in {zstd,bz2,gz,bzip2,gzip}"},
  };
  for (const auto& [args, message] : cases) {
    Result r = parse(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    // Two blanks before "not in" would mean that an empty value was printed without its quotes.
    EXPECT_EQ(r.err.find("  not in"), std::string::npos) << r.err;
  }
  Result help = parse({"--help"});
  EXPECT_NE(help.out.find("{zstd,bz2,gz,bzip2,gzip}"), std::string::npos) << help.out;
}

TEST(OptionParserChoices, OptionalPositionalAmongOptions) {
  Result r = parse({"dir", "-h"});
  EXPECT_EQ(r.code, -1) << r.err;
  EXPECT_EQ(r.word, "dir");
  EXPECT_TRUE(r.follow);
  r = parse({"--compression", "gz", "Grüße dir"});
  // A blank inside an argument does not split it: the word arrives whole.
  EXPECT_EQ(r.word, "Grüße dir");
  r = parse({});
  EXPECT_EQ(r.word, std::nullopt);
  // One positional word is declared, so the second is a usage error with code 2.
  r = parse({"a", "b"});
  EXPECT_EQ(r.code, 2);
}

}  // namespace
}  // namespace zuvo::utils
