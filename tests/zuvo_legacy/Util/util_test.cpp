/*
 * Pins the results of the legacy utility functions: rendering values as JSON, bash and HTML text,
 * Blowfish, sizes and units, versions, file search, and JSON with objects in it. Many tests
 * compare with literal golden text or a table of inputs, so a changed byte in the output fails
 * them. Two tests let another program judge: bash evaluates the generated variables, and the
 * openssl command line encrypts the same padded text. Tests that need files work in a TempDir of
 * their own, so no order between tests is needed. Characters outside ASCII are written as byte
 * escapes, which keeps the expectations independent of the source encoding.
 */
#include "zuvo_legacy/Util/util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "support/run_process.hpp"
#include "zuvo_legacy/Util/log.hpp"
#include "zuvo_legacy/Util/path.hpp"

namespace zuvo::legacy {
namespace {

using test::runProcess;
using test::TempDir;

// Gathers values whose JSON text is easy to get wrong: empty containers, null, floats on either
// side of exponent notation, a character beyond 16 bits, and a negative zero inside nested lists.
// Changing an entry here means changing the golden text of the next test.
Value sample() {
  return Value(Map{{"a", Value(List{1, 2.5, "\xc3\xbc"})},
                   {"b", Value(Map{})},
                   {"c", Value(List{})},
                   {"d", Value()},
                   {"e", true},
                   {"f", 1e16},
                   {"g", 0.0001},
                   {"h", "\xf0\x9f\x98\x80"},
                   {"i", Value(List{Value(List{Value(Map{{"k", -0.0}})})})}});
}

// The type of the argument decides, not its content: the same pattern text is refused as
// std::string, literal, Value and pointer to string.
TEST(IsRegularExpressionPattern, OnlyCompiledExpressions) {
  const common::Regex compiled("^a.*$");
  const common::Regex* set = &compiled;
  const common::Regex* unset = nullptr;
  const std::string text = "^a.*$";
  EXPECT_TRUE(isRegularExpressionPattern(compiled));
  EXPECT_TRUE(isRegularExpressionPattern(set));
  // A null pointer has the right type but leads to no expression, so the answer is false and the
  // pointer must not be followed.
  EXPECT_FALSE(isRegularExpressionPattern(unset));
  // Pattern text, in any form, is no compiled expression.
  EXPECT_FALSE(isRegularExpressionPattern(text));
  EXPECT_FALSE(isRegularExpressionPattern("^a.*$"));
  EXPECT_FALSE(isRegularExpressionPattern(Value(text)));
  EXPECT_FALSE(isRegularExpressionPattern(Value()));
  EXPECT_FALSE(isRegularExpressionPattern(&text));
}

TEST(ObjectToBeautifiedText, Golden) {
  // Output is pure ASCII. The four-byte character is U+1F600 and needs a surrogate pair: 0x1F600 -
  // 0x10000 = 0xF600, whose upper ten bits give d800 + 3d = d83d and whose lower ten bits give
  // dc00 + 200 = de00.
  EXPECT_EQ(objectToBeautifiedText(sample()),
            "{\n"
            "    \"a\": [\n"
            "        1,\n"
            "        2.5,\n"
            "        \"\\u00fc\"\n"
            "    ],\n"
            "    \"b\": {},\n"
            "    \"c\": [],\n"
            "    \"d\": null,\n"
            "    \"e\": true,\n"
            "    \"f\": 1e+16,\n"
            "    \"g\": 0.0001,\n"
            "    \"h\": \"\\ud83d\\ude00\",\n"
            "    \"i\": [\n"
            "        [\n"
            "            {\n"
            "                \"k\": -0.0\n"
            "            }\n"
            "        ]\n"
            "    ]\n"
            "}");
  // Non-finite floats come out as bare words that strict JSON does not know, so a strict parser
  // cannot read such text back. A whole float keeps its ".0" and stays distinct from an integer.
  EXPECT_EQ(objectToBeautifiedText(Value(List{NAN, INFINITY, -INFINITY, 1e-05, 123456789012345.0})),
            "[\n    NaN,\n    Infinity,\n    -Infinity,\n    1e-05,\n    123456789012345.0\n]");
  EXPECT_EQ(objectToBeautifiedText(Value(List{})), "[]");
  EXPECT_EQ(objectToBeautifiedText(Value("x")), "\"x\"");
}

TEST(ObjectToBash, GoldenNumbering) {
  // A list holding a map whose value is a list, then a second map, then scalars.
  Value v(List{Value(Map{{"a", Value(List{1, 2})}, {"n", 7}}), Value(Map{{"x", "y"}}), 3.0, Value(), true, 1e-05,
               1e16, "\xc3\xbc"});
  // Numbers are given depth first: the first map becomes RESULT1, its list under "a" takes RESULT2
  // before the second map is reached, and that map becomes RESULT3.
  Map vars = objectToBash(v);
  EXPECT_EQ(vars.keys(), (std::vector<std::string>{"RESULT", "RESULT1", "RESULT2", "RESULT3"}));
  // A nested container stands in the array as an unquoted reference to its own variable, while
  // scalars are double-quoted words. Null becomes an empty word, so it still takes up a place, and
  // true is spelled with a capital.
  EXPECT_EQ(vars.at("RESULT").asText(),
            "(\nRESULT1=${RESULT1[*]}\nRESULT3=${RESULT3[*]}\n\"3.0\"\n\"\"\n\"True\"\n\"1e-05\"\n\"1e+16\"\n"
            "\"\xc3\xbc\"\n)");
  EXPECT_EQ(vars.at("RESULT1").asText(), "(\na=${RESULT2[*]}\nn=\"7\"\n)");
  EXPECT_EQ(vars.at("RESULT2").asText(), "(\n\"1\"\n\"2\"\n)");
  EXPECT_EQ(vars.at("RESULT3").asText(), "(\nx=\"y\"\n)");

  // An empty list or map still yields RESULT, as an empty array; the two cannot be told apart in
  // the output.
  Map empty = objectToBash(Value(List{}));
  EXPECT_EQ(empty.keys(), (std::vector<std::string>{"RESULT"}));
  EXPECT_EQ(empty.at("RESULT").asText(), "(\n)");
  EXPECT_EQ(objectToBash(Value(Map{})).at("RESULT").asText(), "(\n)");
  // Bash still interprets the quote and the dollar sign inside double quotes, so both get a
  // backslash.
  EXPECT_EQ(objectToBash(Value("a\"b$c")).at("RESULT").asText(), "\"a\\\"b\\$c\"");
  EXPECT_EQ(objectToBash(Value()).at("RESULT").asText(), "\"\"");

  // Keys: plain ones stand as they are, others are single-quoted.
  Map keys = objectToBash(Value(Map{{"client-1.domain_x", 1}, {"it's $(x)", 2}, {"", 3}}));
  // A single quote cannot be escaped inside single quotes, so the quoted text is closed, an
  // escaped quote added, and the text opened again. The empty key is written as a pair of quotes.
  EXPECT_EQ(keys.at("RESULT").asText(), "(\nclient-1.domain_x=\"1\"\n'it'\\''s $(x)'=\"2\"\n''=\"3\"\n)");

  // Variables given by the caller stay.
  Map given;
  given.set("OTHER", "x");
  EXPECT_EQ(objectToBash(Value(1), given).keys(), (std::vector<std::string>{"OTHER", "RESULT"}));
}

// Evaluates the generated text in a real bash, with command substitutions planted in keys and
// values. A planted touch that ran would leave a file in the temporary directory, so the test
// checks the printed text and the absence of those files.
TEST(ObjectToBash, EvaluatedByBashRunsNothing) {
  TempDir dir;
  auto trap = [&](const std::string& name) { return dir / name; };
  Value v(Map{{"host.one-1", "$(touch " + trap("a") + ")"},
              {"we'ird key;$(touch " + trap("b") + ")`touch " + trap("c") + "`", "`touch " + trap("d") + "`"},
              {"q", "a\"b\\c'd $HOME ${PATH} \xc3\xbc"},
              {"list", Value(List{"$(touch " + trap("e") + ")", "x'y\"", Value(List{"`id`"})})}});
  Map vars = objectToBash(v);
  // Nested variables first, so that references find their values.
  std::string script;
  std::vector<std::string> names = vars.keys();
  // The names come as RESULT, RESULT1, RESULT2, outermost first. A reference is expanded at the
  // moment of the assignment, so without the reversal RESULT would be built while RESULT1 is still
  // empty.
  std::reverse(names.begin(), names.end());
  for (const auto& name : names) script += name + "=" + vars.at(name).asText() + "\n";
  // One array element is printed per line, which makes word boundaries visible; the "--" lines
  // separate the three arrays.
  script += "printf '%s\\n' \"${RESULT[@]}\"\necho --\nprintf '%s\\n' \"${RESULT1[@]}\"\necho --\n"
            "printf '%s\\n' \"${RESULT2[@]}\"\n";
  auto result = runProcess({"/bin/bash", "-c", script});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The result of an expansion is not expanded again, so the commands stay plain text. The
  // unquoted reference is split at white space, though: the single element holding the touch
  // command in RESULT1 arrives in RESULT as two, the first of them joined to "list=".
  const std::string expected =
      "host.one-1=$(touch " + trap("a") + ")\n" +
      "we'ird key;$(touch " + trap("b") + ")`touch " + trap("c") + "`=`touch " + trap("d") + "`\n" +
      "q=a\"b\\c'd $HOME ${PATH} \xc3\xbc\n" +
      // the list's elements as words of the unquoted reference
      "list=$(touch\n" + trap("e") + ")\nx'y\"\nRESULT2=`id`\n" +
      "--\n$(touch " + trap("e") + ")\nx'y\"\nRESULT2=`id`\n--\n`id`\n";
  EXPECT_EQ(result.out, expected);
  // touch prints nothing, so a command that ran is looked for by its file.
  for (const char* name : {"a", "b", "c", "d", "e"}) EXPECT_FALSE(std::filesystem::exists(trap(name))) << name;
}

TEST(ObjectToHtml, Golden) {
  Value v(Map{{"k y", Value(List{1, "<a & 'b'>\n\tc", true, Value(), 2.5})}, {"e", Value(List{})}, {"m", Value(Map{})}});
  // Containers with content open an indented block, while the empty ones stay as a bare pair of
  // brackets. Spaces become non-breaking ones in keys as well as in values, a tab becomes three of
  // them, and a newline becomes a line break element.
  EXPECT_EQ(objectToHtml(v),
            "{<div style=\"padding-left: 3em;\">"
            "<font class=\"json_key\">\"k&nbsp;y\"</font>: "
            "[<div style=\"padding-left: 3em;\">1,<br />\n"
            "\"&lt;a&nbsp;&amp;&nbsp;&apos;b&apos;&gt;<br />\n&nbsp;&nbsp;&nbsp;c\",<br />\n"
            "true,<br />\nnull,<br />\n2.5</div>],<br />\n"
            "<font class=\"json_key\">\"e\"</font>: [],<br />\n"
            "<font class=\"json_key\">\"m\"</font>: {}</div>}");
  // The carriage return is dropped without a replacement, and bytes outside ASCII pass through
  // unchanged.
  EXPECT_EQ(replaceSpecialHTMLCharacters(Value("a\r\"\xc3\xbc\"")), "a&quot;\xc3\xbc&quot;");
}

// Two lower-case digits per byte, high half first. Reading the bytes as unsigned matters: a
// negative char shifted right would index before the start of the digit table.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Takes the openssl command line as reference, so the test needs an openssl program whose legacy
// provider offers bf-cbc.
TEST(Blowfish, MatchesOpenSslCommandLine) {
  const std::string keys[] = {"0123456789abcdef0123456789abcdef", "ffeeddccbbaa99887766554433221100"};
  const std::string texts[] = {"secret", "exactly8", "a longer pass phrase with \xc3\xbc and more", ""};
  for (const auto& key : keys) {
    for (const auto& text : texts) {
      std::string padded = text;
      // With -nopad openssl refuses a partial block, so zero bytes fill the text to a multiple of
      // 8: "secret" has 6 bytes and gets 8 - 6 = 2, "exactly8" gets none.
      if (padded.size() % 8) padded.append(8 - padded.size() % 8, '\0');
      std::string expected;
      // Empty text has no block to encrypt; its expected ciphertext is the empty string and
      // openssl is not run.
      if (!padded.empty()) {
        // Naming one provider stops openssl from loading the default one by itself, so both are
        // named. The 32 hex digits of the key make 16 bytes.
        auto r = runProcess({"openssl", "enc", "-bf-cbc", "-provider", "legacy", "-provider", "default", "-nopad",
                             "-K", key, "-iv", hex(BLOWFISH_IV)},
                            padded);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        expected = hex(r.out);
      }
      const std::string crypt = blowfishEncrypt(key, text);
      EXPECT_EQ(crypt, expected) << text;
      EXPECT_EQ(blowfishDecrypt(key, crypt), text);
    }
  }
  // Eight bytes of text stay one block, that is 16 hex digits: a full block gets no extra padding
  // block.
  EXPECT_EQ(blowfishEncrypt(keys[0], "exactly8").size(), 16u);
}

TEST(Blowfish, Failures) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  // Turns the outcome of a call into text whose prefix names the exception type, so type and
  // message are checked in one comparison. An exception of another type is not caught here and
  // fails the test.
  auto message = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const BlowfishError& e) {
      return "Blowfish: " + e.message();
    } catch (const ValueError& e) {
      return "Value: " + e.message();
    }
    return "none";
  };
  EXPECT_EQ(message([] { blowfishEncrypt("", "x"); }), "Blowfish: Missing key");
  // The text has 16 characters, so its length is even and the bad last digit is what gets
  // reported.
  EXPECT_EQ(message([] { blowfishEncrypt("0123456789abcdeX", "x"); }),
            "Blowfish: Unable to prepare key: Non-hexadecimal digit found");
  EXPECT_EQ(message([] { blowfishEncrypt("abc", "x"); }), "Blowfish: Unable to prepare key: Odd-length string");
  // Three bytes are valid hex but too short a key, and this arrives as a ValueError. The
  // comparison stops after the prefix, so the wording of the message is left open.
  EXPECT_EQ(message([] { blowfishEncrypt("aabbcc", "x"); }).substr(0, 7), "Value: ");
  // The hex is valid but three bytes are no whole 8-byte block. In the next case the hex itself is
  // bad, which raises the other exception type.
  EXPECT_EQ(message([&] { blowfishDecrypt(key, "aabbcc"); }), "Blowfish: Failed to decrypt");
  EXPECT_EQ(message([&] { blowfishDecrypt(key, "zz"); }).substr(0, 7), "Value: ");
  // Invalid UTF-8 after decryption.
  EXPECT_EQ(message([&] { blowfishDecrypt(key, blowfishEncrypt(key, "\xff\xfe")); }),
            "Blowfish: Failed to convert decrypted text to unicode.");
  // White space between byte pairs; trailing zero characters are lost.
  std::string crypt = blowfishEncrypt(key, std::string("ab\0\0", 4));
  std::string spaced;
  for (std::size_t i = 0; i < crypt.size(); i += 2) spaced += crypt.substr(i, 2) + " ";
  // The plain text was "ab" with two zero bytes, and padding added four more. Nothing marks where
  // the text ends, so decryption strips all six.
  EXPECT_EQ(blowfishDecrypt(key, spaced), "ab");
}

