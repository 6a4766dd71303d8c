// Generated DHCP server configuration files, written from the grammar of
// dhcpd.conf(5) and of the option declarations the server knows: global,
// shared-network, subnet, pool, group, class and host scopes; conditionals
// and event blocks; comments holding carriage returns, vertical tabs, form
// feeds, 0x1c-0x1e and the Unicode line and paragraph separators (and a raw
// 0x85 in a Latin-1 file); quoted and bare values with escapes; expressions;
// option declarations of every kind, records and arrays of records among
// them in any spacing around "=" and "{"; switches with an empty last case;
// host names in capitals; a host behind a comment that a byte 0xFF ends; a
// statement over hundreds of lines; a failover peer and its pool; an
// include; bytes that are not UTF-8.
//
// Each file goes through three host operations (a new host, an existing
// host replaced, a host removed). The server ("dhcpd -t", which only reads)
// accepts every written file; each operation happened as the server reads
// the file (the host named, in any letter case, is there once with the
// addresses given, or is gone), and outside the hosts the operations
// changed it reads the same tokens as before, statement by statement.
//
// The seeds change from day to day (a fixed number per run); a failure names
// its seed, and ZUVO_DHCPD_SEED=<seed> runs that one alone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/dhcpd_tokens.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Util/File/dhcpd_conf.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {
namespace {

constexpr int kSeedsPerRun = 24;

class ConfigGenerator {
 public:
  ConfigGenerator(std::uint64_t seed, std::string includeFile)
      : rng_(seed), latin1_(seed % 3 == 0), includeFile_(std::move(includeFile)) {}

  std::string file() {
    declarations();
    for (int i = pick(4) + 2; i > 0; --i) anyStatement(true);
    if (chance(50)) failover();
    if (chance(60)) statement({"include", quoted(includeFile_)});
    classes();
    if (chance(60)) conditional();
    if (chance(50)) block({"on", "commit"}, [&] {
      statement({"log", "(", "info", ",", "concat", "(", quoted("commit "), ",", "binary-to-ascii", "(", "10", ",",
                 "8", ",", quoted("."), ",", "leased-address", ")", ")", ")"});
    });
    const int subnets = pick(3) + 1;
    for (int s = 1; s <= subnets; ++s) {
      if (chance(30)) block({"shared-network", chance(50) ? quoted(fmt::format("net {}", s)) : fmt::format("net{}", s)},
                            [&] { subnet(s); });
      else subnet(s);
    }
    for (int i = pick(2); i > 0; --i) host(1);
    // A host behind a comment that a byte 0xFF ends: the server reads it.
    if (chance(40)) {
      out_ += "# old entry \xff ";
      host(1);
    }
    // One statement over hundreds of lines.
    if (chance(40)) {
      std::vector<std::string> parts = {"option", "zv-arr"};
      for (int i = 1; i < 300; ++i) {
        if (i > 1) parts.emplace_back(",");
        parts.push_back(fmt::format("10.250.{}.{}", i / 200, i % 200 + 1));
      }
      statement(parts);
    }
    return out_;
  }

  /// The names of the hosts written, in order.
  const std::vector<std::string>& hosts() const { return hosts_; }
  int subnets() const { return subnetCount_; }
  bool latin1() const { return latin1_; }

