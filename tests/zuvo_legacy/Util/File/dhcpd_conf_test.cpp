// The DHCP configuration file model, checked against Debian's own DHCP
// server ("dhcpd -t", which only reads the file) where files are written.
#include "zuvo_legacy/Util/File/dhcpd_conf.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/backend/log_capture.hpp"
#include "support/dhcpd_tokens.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy {
namespace {

using backend::testing::LogCapture;

using test::readFile;
using test::TempDir;
using test::writeFile;

// A file of every kind of thing the grammar allows: a statement and a
// comment on one line, a one-line host block, a multi-line statement,
// comments on a "{" line and after a "}", nested groups in a subnet,
// quoted ";" and mixed line ends and indentation.
const std::string kMixed =
    "# global comment\r\n"
    "ddns-update-style none;  # trailing comment\n"
    "option domain-name \"example.org\";\n"
    "\n"
    "option domain-name-servers 10.0.0.1,\n"
    "    10.0.0.2;\n"
    "subnet 10.0.0.0 netmask 255.255.255.0 { # subnet comment\n"
    "  option routers 10.0.0.1;\r\n"
    "   group {\n"
    "        next-server   10.0.0.1;\n"
    "\tfilename \"pxelinux.0\";\n"
    "        host one { fixed-address 10.0.0.5; hardware ethernet 00:11:22:33:44:55; }\n"
    "        host two {\n"
    "          ddns-hostname \"a;b\";\n"
    "          fixed-address 10.0.0.6;\n"
    "          hardware ethernet 00:11:22:33:44:66;\n"
    "        }\n"
    "   } # after group\n"
    "}\n";

// Written back: line ends "\n", one blank between components of a line,
// each line with the indentation it had (one that followed another thing on
// its line: that line's indentation and a tab).
const std::string kMixedWritten =
    "# global comment\n"
    "ddns-update-style none; # trailing comment\n"
    "option domain-name \"example.org\";\n"
    "\n"
    "option domain-name-servers 10.0.0.1, 10.0.0.2;\n"
    "subnet 10.0.0.0 netmask 255.255.255.0 {\n"
    "\t# subnet comment\n"
    "  option routers 10.0.0.1;\n"
    "   group {\n"
    "        next-server 10.0.0.1;\n"
    "\tfilename \"pxelinux.0\";\n"
    "        host one {\n"
    "        \tfixed-address 10.0.0.5; hardware ethernet 00:11:22:33:44:55;\n"
    "        }\n"
    "        host two {\n"
    "          ddns-hostname \"a;b\";\n"
    "          fixed-address 10.0.0.6;\n"
    "          hardware ethernet 00:11:22:33:44:66;\n"
    "        }\n"
    "   }\n"
    "   \t# after group\n"
    "}\n";

// Groups with scores 0, 2 and 2 for the host parameters used below, and a
// filename given by the subnet.
const std::string kGroups =
    "subnet 192.168.1.0 netmask 255.255.255.0 {\n"
    "\tfilename \"linux/pxelinux.0\";\n"
    "\tgroup {\n"
    "\t\tdefault-lease-time 600;\n"
    "\t}\n"
    "\tgroup {\n"
    "\t\tnext-server 192.168.1.1;\n"
    "\t\tddns-updates on;\n"
    "\t}\n"
    "\tgroup {\n"
    "\t\tnext-server 192.168.1.1;\n"
    "\t\tddns-updates on;\n"
    "\t}\n"
    "}\n"
    "host other {\n"
    "\tfixed-address 10.9.9.9;\n"
    "\thardware ethernet aa:bb:cc:dd:ee:ff;\n"
    "}\n";

class DHCPDConfTest : public ::testing::Test {
 protected:
  std::string path(const std::string& content) {
    writeFile(dir / "dhcpd.conf", content);
    return dir / "dhcpd.conf";
  }
  /// Reads `content`, writes it back and returns the written text.
  std::string roundTrip(const std::string& content) {
    DHCPDConfFile file(path(content));
    file.parse();
    file.generate();
    return readFile(dir / "dhcpd.conf");
  }
  /// Debian's DHCP server accepts the file (it only checks the syntax; the
  /// lease and process-id files it is told of lie in the test's directory).
  void expectDhcpdAccepts(const std::string& file) {
    auto r = test::runProcess({"/usr/sbin/dhcpd", "-t", "-q", "-cf", file, "-lf", dir / "dhcpd.leases", "-pf",
                               dir / "dhcpd.pid"});
    EXPECT_EQ(r.exitCode, 0) << readFile(file) << "\n" << r.err;
  }

  TempDir dir;
};

TEST_F(DHCPDConfTest, MixedFileIsWrittenByteForByte) {
  expectDhcpdAccepts(path(kMixed));
  EXPECT_EQ(roundTrip(kMixed), kMixedWritten);
  expectDhcpdAccepts(dir / "dhcpd.conf");
  // Written again without changes, the file stays as it is.
  EXPECT_EQ(roundTrip(kMixedWritten), kMixedWritten);
}

TEST_F(DHCPDConfTest, TreeRemembersLinesAndTypes) {
  DHCPDConfFile file(path(kMixed));
  file.parse();
  auto* global = file.getGlobalBlock();
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global->endLine, 19);
  auto subnets = global->getBlocks("subnet");
  ASSERT_EQ(subnets.size(), 1u);
  EXPECT_EQ(subnets[0]->settings, (std::vector<std::string>{"subnet", "10.0.0.0", "netmask", "255.255.255.0"}));
  EXPECT_EQ(subnets[0]->repr(), "<DHCPDConf_Block(7, 19)>");
  auto hosts = global->getBlocks("host", true);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0]->getShifting(), "        ");
  EXPECT_EQ(Value(hosts[1]->getParameters_hash()),
            Value(Map{{"ddns-hostname", Value("a;b")}, {"fixed-address", Value("10.0.0.6")},
                      {"hardware", Value("ethernet 00:11:22:33:44:66")}}));
  // Inherited up to the global block; options as lists.
  auto inherited = hosts[0]->getParameters_hash("global");
  EXPECT_EQ(inherited.at("filename"), Value("pxelinux.0"));
  EXPECT_EQ(inherited.at("ddns-update-style"), Value("none"));
  EXPECT_EQ(hosts[0]->getOptions_hash("global").at("domain-name-servers"), Value::list({"10.0.0.1", "10.0.0.2"}));
  EXPECT_TRUE(hosts[0]->getOptions_hash().empty());
  EXPECT_EQ(hosts[0]->getParameters("subnet").size(), 4u);  // own two, the group's two, not the subnet's
  // The statement that spanned lines 5 and 6 stands at its ";".
  EXPECT_EQ(global->getOptions()[1]->startLine, 6);
}