TEST(FormatFileSize, Table) {
  struct Row {
    std::int64_t size;
    int base;
    const char* expected;
  };
  // Halves round to the even number: 1536 / 1024 = 1.5 and 2560 / 1024 = 2.5 both give 2KiB. The
  // unit is chosen before rounding, so 1048575 shows as 1024KiB and not as 1MiB. Base 7 is treated
  // like base 2.
  const Row rows[] = {{0, 2, "0B"},           {1023, 2, "1023B"},      {1024, 2, "1KiB"},
                      {1536, 2, "2KiB"},      {2560, 2, "2KiB"},       {1048575, 2, "1024KiB"},
                      {1048576, 2, "1MiB"},   {5368709120, 2, "5GiB"}, {1099511627776, 2, "1TiB"},
                      {999, 10, "999B"},      {1500, 10, "2kB"},       {2500, 10, "2kB"},
                      {1000000, 10, "1MB"},   {3000000000000, 10, "3TB"},       {1500, 7, "1KiB"}};
  for (const Row& r : rows) EXPECT_EQ(formatFileSize(r.size, r.base), r.expected) << r.size << " " << r.base;
}

TEST(RemoveUnit, Table) {
  // Prefixes of units other than bytes go in steps of 1000, and a number with a decimal point
  // gives a float.
  EXPECT_EQ(removeUnit(Value("2.4 GHz")), Value(2400000000.0));
  EXPECT_TRUE(removeUnit(Value("2.4 GHz")).isFloat());
  // For GB and kB the step is 1024: 4 * 1024 * 1024 * 1024 = 4294967296. A whole number stays an
  // integer.
  EXPECT_EQ(removeUnit(Value("4 GB")), Value(4294967296LL));
  EXPECT_TRUE(removeUnit(Value("4 GB")).isInt());
  EXPECT_EQ(removeUnit(Value("4 KiB")), Value(4));
  EXPECT_EQ(removeUnit(Value("8kB")), Value(8192));
  EXPECT_EQ(removeUnit(Value("8 bits")), Value(8));
  EXPECT_EQ(removeUnit(Value("8kbits")), Value("8kbits"));  // units have at most four characters
  EXPECT_EQ(removeUnit(Value("5 mV")), Value(0.005));
  EXPECT_EQ(removeUnit(Value("3ns")), Value(3e-06));
  EXPECT_EQ(removeUnit(Value("12")), Value(12));
  EXPECT_EQ(removeUnit(Value(100)), Value(100));
  // Text that does not begin with a well-formed number comes back unchanged instead of raising, so
  // callers must be ready to get text.
  EXPECT_EQ(removeUnit(Value("GHz 2")), Value("GHz 2"));
  EXPECT_EQ(removeUnit(Value("1..5 GB")), Value("1..5 GB"));
  // Null does not stay null: it becomes the text "None".
  EXPECT_EQ(removeUnit(Value()), Value("None"));
}