 private:
  int pick(int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng_)); }
  bool chance(int percent) { return pick(100) < percent; }
  template <class T>
  const T& oneOf(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(pick(static_cast<int>(items.size())))];
  }
  std::string indent() const { return std::string(static_cast<std::size_t>(depth_), '\t'); }

  /// A comment holding one of the characters at which other readers end a
  /// line, followed by what would be a statement (or no statement at all).
  void comment() {
    std::vector<std::string> breaks = {"\r", "\v", "\f", "\x1c", "\x1d", "\x1e"};
    if (latin1_) breaks.push_back("\x85");
    else for (const char* b : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) breaks.emplace_back(b);
    static const std::vector<std::string> tails = {"deny booting;", "filename \"evil\";", "not a statement {",
                                                   "} }", "option routers 10.9.9.9;", "\"open", ""};
    out_ += "# note" + oneOf(breaks) + oneOf(tails) + (chance(30) ? oneOf(breaks) + oneOf(tails) : "");
    out_ += chance(15) ? "\r\n" : "\n";
  }

  /// White space between two tokens: blanks, tabs, line ends, vertical tabs
  /// and form feeds, now and then a comment.
  void separator() {
    const int r = pick(100);
    if (r < 60) out_ += " ";
    else if (r < 68) out_ += "\t ";
    else if (r < 74) out_ += "   ";
    else if (r < 82) out_ += "\n" + indent() + "  ";
    else if (r < 86) out_ += "\r\n" + indent();
    else if (r < 90) out_ += oneOf(std::vector<std::string>{"\v", "\f", " \r "});
    else {
      out_ += " ";
      comment();
      out_ += indent();
    }
  }

  /// After a statement or a brace: a line end, or the next statement on the
  /// same line, or a comment.
  void afterStatement() {
    const int r = pick(100);
    if (r < 65) out_ += "\n" + indent();
    else if (r < 75) out_ += " ";
    else if (r < 82) out_ += "\r\n" + indent();
    else if (r < 90) {
      out_ += chance(50) ? " " : "\t";
      comment();
      out_ += indent();
    } else if (r < 95) out_ += "\n\n" + indent();
    else {
      out_ += "\n";
      comment();
      out_ += indent();
    }
  }

  void tokens(const std::vector<std::string>& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const bool glued = parts[i] == "," || parts[i] == ")" || parts[i] == "(" ||
                         (i > 0 && (parts[i - 1] == "(" || parts[i - 1] == ","));
      if (i > 0 && (!glued || chance(40))) separator();
      out_ += parts[i];
    }
  }

  void statement(const std::vector<std::string>& parts) {
    tokens(parts);
    if (chance(15)) separator();
    out_ += ";";
    afterStatement();
  }

  template <class Body>
  void block(const std::vector<std::string>& head, Body&& body) {
    tokens(head);
    if (chance(70)) separator();
    out_ += "{";
    ++depth_;
    afterStatement();
    body();
    --depth_;
    out_ += "}";
    afterStatement();
  }

  /// A double-quoted string of `text` with the escapes the server reads.
  std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += std::string("\\") + c;
      else out += c;
    }
    return out + "\"";
  }

  /// A text value: blanks in runs, characters that end statements, escapes
  /// (an escaped line end or tab at the end), quotes, bytes beyond ASCII.
  std::string text() {
    static const std::vector<std::string> pieces = {
        "pxe", "a  b", "x;y", "h#i", "{}", "a,b", "\\\"q\\\"", "\\\\", "\\101\\x42", "\\t", " ", "it's", "yes",
        "on",  "-",    "."};
    std::string body;
    for (int i = pick(3) + 1; i > 0; --i) body += oneOf(pieces);
    body += latin1_ ? "M\xfcller" : "M\xc3\xbcller";
    if (chance(30)) body += chance(50) ? "\\n" : "\\t";
    return "\"" + body + "\"";
  }

  std::string address(int s, int host) { return fmt::format("10.{}.2.{}", s, host); }

  void declarations() {
    statement({"option", "space", "zv"});
    statement({"option", "zv.note", "code", "1", "=", "text"});
    statement({"option", "zv-text", "code", "230", "=", "text"});
    statement({"option", "zv-str", "code", "231", "=", "string"});
    // "=" and "{" with or without blanks around them, keywords in any case.
    const std::string code = oneOf(std::vector<std::string>{"code", "CODE"});
    statement(oneOf(std::vector<std::vector<std::string>>{
        {"option", "zv-rec", code, "232", "=", "{", "unsigned", "integer", "8", ",", "ip-address", ",", "text", "}"},
        {"option", "zv-rec", code, "232={unsigned", "integer", "8", ",", "ip-address", ",", "text}"},
        {"option", "zv-rec", code, "232", "={", "unsigned", "integer", "8", ",", "ip-address", ",", "text", "}"}}));
    statement({"option", "zv-arr", "code", "233", "=", "array", "of", "ip-address"});
    statement(oneOf(std::vector<std::vector<std::string>>{
        {"option", "zv-arec", code, "234", "=", "array", "of", "{", "ip-address", ",", "unsigned", "integer", "16", "}"},
        {"option", "zv-arec", code, "234=array", "of", "{", "ip-address", ",", "unsigned", "integer", "16", "}"},
        {"option", "zv-arec", code, "234", "=array", "of", "{ip-address", ",", "unsigned", "integer", "16}"},
        {"option", "zv-arec", code, "234=", "Array", "OF{", "ip-address", ",", "unsigned", "integer", "16", "}"}}));
    statement({"option", "zv-dl", "code", "235", "=", "domain-list"});
    statement({"option", "zv-enc", "code", "236", "=", "encapsulate", "zv"});
    statement({"option", "zv-b", "code", "237", "=", "boolean"});
    statement({"option", "zv-s8", "code", "238", "=", "signed", "integer", "8"});
    statement({"option", "zv-i32", "code", "239", "=", "integer", "32"});
    statement({"option", "zv-v6", "code", "240", "=", "ip6-address"});
  }

  /// A statement allowed in every scope that takes parameters and options.
  void anyStatement(bool global) {
    switch (pick(global ? 21 : 17)) {
      case 0: statement({"default-lease-time", std::to_string(300 + pick(1000))}); break;
      case 1: statement({"max-lease-time", std::to_string(2000 + pick(1000))}); break;
      case 2: statement({"filename", text()}); break;
      case 3: statement({"server-name", text()}); break;
      case 4: statement({"filename", oneOf(std::vector<std::string>{"\"yes\"", "\"off\"", "\"TRUE\"", "\"no\""})}); break;
      case 5: statement({"option", "domain-name", text()}); break;
      case 6: statement({"option", "domain-name-servers", "10.0.0.1", ",", "10.0.0.2"}); break;
      case 7:
        statement({"option", "host-name", "=", "concat", "(", quoted("pc-"), ",", "binary-to-ascii", "(", "16", ",", "8",
                   ",", quoted("-"), ",", "substring", "(", "hardware", ",", "1", ",", "6", ")", ")", ")"});
        break;
      case 8: statement({"option", "zv-rec", std::to_string(pick(200)), "10.0.0.9", text()}); break;
      case 9: statement({"option", "zv-arr", "10.0.0.1", ",", "10.0.0.2"}); break;
      case 10: statement({"option", "zv-arec", "10.0.0.1", "5", ",", "10.0.0.2", "6"}); break;
      case 11: statement({"option", "zv-dl", quoted("a.example"), ",", quoted("b.example")}); break;
      case 12: statement({"option", "zv-b", oneOf(std::vector<std::string>{"true", "false", "on", "off"})}); break;
      case 13: statement({"option", "zv-s8", "-5"}); break;
      case 14:
        statement({"option", "zv-str", chance(50) ? std::string("01:02:0a") : text()});
        break;
      case 15: statement({"option", chance(50) ? "zv.note" : "zv-text", text()}); break;
      case 16: statement({"option", "zv-v6", "fe80::1"}); break;
      // The global scope only.
      case 17: statement({"ddns-update-style", "none"}); break;
      case 18: statement({chance(50) ? "authoritative" : "not authoritative"}); break;
      case 19: statement({"one-lease-per-client", oneOf(std::vector<std::string>{"on", "off", "true", "false"})}); break;
      default: statement({"log-facility", "local7"}); break;
    }
  }

  void failover() {
    block({"failover", "peer", quoted("peer1")}, [&] {
      statement({"primary"});
      statement({"address", "10.0.0.1"});
      statement({"port", "647"});
      statement({"peer", "address", "10.0.0.2"});
      statement({"peer", "port", "647"});
      statement({"max-response-delay", "60"});
      statement({"max-unacked-updates", "10"});
      statement({"mclt", "3600"});
      statement({"split", "128"});
      statement({"load", "balance", "max", "seconds", "3"});
    });
    block({"subnet", "10.200.0.0", "netmask", "255.255.0.0"}, [&] {
      block({"pool"}, [&] {
        statement({"failover", "peer", quoted("peer1")});
        statement({"deny", "dynamic", "bootp", "clients"});
        statement({"range", "10.200.1.10", "10.200.1.20"});
      });
    });
  }

  void classes() {
    block({"class", quoted("pxe  clients")}, [&] {
      statement({"match", "if", "substring", "(", "option", "vendor-class-identifier", ",", "0", ",", "9", ")", "=",
                 quoted("PXEClient")});
      if (chance(50)) anyStatement(false);
    });
    block({"class", quoted("by id")}, [&] {
      statement({"match", "pick-first-value", "(", "option", "dhcp-client-identifier", ",", "hardware", ")"});
    });
    statement({"subclass", quoted("by id"), "1:00:11:22:33:44:55"});
    statement({"subclass", quoted("by id"), text()});
  }

  void conditional() {
    block({"if", "option", "user-class", "=", text()}, [&] { anyStatement(false); });
    if (chance(50)) block({"elsif", "exists", "zv-b"}, [&] { anyStatement(false); });
    if (chance(70)) block({"else"}, [&] { anyStatement(false); });
    if (chance(50)) block({"switch", "(", "option", "host-name", ")"}, [&] {
      tokens({"case", text(), ":"});
      separator();
      anyStatement(false);
      tokens({"default", ":"});
      separator();
      anyStatement(false);
      // A case that does nothing, standing last.
      if (chance(50)) {
        tokens({"case", text(), ":"});
        if (chance(50)) separator();
      }
    });
  }

  void host(int s) {
    const int n = ++hostCount_;
    // Names in capitals now and then: the server's, and the operations',
    // match ignores letter case.
    const std::string name = fmt::format("{}{}", chance(30) ? "WS-H" : "h", n);
    hosts_.push_back(name);
    block({"host", name}, [&] {
      statement({"hardware", "ethernet", fmt::format("00:16:3e:00:{:02x}:{:02x}", s, n)});
      statement({"fixed-address", address(s, n)});
      for (int i = pick(3); i > 0; --i) anyStatement(false);
    });
  }

  void subnet(int s) {
    subnetCount_ = std::max(subnetCount_, s);
    block({"subnet", fmt::format("10.{}.0.0", s), "netmask", "255.255.0.0"}, [&] {
      statement({"option", "routers", fmt::format("10.{}.0.1", s)});
      if (chance(50)) statement({"range", fmt::format("10.{}.1.10", s), fmt::format("10.{}.1.20", s)});
      else block({"pool"}, [&] {
        statement({"range", fmt::format("10.{}.1.30", s), fmt::format("10.{}.1.40", s)});
        statement({"allow", "members", "of", quoted("pxe  clients")});
      });
      for (int i = pick(3); i > 0; --i) anyStatement(false);
      for (int g = pick(3); g > 0; --g) {
        block({"group"}, [&] {
          for (int i = pick(3); i > 0; --i) anyStatement(false);
          for (int h = pick(3); h > 0; --h) host(s);
        });
      }
      for (int h = pick(2); h > 0; --h) host(s);
    });
  }

  std::mt19937_64 rng_;
  bool latin1_;
  std::string includeFile_;
  std::string out_;
  int depth_ = 0;
  int hostCount_ = 0;
  int subnetCount_ = 0;
  std::vector<std::string> hosts_;
};