TEST_F(DHCPDConfTest, OptionValuesAreSplitOutsideQuotes) {
  DHCPDConfFile file(path(""));
  file.parse({"option a \"x, y\", 'p q', z,;\n", "option b;\n", "option c 1,\"\",3;\n"});
  auto options = file.getGlobalBlock()->getOptions();
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0]->value, (std::vector<std::string>{"x, y", "p q", "z"}));
  EXPECT_TRUE(options[1]->value.empty());
  EXPECT_EQ(options[2]->value, (std::vector<std::string>{"1", "", "3"}));
  // A statement read from the file is written as read: its tokens stay.
  EXPECT_EQ(options[0]->asText(), "option a \"x, y\", 'p q', z,;");
}

TEST_F(DHCPDConfTest, MalformedFilesFailAndStayUntouched) {
  for (const std::string& content : {std::string("a 1;\n;\n"), std::string("option;\n"), std::string("{\n}\n"),
                                     std::string("a 1;\n}\nb 2;\n"), std::string("}\n\n")}) {
    SCOPED_TRACE(content);
    DHCPDConfFile file(path(content));
    EXPECT_THROW(file.parse(), ValueError);
    EXPECT_FALSE(file.parsed());
    EXPECT_EQ(readFile(dir / "dhcpd.conf"), content);
  }
}

TEST_F(DHCPDConfTest, FailedReadKeepsTheOldTree) {
  DHCPDConfFile file(path("a 1;\n"));
  file.parse();
  auto* before = file.getGlobalBlock();
  writeFile(dir / "dhcpd.conf", "b;\n;\n");
  EXPECT_THROW(file.parse(), ValueError);
  EXPECT_EQ(file.getGlobalBlock(), before);
  std::filesystem::remove(dir / "dhcpd.conf");
  EXPECT_THROW(file.parse(), FileNotFoundError);
  EXPECT_EQ(file.getGlobalBlock(), before);
  DHCPDConfFile empty(dir / "none.conf");
  try {
    empty.generate();
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Got no data to write");
  }
}

TEST_F(DHCPDConfTest, QuotingTable) {
  struct Case {
    const char* key;
    Value value;
    const char* text;
  };
  const Case parameters[] = {
      {"ddns-updates", Value("yes"), "ddns-updates on;"},
      {"ddns-updates", Value("Off"), "ddns-updates off;"},
      {"filename", Value("pxelinux.0"), "filename \"pxelinux.0\";"},
      {"filename", Value("linux/pxelinux.0"), "filename \"linux/pxelinux.0\";"},
      {"server-name", Value("boot"), "server-name \"boot\";"},
      {"ddns-domainname", Value("example"), "ddns-domainname \"example\";"},
      {"next-server", Value("192.168.1.1"), "next-server 192.168.1.1;"},
      {"other", Value("a.b"), "other \"a.b\";"},
      {"other", Value("it's"), "other \"it's\";"},
      {"other", Value("a;b"), "other \"a;b\";"},
      {"other", Value("x{y}"), "other \"x{y}\";"},
      {"other", Value("x#y"), "other \"x#y\";"},
      {"range", Value("10.0.0.10 10.0.0.20"), "range 10.0.0.10 10.0.0.20;"},
  };
  for (const auto& c : parameters) {
    DHCPDConf_Parameter p(-1, nullptr, c.key, c.value);
    EXPECT_EQ(p.asText(), c.text) << c.value.repr();
  }
  struct OptionCase {
    const char* key;
    std::vector<std::string> values;
    const char* text;
  };
  const OptionCase options[] = {
      {"domain-name", {"example.org"}, "option domain-name \"example.org\";"},
      {"domain-search", {"a", "b"}, "option domain-search \"a\", \"b\";"},
      {"root-path", {"10.0.0.1:/srv"}, "option root-path \"10.0.0.1:/srv\";"},
      {"routers", {"10.0.0.1", "10.0.0.2"}, "option routers 10.0.0.1, 10.0.0.2;"},
      {"x", {"a,b"}, "option x \"a,b\";"},
      {"x", {"boot.efi"}, "option x \"boot.efi\";"},
  };
  for (const auto& c : options) {
    DHCPDConf_Option o(-1, nullptr, c.key, c.values);
    EXPECT_EQ(o.asText(), c.text);
  }
}

// A value read bare is written bare, whatever its shape (the server refuses
// `next-server "boot.local";`), and one read quoted stays quoted.
TEST_F(DHCPDConfTest, ValuesReadBareStayBareAndQuotedStayQuoted) {
  const std::pair<const char*, const char*> cases[] = {
      {"next-server boot.local;\n", "next-server boot.local;\n"},
      {"host a {\n\tserver-name boot;\n\tfilename pxe;\n}\n", "host a {\n\tserver-name boot;\n\tfilename pxe;\n}\n"},
      {"option routers gw.local;\n", "option routers gw.local;\n"},
      {"option domain-name example;\n", "option domain-name example;\n"},
      {"option zv code 250 = text;\noption zv word;\n", "option zv code 250 = text;\noption zv word;\n"},
      {"filename \"yes\";\nserver-name \"OFF\";\n", "filename \"yes\";\nserver-name \"OFF\";\n"},
      {"option zv code 250 = string;\noption zv 01:02;\n", "option zv code 250 = string;\noption zv 01:02;\n"},
  };
  for (const auto& [file, written] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(roundTrip(file), written);
  }
}

// Every statement value of the tree but those of the host "new", with the
// heads of the blocks it stands in.
List statementValues(const DHCPDConf_Block& block, const std::string& where = "") {
  List out;
  for (const auto& c : block.components) {
    if (auto* p = dynamic_cast<const DHCPDConf_Parameter*>(c.get()))
      out.push_back(Value::list({where, p->key, p->value}));
    else if (auto* o = dynamic_cast<const DHCPDConf_Option*>(c.get()))
      out.push_back(Value::list({where, "option " + o->key, Value(List(o->value.begin(), o->value.end()))}));
    else if (auto* b = dynamic_cast<const DHCPDConf_Block*>(c.get())) {
      if (b->type == "host" && b->settings.size() > 1 && b->settings[1] == "new") continue;
      std::string head;
      for (const auto& s : b->settings) head += (head.empty() ? "" : " ") + s;
      for (Value& v : statementValues(*b, where + "/" + head)) out.push_back(std::move(v));
    }
  }
  return out;
}