TEST(CompareVersions, Table) {
  struct Row {
    const char *v1, *cond, *v2;
    bool expected;
  };
  // What follows "~" is ignored, missing parts count as zero, and an empty condition means "==".
  // Parts are compared as numbers, so in the second row 2 is less than 10 and ">" is false. A
  // letter suffix such as rc1, pre1 or a sorts before the plain release.
  const Row rows[] = {{"1.0-1", "==", "1.0-1~dev", true}, {"4.3.1-2", ">", "4.3.1-10", false},
                      {"1.0", "==", "1.0.0", true},       {"1.0", "", "1.0.0", true},
                      {"2.10", ">", "2.9", true},         {"1.0rc1", "<", "1.0", true},
                      {"1.0pre1", "<", "1.0", true},      {"1.0-2", "<", "1.0-10", true},
                      {"1.0", "<=", "1.0", true},         {"1.0", ">=", "1.1", false},
                      {"100000000", "<", "99999999", true}, {"1.0a", "<", "1.0", true}};
  for (const Row& r : rows) EXPECT_EQ(compareVersions(r.v1, r.cond, r.v2), r.expected) << r.v1 << r.cond << r.v2;
  // Malformed versions raise, so a caller cannot mistake them for a comparison that came out
  // false.
  EXPECT_THROW(compareVersions("1-2-3", "==", "1"), ValueError);
  EXPECT_THROW(compareVersions(std::string(33, '1'), "==", "1"), ValueError);
  try {
    compareVersions("1", "!=", "2");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Bad condition != provided to compare_versions");
  }
}