std::vector<std::uint64_t> seedsOfThisRun() {
  if (const char* one = std::getenv("ZUVO_DHCPD_SEED")) return {std::strtoull(one, nullptr, 10)};
  const auto days = std::chrono::duration_cast<std::chrono::hours>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() /
                    24;
  std::vector<std::uint64_t> seeds;
  for (int i = 0; i < kSeedsPerRun; ++i) seeds.push_back(static_cast<std::uint64_t>(days) * 1000 + i);
  return seeds;
}

TEST(DHCPDGeneratedFiles, HostOperationsKeepEveryOtherStatementAsTheServerReadsIt) {
  test::TempDir dir;
  const std::string conf = dir / "dhcpd.conf";
  const std::string include = dir / "included.conf";
  test::writeFile(include, "option zv-arr 10.9.9.9;\n");
  test::writeFile(dir / "dhcpd.leases", "");
  const auto dhcpdAccepts = [&](const std::string& what) {
    const auto r = test::runProcess({"/usr/sbin/dhcpd", "-t", "-q", "-cf", conf, "-lf", dir / "dhcpd.leases", "-pf",
                                     dir / "dhcpd.pid"});
    EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.err;
    return r.exitCode == 0;
  };

  for (const std::uint64_t seed : seedsOfThisRun()) {
    SCOPED_TRACE(fmt::format("seed {} (ZUVO_DHCPD_SEED={} runs it alone)", seed, seed));
    ConfigGenerator generator(seed, include);
    const std::string original = generator.file();
    test::writeFile(conf, original);
    if (!dhcpdAccepts("the generated file")) continue;  // the generator's own fault
    const auto before = test::dhcpdTokens(original);

    const auto& hosts = generator.hosts();
    std::vector<std::string> changed;
    const int target = static_cast<int>(seed % static_cast<std::uint64_t>(generator.subnets())) + 1;
    struct Operation {
      std::string name;
      std::function<void(DHCPDConfFile&)> run;
      std::string host;                  // the host it changes
      std::vector<std::string> expected;  // its block's statements afterwards; none: gone
    };
    std::vector<Operation> operations = {
        {"adding host zvnew", [&](DHCPDConfFile& file) {
           changed.push_back("zvnew");
           file.addHost(Value("zvnew"), Value("02:00:00:00:00:01"), Value(fmt::format("10.{}.3.1", target)),
                        Value(fmt::format("10.{}.3.1", target)),
                        Value(Map{{"next-server", Value(fmt::format("10.{}.0.1", target))},
                                  {"filename", Value("pxelinux.0")}}));
         },
         "zvnew",
         {"fixed-address " + fmt::format("10.{}.3.1", target) + ";", "hardware ethernet 02:00:00:00:00:01;"}}};
    // The operations name the hosts in lower case, whatever case the file
    // gives them.
    const auto lower = [](std::string name) { return common::toLower(name); };
    if (!hosts.empty())
      operations.push_back({"replacing host " + hosts.front(),
                            [&](DHCPDConfFile& file) {
                              changed.push_back(hosts.front());
                              file.addHost(Value(lower(hosts.front())), Value("02:00:00:00:00:02"), Value("10.1.3.2"),
                                           Value("10.1.3.2"));
                            },
                            hosts.front(),
                            {"fixed-address 10.1.3.2;", "hardware ethernet 02:00:00:00:00:02;"}});
    const std::string removed = hosts.size() > 1 ? hosts.back() : "zvnew";
    operations.push_back({"removing host " + removed,
                          [&](DHCPDConfFile& file) {
                            changed.push_back(removed);
                            file.deleteHost(Value(lower(removed)));
                          },
                          removed,
                          {}});

    for (const Operation& operation : operations) {
      SCOPED_TRACE(operation.name);
      DHCPDConfFile file(conf);
      try {
        file.parse();
        operation.run(file);
        file.generate();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        break;
      }
      const std::string written = test::readFile(conf);
      if (!dhcpdAccepts(written)) break;
      // The operation itself: its host once with what was given, or gone.
      const std::vector<std::string> blocks = test::hostBlocks(test::dhcpdTokens(written), operation.host);
      if (operation.expected.empty()) {
        if (!blocks.empty()) {
          ADD_FAILURE() << "host " << operation.host << " is still there: " << blocks.front();
          break;
        }
      } else {
        if (blocks.size() != 1) {
          ADD_FAILURE() << "host " << operation.host << " is there " << blocks.size() << " times";
          break;
        }
        for (const std::string& statement : operation.expected)
          EXPECT_NE(blocks.front().find(statement), std::string::npos)
              << "host " << operation.host << " lacks '" << statement << "': " << blocks.front();
      }
      const std::string difference = test::firstDifference(test::withoutHosts(before, changed),
                                                           test::withoutHosts(test::dhcpdTokens(written), changed));
      if (!difference.empty()) {
        ADD_FAILURE() << difference;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace zuvo::legacy