// Files the DHCP server accepts, with quoted strings holding escaped quotes,
// backslashes, control characters and the characters that end statements.
// After a host operation each file is still accepted, every other statement
// holds what it held, and writing the file once more changes nothing.
TEST_F(DHCPDConfTest, QuotedStringsSurviveHostOperations) {
  struct Case {
    std::string file;
    std::string key;  // a statement of the global block or of its first block
    Value value;
  };
  const Case cases[] = {
      {"filename \"pxe\\\";x.0\";\n", "filename", Value("pxe\";x.0")},
      {"host a {\n\thardware ethernet 00:11:22:33:44:55;\n\tfilename \"a;b\\\"c\";\n}\n", "filename",
       Value("a;b\"c")},
      {"filename \"a\\\\b\";\n", "filename", Value("a\\b")},
      {"filename \"a\\\\\";\n", "filename", Value("a\\")},
      {"filename \"a\\tb\\001c\\x41\";\n", "filename", Value("a\tb\001cA")},
      {"server-name \"it's\";\n", "server-name", Value("it's")},
      {"ddns-hostname \"a;b {c} #d\";\n", "ddns-hostname", Value("a;b {c} #d")},
      {"ddns-hostname \"\\\"quoted\\\"\";\n", "ddns-hostname", Value("\"quoted\"")},
      {"option domain-name \"a\\\"b\\\\c\";\n", "option domain-name", Value::list({"a\"b\\c"})},
      {"option domain-search \"a.com\", \"b\\\",c.com\";\n", "option domain-search", Value::list({"a.com", "b\",c.com"})},
      {"class \"pxe\" {\n\tmatch if substring (option vendor-class-identifier, 0, 9) = \"PXE;\\\"Client\";\n}\n",
       "match", Value("if substring (option vendor-class-identifier, 0, 9) = \"PXE;\\\"Client\"")},
      {"filename = concat(\"a\\\"\", \"b;\");\n", "filename", Value("= concat(\"a\\\"\", \"b;\")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = path(c.file);
    expectDhcpdAccepts(file);
    DHCPDConfFile before(file);
    before.parse();
    const List values = statementValues(*before.getGlobalBlock());
    bool found = false;
    for (const Value& v : values)
      if (v.asList()[1] == Value(c.key)) {
        EXPECT_EQ(v.asList()[2], c.value);
        found = true;
      }
    EXPECT_TRUE(found) << c.key;

    DHCPDConfFile changed(file);
    changed.addHost(Value("new"), Value("00:00:00:00:00:01"), Value("10.0.0.1"), Value("10.0.0.1"), Value(Map()));
    changed.generate();
    expectDhcpdAccepts(file);
    const std::string written = readFile(file);

    DHCPDConfFile after(file);
    after.parse();
    EXPECT_EQ(Value(statementValues(*after.getGlobalBlock())), Value(values)) << written;
    ASSERT_TRUE(after.getHost(Value("new")).has_value()) << written;
    after.generate();
    EXPECT_EQ(readFile(file), written);
  }
}

// What the writer makes of a value reads back as that value.
TEST_F(DHCPDConfTest, WrittenValuesReadBackTheSame) {
  const std::vector<std::string> texts = {
      "a\";\"b", "pxe\";x.0", "\"abc\"", "a\\b", "\"a\" \"b\"", "tab\there", "it's", "x\\", "a\"b\"", "\"",
      "if x = \"a;b\"", "back\\\\slashes\\\"",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    DHCPDConf_Parameter parameter(-1, nullptr, "x", Value(text));
    DHCPDConf_Option option(-1, nullptr, "x", {text, "second"});
    DHCPDConfFile file(path(parameter.asText() + "\n" + option.asText() + "\n"));
    file.parse();
    auto* global = file.getGlobalBlock();
    ASSERT_EQ(global->getParameters().size(), 1u) << readFile(dir / "dhcpd.conf");
    EXPECT_EQ(global->getParameters()[0]->value, Value(text)) << readFile(dir / "dhcpd.conf");
    ASSERT_EQ(global->getOptions().size(), 1u) << readFile(dir / "dhcpd.conf");
    EXPECT_EQ(global->getOptions()[0]->value, (std::vector<std::string>{text, "second"})) << readFile(dir / "dhcpd.conf");
  }
}

// A quoted value keeps every character of its string (blanks, tabs and line
// ends, also escaped ones at its end), and an empty one is an empty value:
// the server accepts every written file, and each rewrite reads back the
// same values and writes the same text.
TEST_F(DHCPDConfTest, QuotedEmptyAndBlankValuesStayQuotedStrings) {
  struct Case {
    std::string file;
    List values;  // every statement value after the first reading
  };
  const Case cases[] = {
      {"option root-path \"\";\n", {Value::list({"", "option root-path", Value::list({""})})}},
      {"option root-path \" \";\n", {Value::list({"", "option root-path", Value::list({" "})})}},
      {"option root-path \"\\t\";\n", {Value::list({"", "option root-path", Value::list({"\t"})})}},
      {"option root-path \"\t\";\n", {Value::list({"", "option root-path", Value::list({"\t"})})}},
      {"option host-name \"  \";\n", {Value::list({"", "option host-name", Value::list({"  "})})}},
      {"option root-path \" b\\t\" ;\n", {Value::list({"", "option root-path", Value::list({" b\t"})})}},
      {"option domain-name \"\";\n", {Value::list({"", "option domain-name", Value::list({""})})}},
      {"option merit-dump \"\";\n", {Value::list({"", "option merit-dump", Value::list({""})})}},
      {"option domain-search \"\", \"b.com\";\n",
       {Value::list({"", "option domain-search", Value::list({"", "b.com"})})}},
      {"option domain-search \"b.com\", \" \";\n",
       {Value::list({"", "option domain-search", Value::list({"b.com", " "})})}},
      {"filename \"\";\n", {Value::list({"", "filename", ""})}},
      {"filename \" \";\n", {Value::list({"", "filename", " "})}},
      {"host a {\n\thardware ethernet 00:11:22:33:44:55;\n\toption root-path \"\";\n}\n",
       {Value::list({"/host a", "hardware", "ethernet 00:11:22:33:44:55"}),
        Value::list({"/host a", "option root-path", Value::list({""})})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = path(c.file);
    expectDhcpdAccepts(file);
    std::string previous;
    for (int rewrite = 1; rewrite <= 3; ++rewrite) {
      SCOPED_TRACE(rewrite);
      DHCPDConfFile conf(file);
      conf.parse();
      EXPECT_EQ(Value(statementValues(*conf.getGlobalBlock())), Value(c.values)) << readFile(file);
      conf.generate();
      expectDhcpdAccepts(file);
      const std::string written = readFile(file);
      if (rewrite > 1) {
        EXPECT_EQ(written, previous);
      }
      previous = written;
    }
  }
  EXPECT_EQ(DHCPDConf_Option(-1, nullptr, "x", {""}).asText(), "option x \"\";");
  EXPECT_EQ(DHCPDConf_Parameter(-1, nullptr, "x", Value("")).asText(), "x \"\";");
}

// The server ends a comment only at a line feed: a comment holding a
// character at which other readers end a line keeps its tail, which a host
// operation must not bring to life (as a statement, or as text that breaks
// the file).
TEST_F(DHCPDConfTest, CommentsRunToTheLineFeedWhateverTheyHold) {
  const std::vector<std::string> breaks = {"\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\xc2\x85", "\xe2\x80\xa8",
                                           "\xe2\x80\xa9",
                                           "\x85"};  // a Latin-1 file's NEL
  for (const std::string& brk : breaks) {
    SCOPED_TRACE(Value(brk).repr());
    const std::string statement = "# old note" + brk + "deny booting;";
    const std::string broken = "\t# other" + brk + "not a statement {";
    const std::string content = statement + "\nsubnet 10.0.0.0 netmask 255.255.255.0 {\n" + broken +
                                "\n\thost a {\n\t\thardware ethernet 00:00:00:00:00:0a;\n\t\tfixed-address 10.0.0.10;"
                                "\n\t}\n}\n";
    const std::string file = path(content);
    expectDhcpdAccepts(file);
    const auto before = test::dhcpdTokens(content);
    for (int step = 0; step < 2; ++step) {
      DHCPDConfFile conf(file);
      if (step == 0) conf.addHost(Value("new"), Value("00:00:00:00:00:01"), Value("10.0.0.1"), Value("10.0.0.1"));
      else conf.deleteHost(Value("a"));
      conf.generate();
      const std::string written = readFile(file);
      expectDhcpdAccepts(file);
      EXPECT_NE(written.find(statement + "\n"), std::string::npos) << written;
      EXPECT_NE(written.find(broken + "\n"), std::string::npos) << written;
      EXPECT_EQ(test::firstDifference(test::withoutHosts(before, {"new", "a"}),
                                      test::withoutHosts(test::dhcpdTokens(written), {"new", "a"})),
                "")
          << written;
      DHCPDConfFile again(file);
      again.parse();
      EXPECT_TRUE(again.getGlobalBlock()->getParameters().empty()) << written;
    }
  }
}

// Statements the model has no part for (expressions, record and array
// declarations, conditionals, event blocks, switch labels, strings with runs
// of blanks in block heads) keep the server's tokens through a host
// operation, and a file the model read once reads the same again.
TEST_F(DHCPDConfTest, StatementsAreWrittenBackWithTheTokensTheServerRead) {
  const std::vector<std::string> statements = {
      "option host-name = concat(\"pc-\", binary-to-ascii(16, 8, \"-\", substring(hardware, 1, 6)));",
      "option sip-srv code 120 = { unsigned integer 8, ip-address };\noption sip-srv 1 10.0.0.5;",
      "option zv-rec code 232 = array of { ip-address, unsigned integer 16 };\n"
      "option zv-rec 10.0.0.1 5, 10.0.0.2 6;",
      "option zv-rec code 232 = {\n  unsigned integer 8, # kind\n  text };\noption zv-rec 1 \"a  b\";",
      "option vendor-class-identifier = \"PXE  Client\";",
      "class \"pxe  clients\" {\n\tmatch if substring (option vendor-class-identifier, 0, 9) = \"PXE  C{\";\n}",
      "if option user-class = \"a   b\" { max-lease-time 100; } elsif exists user-class { max-lease-time 5; }\n"
      "else { max-lease-time 7; }",
      "on commit { log (info, concat(\"commit  \", binary-to-ascii(10, 8, \".\", leased-address))); }",
      "switch (option host-name) { case \"a\": max-lease-time 5; default: max-lease-time 6; }",
      // A case that does nothing, standing last.
      "switch (option host-name) { case \"a\": max-lease-time 5; case \"b\": }",
      "switch (option host-name) { case \"a\": max-lease-time 5; case \"b\":\n # none\n}",
      "switch (option host-name) {\n\tcase \"a\": max-lease-time 5;\n\tcase \"b\": case \"c\":\n}",
      // Record declarations in every spacing the server reads.
      "option zv-rec code 232=array of {ip-address, unsigned integer 16};\noption zv-rec 10.0.0.1 5;",
      "option zv-rec code 232 =array of {ip-address, unsigned integer 16};\noption zv-rec 10.0.0.1 5;",
      "option zv-rec code 232= array of{ip-address,unsigned integer 16};\noption zv-rec 10.0.0.1 5;",
      "option zv-rec code 232={unsigned integer 8, ip-address};\noption zv-rec 1 10.0.0.5;",
      "option zv-rec code 232\n=\narray\nof\n{ ip-address, unsigned integer 16 }\n;\noption zv-rec 10.0.0.1 5;",
      "OPTION zv-rec CODE 232 = Array Of { ip-address, unsigned integer 16 };\noption zv-rec 10.0.0.1 5;",
      "filename \"a\tb  c\";",
      "option root-path \"10.0.0.1:/srv\\n\";\noption zv-text code 250 = text;\noption zv-text \"tab\\t\";",
  };
  for (const std::string& statement : statements) {
    SCOPED_TRACE(statement);
    const std::string content = statement + "\nsubnet 10.0.0.0 netmask 255.255.255.0 {\n}\n";
    const std::string file = path(content);
    expectDhcpdAccepts(file);
    DHCPDConfFile conf(file);
    conf.addHost(Value("new"), Value("00:00:00:00:00:01"), Value("10.0.0.1"), Value("10.0.0.1"));
    conf.generate();
    const std::string written = readFile(file);
    expectDhcpdAccepts(file);
    EXPECT_EQ(test::firstDifference(test::dhcpdTokens(content),
                                    test::withoutHosts(test::dhcpdTokens(written), {"new"})),
              "")
        << written;
    DHCPDConfFile again(file);
    again.parse();
    again.generate();
    EXPECT_EQ(readFile(file), written);
  }
}

// A quoted yes/no/on/off/true/false is text, not a truth value; a string's
// escaped line end or tab at its end is part of the value.
TEST_F(DHCPDConfTest, QuotedValuesStayTheTextTheyHold) {
  DHCPDConfFile file(path("filename \"yes\";\nserver-name \"Off\";\nddns-updates on;\n"
                          "option root-path \"/srv\\n\";\noption domain-name \"x\\t\";\n"));
  file.parse();
  const Map parameters = file.getGlobalBlock()->getParameters_hash();
  EXPECT_EQ(parameters.at("filename"), Value("yes"));
  EXPECT_EQ(parameters.at("server-name"), Value("Off"));
  EXPECT_EQ(parameters.at("ddns-updates"), Value(true));
  const Map options = file.getGlobalBlock()->getOptions_hash();
  EXPECT_EQ(options.at("root-path"), Value::list({"/srv\n"}));
  EXPECT_EQ(options.at("domain-name"), Value::list({"x\t"}));
}

// The file is bytes to the server: what an operation does not touch is
// written back as it was read, whatever the encoding.
TEST_F(DHCPDConfTest, BytesThatAreNotUtf8AreWrittenBackAsRead) {
  const std::string content =
      "# Gr\xfc\xdf" "e\n"
      "option domain-name \"M\xfcller\";\n"
      "subnet 10.0.0.0 netmask 255.255.255.0 {\n"
      "\tfilename \"\xe9t\xe9.0\";\n"
      "}\n";
  const std::string file = path(content);
  expectDhcpdAccepts(file);
  DHCPDConfFile conf(file);
  conf.addHost(Value("new"), Value("00:00:00:00:00:01"), Value("10.0.0.1"), Value("10.0.0.1"));
  conf.generate();
  EXPECT_EQ(readFile(file),
            "# Gr\xfc\xdf" "e\n"
            "option domain-name \"M\xfcller\";\n"
            "subnet 10.0.0.0 netmask 255.255.255.0 {\n"
            "\tfilename \"\xe9t\xe9.0\";\n"
            "\thost new {\n\t\tfixed-address 10.0.0.1;\n\t\thardware ethernet 00:00:00:00:00:01;\n\t}\n"
            "}\n");
  expectDhcpdAccepts(file);
}

// An IPv6 address as a fixed-address makes the server refuse the whole
// file: it is refused before anything changes, naming the host and the
// address.
TEST_F(DHCPDConfTest, Ipv6FixedAddressIsRefused) {
  const std::string file = path(kGroups);
  DHCPDConfFile conf(file);
  conf.parse();
  for (const char* address : {"fe80::1", "2001:db8::5", "::ffff:10.0.0.1"}) {
    try {
      conf.addHost(Value("new"), Value("00:00:00:00:00:01"), Value(address), Value(address));
      ADD_FAILURE() << "no error for " << address;
    } catch (const BackendBadValueError& e) {
      EXPECT_EQ(e.message(), fmt::format("Host 'new' has the IPv6 address '{}': dhcpd takes only an IPv4 address or "
                                         "a name as a fixed-address",
                                         address));
    }
  }
  conf.generate();
  EXPECT_EQ(readFile(file), kGroups);
}

TEST_F(DHCPDConfTest, RemoveComponentWorksByIdentity) {
  DHCPDConf_GlobalBlock block;
  auto* first = block.addComponent(std::make_unique<DHCPDConf_Parameter>(3, &block, "a", Value("1")));
  block.addComponent(std::make_unique<DHCPDConf_Parameter>(3, &block, "a", Value("1")));
  DHCPDConf_Parameter stranger(3, &block, "a", Value("1"));
  try {
    block.removeComponent(&stranger);
    FAIL() << "no error";
  } catch (const BackendMissingDataError& e) {
    EXPECT_EQ(e.message(), "Component '<DHCPDConf_Parameter(3, 3)>' not found");
  }
  auto removed = block.removeComponent(first);
  EXPECT_EQ(removed.get(), first);
  ASSERT_EQ(block.getComponents().size(), 1u);
  EXPECT_EQ(block.lineRefs.at(3).size(), 1u);
  EXPECT_NE(block.lineRefs.at(3)[0], first);
}

// ---- host operations ----

struct HostCase {
  const char* name;
  const char* ip;
  Map parameters;
  const char* expected;  // the file after addHost
};

class AddHostTest : public DHCPDConfTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(AddHostTest, HostGoesWhereTheScoresSay) {
  const auto& c = GetParam();
  DHCPDConfFile file(path(kGroups));
  file.addHost(Value("NewHost"), Value("00-11-22-33-44-77"), Value(c.ip), Value(c.ip), Value(c.parameters));
  file.generate();
  EXPECT_EQ(readFile(dir / "dhcpd.conf"), c.expected);
  expectDhcpdAccepts(dir / "dhcpd.conf");
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, AddHostTest,
    ::testing::Values(
        HostCase{"SecondOfTwoEqualScores", "192.168.1.20",
                 Map{{"next-server", Value("192.168.1.1")}, {"ddns-updates", Value("true")},
                     {"filename", Value("linux/pxelinux.0")}},
                 "subnet 192.168.1.0 netmask 255.255.255.0 {\n"
                 "\tfilename \"linux/pxelinux.0\";\n"
                 "\tgroup {\n\t\tdefault-lease-time 600;\n\t}\n"
                 "\tgroup {\n\t\tnext-server 192.168.1.1;\n\t\tddns-updates on;\n"
                 "\t\thost newhost {\n\t\t\tfixed-address 192.168.1.20;\n"
                 "\t\t\thardware ethernet 00:11:22:33:44:77;\n\t\t}\n\t}\n"
                 "\tgroup {\n\t\tnext-server 192.168.1.1;\n\t\tddns-updates on;\n\t}\n"
                 "}\n"
                 "host other {\n\tfixed-address 10.9.9.9;\n\thardware ethernet aa:bb:cc:dd:ee:ff;\n}\n"},
        HostCase{"OnlyNegativeScoresGiveTheSubnet", "192.168.1.21",
                 Map{{"next-server", Value("192.168.1.9")}, {"default-lease-time", Value("7200")}},
                 "subnet 192.168.1.0 netmask 255.255.255.0 {\n"
                 "\tfilename \"linux/pxelinux.0\";\n"
                 "\tgroup {\n\t\tdefault-lease-time 600;\n\t}\n"
                 "\tgroup {\n\t\tnext-server 192.168.1.1;\n\t\tddns-updates on;\n\t}\n"
                 "\tgroup {\n\t\tnext-server 192.168.1.1;\n\t\tddns-updates on;\n\t}\n"
                 "\thost newhost {\n\t\tfixed-address 192.168.1.21;\n"
                 "\t\thardware ethernet 00:11:22:33:44:77;\n"
                 "\t\tnext-server 192.168.1.9;\n\t\tdefault-lease-time 7200;\n\t}\n"
                 "}\n"
                 "host other {\n\tfixed-address 10.9.9.9;\n\thardware ethernet aa:bb:cc:dd:ee:ff;\n}\n"},
        HostCase{"NoSubnetGivesTheEndOfTheFile", "10.1.1.1", Map{{"filename", Value("x/y.0")}},
                 "subnet 192.168.1.0 netmask 255.255.255.0 {\n"
                 "\tfilename \"linux/pxelinux.0\";\n"
                 "\tgroup {\n\t\tdefault-lease-time 600;\n\t}\n"
                 "\tgroup {\n\t\tnext-server 192.168.1.1;\n\t\tddns-updates on;\n\t}\n"
                 "\tgroup {\n\t\tnext-server 192.168.1.1;\n\t\tddns-updates on;\n\t}\n"
                 "}\n"
                 "host other {\n\tfixed-address 10.9.9.9;\n\thardware ethernet aa:bb:cc:dd:ee:ff;\n}\n"
                 "host newhost {\n\tfixed-address 10.1.1.1;\n\thardware ethernet 00:11:22:33:44:77;\n"
                 "\tfilename \"x/y.0\";\n}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DHCPDConfTest, ExistingNameIsReplacedWithoutRegardToCase) {
  DHCPDConfFile file(path("host Keep {\n\tfixed-address 10.0.0.1;\n\thardware ethernet 00:00:00:00:00:01;\n}\n"
                          "host Client {\n\tfixed-address 10.0.0.2;\n\thardware ethernet 00:00:00:00:00:02;\n}\n"));
  LogCapture log("zuvo.general", 40);
  file.addHost(Value("client"), Value("00:00:00:00:00:02"), Value("10.0.0.3"), Value("10.0.0.3"));
  file.generate();
  EXPECT_EQ(readFile(dir / "dhcpd.conf"),
            "host Keep {\n\tfixed-address 10.0.0.1;\n\thardware ethernet 00:00:00:00:00:01;\n}\n"
            "host client {\n\tfixed-address 10.0.0.3;\n\thardware ethernet 00:00:00:00:00:02;\n}\n");
  EXPECT_TRUE(log.any("Host 'client' already exists in config file '" + (dir / "dhcpd.conf") +
                           "', deleting first"))
      << log.joined();
  expectDhcpdAccepts(dir / "dhcpd.conf");
  EXPECT_EQ(Value(*file.getHost(Value("client"))),
            Value(Map{{"fixed-address", Value("10.0.0.3")}, {"hardware", Value("ethernet 00:00:00:00:00:02")}}));
}

// A host block written with capitals is the client's entry for every
// operation, as it is for addHost: it is found, changed and removed, so the
// server never keeps serving an old reservation.
TEST_F(DHCPDConfTest, HostNamesMatchWithoutLetterCaseInEveryOperation) {
  const std::string other = "host other {\n\tfixed-address 10.0.0.9;\n\thardware ethernet 00:00:00:00:00:09;\n}\n";
  const std::string content =
      "subnet 10.0.0.0 netmask 255.255.255.0 {\n\tHOST WS-0042 {\n\t\tfixed-address 10.0.0.42;\n"
      "\t\thardware ethernet 00:00:00:00:00:42;\n\t}\n}\n" + other;
  struct Case {
    const char* name;
    std::function<void(DHCPDConfFile&)> run;
    std::string written;
  };
  const Case cases[] = {
      {"deleteHost", [](DHCPDConfFile& f) { f.deleteHost(Value("ws-0042")); },
       "subnet 10.0.0.0 netmask 255.255.255.0 {\n}\n" + other},
      {"modifyHost", [](DHCPDConfFile& f) { f.modifyHost(Value("ws-0042"), Value(Map{{"fixed-address", Value("10.0.0.43")}})); },
       "subnet 10.0.0.0 netmask 255.255.255.0 {\n\tHOST WS-0042 {\n\t\tfixed-address 10.0.0.43;\n\t}\n}\n" + other},
      {"addHost", [](DHCPDConfFile& f) {
         f.addHost(Value("ws-0042"), Value("00:00:00:00:00:44"), Value("10.0.0.44"), Value("10.0.0.44"));
       },
       "subnet 10.0.0.0 netmask 255.255.255.0 {\n\thost ws-0042 {\n\t\tfixed-address 10.0.0.44;\n"
       "\t\thardware ethernet 00:00:00:00:00:44;\n\t}\n}\n" + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DHCPDConfFile file(path(content));
    expectDhcpdAccepts(dir / "dhcpd.conf");
    for (const char* asked : {"ws-0042", "WS-0042"}) {
      ASSERT_TRUE(file.getHost(Value(asked)).has_value()) << asked;
      EXPECT_EQ(file.getHost(Value(asked))->get("fixed-address", Value()), Value("10.0.0.42"));
    }
    c.run(file);
    file.generate();
    EXPECT_EQ(readFile(dir / "dhcpd.conf"), c.written);
    expectDhcpdAccepts(dir / "dhcpd.conf");
  }
}

// A byte 0xFF is the end of input for the server's reader: it ends a
// comment, and the rest of the line is read live. A host standing there is
// an entry like any other (adding that client replaces it instead of
// writing a second block the server refuses); a 0xFF outside a comment (the
// end of the server's reading, or its error) makes the file refused.
TEST_F(DHCPDConfTest, ByteFFEndsACommentAsForTheServer) {
  const std::string hidden = "# old entry \xff host ws1 { hardware ethernet 00:00:00:00:00:01; fixed-address 10.0.0.5; }";
  const std::string content = "# note \xff# second note\n" + hidden +
                              "\nsubnet 10.0.0.0 netmask 255.255.255.0 {\n\t# x\xff max-lease-time 60;\n}\n";
  const std::string file = path(content);
  expectDhcpdAccepts(file);
  const auto before = test::dhcpdTokens(content);
  {
    DHCPDConfFile conf(file);
    conf.parse();
    ASSERT_TRUE(conf.getHost(Value("ws1")).has_value());
    EXPECT_EQ(Value(conf.getGlobalBlock()->getBlocks("subnet").front()->getParameters_hash()),
              Value(Map{{"max-lease-time", Value("60")}}));
    conf.generate();
    EXPECT_EQ(test::firstDifference(before, test::dhcpdTokens(readFile(file))), "") << readFile(file);
    expectDhcpdAccepts(file);
  }
  DHCPDConfFile conf(file);
  conf.addHost(Value("ws1"), Value("00:00:00:00:00:01"), Value("10.0.0.6"), Value("10.0.0.6"));
  conf.generate();
  const std::string written = readFile(file);
  expectDhcpdAccepts(file);
  EXPECT_EQ(written.find("host ws1 {"), written.rfind("host ws1 {")) << written;
  EXPECT_EQ(test::firstDifference(test::withoutHosts(before, {"ws1"}),
                                  test::withoutHosts(test::dhcpdTokens(written), {"ws1"})),
            "")
      << written;

  for (const std::string live : {"max-lease-time 60; \xff garbage {\n", "subnet 10.0.0.0 netmask 255.0.0.0 { \xff }\n",
                                 "filename \"a\xff b\";\n"}) {
    SCOPED_TRACE(Value(live).repr());
    DHCPDConfFile refused(path(live));
    EXPECT_THROW(refused.parse(), ValueError);
    EXPECT_FALSE(refused.parsed());
  }
}

// A statement spread over many lines (and a long line of many statements)
// is read whole; reading costs time linear in the file's size (bench/).
TEST_F(DHCPDConfTest, LongStatementsAreReadWhole) {
  std::string servers = "option domain-name-servers 10.0.0.1";
  for (int i = 2; i < 3000; ++i) servers += fmt::format(",\n\t10.0.{}.{}", i / 250, i % 250 + 1);
  std::string line;
  for (int i = 0; i < 3000; ++i) line += fmt::format("max-lease-time {}; ", i);
  DHCPDConfFile file(path(servers + ";\n" + line + "\n"));
  file.parse();
  const auto options = file.getGlobalBlock()->getOptions();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options.front()->value.size(), 2999u);
  EXPECT_EQ(options.front()->startLine, 2999);
  EXPECT_EQ(file.getGlobalBlock()->getParameters_hash().get("max-lease-time", Value()), Value("2999"));
  file.generate();
  expectDhcpdAccepts(dir / "dhcpd.conf");
}

TEST_F(DHCPDConfTest, AddressUsedByAnotherHostIsRefused) {
  struct Case {
    const char* hardware;
    const char* fixed;
    const char* message;
  };
  for (const Case& c : {Case{"00:00:00:00:00:09", "10.9.9.9", "Host 'other' uses the same fixed address"},
                        Case{"AA:BB:CC:DD:EE:FF", "10.0.0.7", "Host 'other' uses the same hardware ethernet address"}}) {
    DHCPDConfFile file(path(kGroups));
    try {
      file.addHost(Value("new"), Value(c.hardware), Value("192.168.1.7"), Value(c.fixed));
      ADD_FAILURE() << "no error";
    } catch (const BackendBadValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    file.generate();
    EXPECT_EQ(readFile(dir / "dhcpd.conf"), kGroups);
  }
}

TEST_F(DHCPDConfTest, SubnetWithoutNetworkFailsBeforeAnythingChanges) {
  const std::string content = "host new {\n\tfixed-address 10.0.0.1;\n}\nsubnet 10.0.0.0 {\n}\n";
  DHCPDConfFile file(path(content));
  EXPECT_THROW(file.addHost(Value("new"), Value("00:00:00:00:00:01"), Value("10.0.0.1"), Value("10.0.0.1")),
               BackendBadValueError);
  EXPECT_EQ(file.getGlobalBlock()->asText(), content);
}

TEST_F(DHCPDConfTest, DeletingAHostLeavesNoEmptyLine) {
  DHCPDConfFile file(path("default-lease-time 600;\n"
                          "host gone { fixed-address 10.0.0.1;\n  hardware ethernet 00:00:00:00:00:01;\n}\n"
                          "host byaddress {\n\tfixed-address gone;\n}\nmax-lease-time 7200;\n"));
  file.deleteHost(Value("gone"));
  file.generate();
  EXPECT_EQ(readFile(dir / "dhcpd.conf"), "default-lease-time 600;\nmax-lease-time 7200;\n");
  expectDhcpdAccepts(dir / "dhcpd.conf");
}

TEST_F(DHCPDConfTest, ModifyHost) {
  const std::string twice =
      "group {\n\tfilename \"a/b.0\";\n\thost one {\n\t\tfixed-address 10.0.0.1;\n\t}\n}\n"
      "host two {\n\tfixed-address one;\n}\n";
  DHCPDConfFile file(path(twice));
  try {
    file.modifyHost(Value("one"), Value(Map{{"filename", Value("c/d.0")}}));
    FAIL() << "no error";
  } catch (const BackendBadValueError& e) {
    EXPECT_EQ(e.message(), "Host 'one' found 2 times");
  }
  file.deleteHost(Value("two"));
  file.modifyHost(Value("one"), Value(Map{{"filename", Value("a/b.0")}, {"fixed-address", Value("10.0.0.9")},
                                          {"ddns-updates", Value("no")}}));
  file.generate();
  EXPECT_EQ(readFile(dir / "dhcpd.conf"),
            "group {\n\tfilename \"a/b.0\";\n\thost one {\n\t\tfixed-address 10.0.0.9;\n\t\tddns-updates off;\n\t}\n}\n");
  expectDhcpdAccepts(dir / "dhcpd.conf");
}

TEST_F(DHCPDConfTest, ParametersThatCannotBeWrittenAreRefused) {
  const std::vector<Map> refused = {
      Map{{"ddns-hostname", Value("a\"b")}}, Map{{"x", Value("a\nb")}},  Map{{"x", Value("a\rb")}},
      Map{{"a;b", Value("1")}},              Map{{"a{", Value("1")}},    Map{{"a}", Value("1")}},
      Map{{"a#b", Value("1")}},              Map{{"a\"", Value("1")}},   Map{{"a b", Value("1")}},
  };
  for (const auto& parameters : refused) {
    SCOPED_TRACE(Value(parameters).repr());
    DHCPDConfFile file(path(kGroups));
    file.parse();
    EXPECT_THROW(file.addHost(Value("new"), Value("00:00:00:00:00:01"), Value("10.0.0.1"), Value("10.0.0.1"),
                              Value(parameters)),
                 BackendBadValueError);
    EXPECT_THROW(file.modifyHost(Value("other"), Value(parameters)), BackendBadValueError);
    file.generate();
    EXPECT_EQ(readFile(dir / "dhcpd.conf"), kGroups);
  }
  // What is allowed is written so that it reads back the same.
  DHCPDConfFile file(path(kGroups));
  file.addHost(Value("new"), Value("00:00:00:00:00:01"), Value("10.0.0.1"), Value("10.0.0.1"),
               Value(Map{{"ddns-hostname", Value("a;b {c} #d")}}));
  file.generate();
  expectDhcpdAccepts(dir / "dhcpd.conf");
  DHCPDConfFile again(dir / "dhcpd.conf");
  EXPECT_EQ(again.getHost(Value("new"))->at("ddns-hostname"), Value("a;b {c} #d"));
}

// Nesting as deep as a file may hold, in the shapes it may take: the file
// is read, walked, changed and written in time linear in its size (the
// whole run is one pass per step), and what it held is written back with
// the indentation it had.
TEST_F(DHCPDConfTest, DeepNestingIsReadWalkedAndWrittenAsItStands) {
  auto nested = [](std::size_t depth, const std::string& open, const std::string& close,
                   const std::function<std::string(std::size_t)>& indent) {
    std::string text = "subnet 10.0.0.0 netmask 255.0.0.0 {\n";
    for (std::size_t i = 0; i < depth; ++i) text += indent(i) + open;
    text += indent(depth) + "filename \"deep.0\";\n";
    for (std::size_t i = depth; i-- > 0;) text += indent(i) + close;
    return text + "}\n";
  };
  struct Case {
    std::string what;
    std::string text;
    bool asRead;  // written back byte for byte
  };
  const Case cases[] = {
      {"100000 groups, no indentation", nested(100000, "group {\n", "}\n", [](std::size_t) { return ""; }), true},
      {"1000 groups, one blank per level", nested(1000, "group {\n", "}\n",
                                                  [](std::size_t i) { return std::string(i + 1, ' '); }),
       true},
      {"1000 groups, a tab per level", nested(1000, "group {\n", "}\n",
                                              [](std::size_t i) { return std::string(i + 1, '\t'); }),
       true},
      {"100000 groups on one line", nested(100000, "group { ", "} ", [](std::size_t) { return ""; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DHCPDConfFile file(path(c.text));
    file.parse();
    EXPECT_EQ(file.getGlobalBlock()->getBlocks("group", true).size(), c.what.starts_with("1000 ") ? 1000u : 100000u);
    file.generate();
    const std::string written = readFile(dir / "dhcpd.conf");
    if (c.asRead) {
      EXPECT_TRUE(written == c.text) << "written differently, " << written.size() << " bytes";
    }
    // One line a block at most, each keeping the line's indentation and
    // one tab: never a tab per level.
    EXPECT_LT(written.size(), 4 * c.text.size());
    // What was written reads back and writes the same again.
    EXPECT_TRUE(roundTrip(written) == written);

    // A host goes into the subnet's group, is found, changed and deleted
    // again, each time with every block walked.
    DHCPDConfFile hosts(path(c.text));
    hosts.addHost(Value("deep"), Value("00:11:22:33:44:55"), Value("10.0.0.7"), Value("10.0.0.7"));
    hosts.generate();
    const std::string added = readFile(dir / "dhcpd.conf");
    EXPECT_NE(added.find("\thost deep {\n"), std::string::npos);
    EXPECT_LT(added.size(), 4 * c.text.size());
    DHCPDConfFile again(dir / "dhcpd.conf");
    ASSERT_TRUE(again.getHost(Value("deep")).has_value());
    again.modifyHost(Value("deep"), Value(Map{{"fixed-address", Value("10.0.0.8")}}));
    EXPECT_EQ(again.getHost(Value("deep"))->at("fixed-address"), Value("10.0.0.8"));
    again.deleteHost(Value("deep"));
    again.generate();
    if (c.asRead) {
      EXPECT_TRUE(readFile(dir / "dhcpd.conf") == c.text);
    }
  }
}

// Indentation as the file has it: blanks stay blanks, a file indented
// otherwise than by level keeps its own; components made here take their
// block's indentation and a tab.
TEST_F(DHCPDConfTest, IndentationIsKeptAsRead) {
  const std::string text =
      "subnet 10.0.0.0 netmask 255.0.0.0 {\n"
      "    next-server 10.0.0.2; # server\n"
      "  group {\n"
      "        filename \"a.0\";\n"
      "\n"
      "   \n"
      "      }\n"
      "}\n";
  EXPECT_EQ(roundTrip(text), text);
  DHCPDConfFile file(path(text));
  file.addHost(Value("pc"), Value("00:11:22:33:44:55"), Value("10.0.0.7"), Value("10.0.0.7"));
  file.generate();
  EXPECT_NE(readFile(dir / "dhcpd.conf")
                .find("   \n  \thost pc {\n  \t\tfixed-address 10.0.0.7;\n  \t\thardware ethernet "
                      "00:11:22:33:44:55;\n  \t}\n      }\n"),
            std::string::npos)
      << readFile(dir / "dhcpd.conf");
}

}  // namespace
}  // namespace zuvo::legacy