TEST(Chunk, GroupsLazily) {
  std::vector<int> five{1, 2, 3, 4, 5};
  std::vector<std::vector<int>> groups;
  // The callback's result says whether to go on. The last group holds whatever is left, here the 5
  // alone.
  chunk(five.begin(), five.end(), 2, [&](const std::vector<int>& g) {
    groups.push_back(g);
    return true;
  });
  EXPECT_EQ(groups, (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
  groups.clear();
  chunk(five.begin(), five.end(), 2, [&](const std::vector<int>& g) {
    groups.push_back(g);
    return false;
  });
  // Returning false ended the run after the group {1, 2}, so the later elements were not
  // delivered.
  EXPECT_EQ(groups.size(), 1u);
  // A group size of zero must return without a call and without looping forever. The comma
  // expression records the failure and still yields the bool a callback has to return.
  chunk(five.begin(), five.end(), 0, [&](const std::vector<int>&) { return ADD_FAILURE(), true; });
}

TEST(TruncateLogData, CutsAtNextLine) {
  // The last 15 characters are " two", a newline and "line three". They begin in the middle of a
  // line, so that piece is dropped up to the newline.
  EXPECT_EQ(truncateLogData("line one\nline two\nline three", 15), "line three");
  EXPECT_EQ(truncateLogData("short", 10), "short");
  // With no newline in the part that is kept there is no line start to move to, and the last three
  // characters stay.
  EXPECT_EQ(truncateLogData("abcdefgh", 3), "fgh");
  EXPECT_EQ(truncateLogData("\xc3\xbc\xc3\xbc\xc3\xbc", 2), "\xc3\xbc\xc3\xbc");  // characters, not bytes
}

TEST(FindFiles, PatternsLinksAndOrder) {
  TempDir dir;
  test::writeFile(dir / "a/keep.txt", "1");
  test::writeFile(dir / "a/skip.log", "1");
  test::writeFile(dir / "CVS/x", "1");
  test::writeFile(dir / "top.txt", "1");
  ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  // Directories are read in no fixed order, so results are sorted before they are compared.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  FindFilesOptions o;
  o.excludeDir = "^CVS$";
  o.excludeFile = "\\.log$";
  // Excluding a directory takes its content along: CVS/x is missing too. The link leads to a
  // directory but is listed as one entry, with nothing below it.
  EXPECT_EQ(sorted(findFiles(dir.path(), o)), (std::vector<std::string>{"a", "a/keep.txt", "link", "top.txt"}));
  o.followLinks = true;
  o.returnDirs = false;
  // Once followed, the link is entered like a directory, so keep.txt appears under both paths.
  // With returnDirs off, neither a nor link is listed itself.
  EXPECT_EQ(sorted(findFiles(dir.path(), o)),
            (std::vector<std::string>{"a/keep.txt", "link/keep.txt", "top.txt"}));
  FindFilesOptions noLinks;
  noLinks.returnLinks = false;
  noLinks.includeFile = "txt";
  noLinks.prefix = "p";
  // includeFile filters files alone: x and skip.log are gone while their directories stay. The
  // prefix is put before each path with a slash.
  EXPECT_EQ(sorted(findFiles(dir.path(), noLinks)),
            (std::vector<std::string>{"p/CVS", "p/a", "p/a/keep.txt", "p/top.txt"}));
  int seen = 0;
  // The callback returns false at its second call. The tree has more than two entries, so a count
  // of 2 shows that the walk stopped there.
  findFilesGenerator(dir.path(), {}, [&](const std::string&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(Utilities, Md5RemoveDirectoryCdAndNetworks) {
  TempDir dir;
  test::writeFile(dir / "f", "abc");
  EXPECT_EQ(md5sum(dir / "f"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_THROW(md5sum(dir / "missing"), FileNotFoundError);

  // The name holds bytes that are not valid UTF-8, so removal has to work with raw names and must
  // not decode them.
  test::writeFile(dir / "tree/sub/\xff\xfe name", "x");
  removeDirectory(dir / "tree");
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
  EXPECT_THROW(removeDirectory(dir / "tree"), FileNotFoundError);

  const auto before = std::filesystem::current_path();
  try {
    // The working directory belongs to the whole process. The exception leaves the block early, so
    // the destructor of scope has to restore the old directory during unwinding.
    cd scope(dir.path());
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(dir.path()));
    throw RuntimeError("x");
  } catch (const RuntimeError&) {
  }
  EXPECT_EQ(std::filesystem::current_path(), before);

  EXPECT_TRUE(ipAddressInNetwork("192.168.1.5", "192.168.1.0/24"));
  EXPECT_FALSE(ipAddressInNetwork("192.168.2.5", "192.168.1.0/24"));
  // An IPv4-mapped address is judged by the IPv4 address inside it. Another IPv6 address is simply
  // not in an IPv4 network, which is false and no error.
  EXPECT_TRUE(ipAddressInNetwork("::ffff:10.1.2.3", "10.0.0.0/8"));
  EXPECT_FALSE(ipAddressInNetwork("fe80::1", "10.0.0.0/8"));
  EXPECT_TRUE(ipAddressInNetwork("2001:db8::1", "2001:db8::/32"));
  // The network has a bit set beyond its 24-bit prefix, so it is refused and not silently cut to
  // 192.168.1.0.
  EXPECT_THROW(ipAddressInNetwork("192.168.1.5", "192.168.1.1/24"), ValueError);
  EXPECT_THROW(ipAddressInNetwork("nonsense", "10.0.0.0/8"), ValueError);

  const std::string r = randomString(200);
  EXPECT_EQ(r.size(), 200u);
  EXPECT_EQ(r.find_first_not_of(RANDOM_STRING_CHARACTERS), std::string::npos);
  // The length counts characters, not bytes: three characters of two bytes each. With one
  // character to choose from, the random result is known.
  EXPECT_EQ(randomString(3, "\xc3\xbc"), "\xc3\xbc\xc3\xbc\xc3\xbc");
  // The moment is midnight UTC at the start of 1971, still 1970 in time zones to the west; the
  // length is right for either date.
  EXPECT_EQ(timestamp(86400 * 365, true).size(), 10u);
}

}  // namespace
}  // namespace zuvo::legacy

namespace zuvo::legacy {
namespace {

Value client(const std::string& id, const std::string& description) {
  return Value(ObjectPtr(common::BaseObject::create("ZuvoClient", {{"id", id}, {"description", description}})));
}

TEST(ObjectJson, RoundTripKeepsObjectsInListsAndNestedMaps) {
  const Value original(Map{{"hosts", Value(List{client("a.domain.test", "first"), client("b.domain.test", "x")})},
                           {"one", client("c.domain.test", "third")},
                           {"n", 3}});
  const std::string text = toJson(original);
  // Serialised deeply: the objects inside the map are wire maps in the text.
  EXPECT_NE(text.find(R"("type":"ZuvoClient")"), std::string::npos);
  // client() sets no ident; serialising adds it, here equal to the id.
  EXPECT_NE(text.find(R"("ident":"c.domain.test")"), std::string::npos);

  // fromJson converts the top level and lists at the top only (not deep).
  Value back = fromJson(text);
  ASSERT_TRUE(back.isMap());
  EXPECT_TRUE(back.asMap().find("one")->isMap());
  const Value& sent = *original.asMap().find("hosts");
  // Sent by itself the list is the top level, so its elements do become objects again.
  Value hosts = fromJson(toJson(sent));
  ASSERT_EQ(hosts.asList().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const common::BaseObject* decoded = common::asBaseObject(hosts.asList()[i]);
    ASSERT_NE(decoded, nullptr);
    const common::BaseObject* before = common::asBaseObject(sent.asList()[i]);
    EXPECT_TRUE(*decoded == *before);
    EXPECT_EQ(decoded->get("description").asText(), before->get("description").asText());
  }
  // A second serialisation gives the same text, so decoding neither lost nor added an attribute.
  EXPECT_EQ(toJson(hosts), toJson(sent));
}

TEST(ObjectJson, ObjectTypeAndPreventObjectCreation) {
  // The text names no type, so the second argument supplies the class to build.
  Value typed = fromJson(R"({"id": "d.domain.test"})", std::string("ZuvoClient"));
  ASSERT_NE(common::asBaseObject(typed), nullptr);
  EXPECT_EQ(common::asBaseObject(typed)->getType(), "ZuvoClient");

  Value plain = fromJson(R"({"type": "ZuvoClient", "id": "d.domain.test"})", std::nullopt, true);
  ASSERT_TRUE(plain.isMap());
  EXPECT_EQ(plain.asMap().find("id")->asText(), "d.domain.test");

  // The same map stays a map or becomes an object depending on the flag alone, so the type entry
  // survived fromJson above.
  EXPECT_TRUE(deserialize(plain, true).isMap());
  EXPECT_NE(common::asBaseObject(deserialize(plain)), nullptr);
  // Not deep: an object map inside a map stays a map.
  Value nested(Map{{"inner", plain}});
  EXPECT_TRUE(deserialize(nested).asMap().find("inner")->isMap());

  EXPECT_THROW(fromJson("{not json"), ValueError);
}

// Equal addresses show that the older names are the very same functions and not wrappers that
// could drift apart.
TEST(OlderNames, AreTheCommonCoreFunctions) {
  EXPECT_EQ(&generateZuvoHostKey, &common::generate_zuvo_host_key);
  EXPECT_EQ(&ipAddressInNetwork, &common::ip_address_in_network);
  const std::string key = generateZuvoHostKey();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::legacy
