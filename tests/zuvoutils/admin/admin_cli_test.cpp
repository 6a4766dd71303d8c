// zuvo-admin as a subprocess in the sandbox, against the fake service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "support/fake_service.hpp"
#include "support/sandbox.hpp"
#include "zuvoutils/admin/admin_fixture.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::utils {
namespace {

using test::FakeService;
using test::ProcessResult;
using test::Sandbox;

class AdminCliTest : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    FakeServiceTest::SetUp();
    fake().setScenario(test::adminScenario());
    box_ = std::make_unique<Sandbox>();
  }

  std::vector<std::string> login() const {
    return {"-a", fake().baseUrl(), "--no-check-certificate", "-u", FakeService::kUser, "-p", FakeService::kPassword};
  }
  ProcessResult admin(std::vector<std::string> args, const std::string& input = {},
                      std::map<std::string, std::string> env = {}) const {
    auto all = login();
    all.insert(all.end(), args.begin(), args.end());
    return box_->run("zuvo-admin", all, input, std::move(env));
  }

  std::unique_ptr<Sandbox> box_;
};

TEST_F(AdminCliTest, PrintsHostsAsOrderedJson) {
  auto r = admin({"method", "host_getObjects"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("rror"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.rfind("[\n    {\n        \"", 0), 0u) << r.out;
  Value hosts = json_decode(r.out);
  ASSERT_TRUE(hosts.isList());
  ASSERT_EQ(hosts.asList().size(), 2u);
  EXPECT_EQ(hosts.asList()[0]["id"], Value("client1.test.local"));
  EXPECT_EQ(hosts.asList()[0]["type"], Value("ZuvoClient"));
  EXPECT_EQ(hosts.asList()[1]["id"], Value("server.test.local"));
  EXPECT_NE(r.out.find("\"B\\u00fcro 1\""), std::string::npos) << "non-ASCII escaped";
  // Members in the object model's hash order, "type" after the attributes.
  auto keys = hosts.asList()[0].asMap().keys();
  auto at = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(at("id"), at("type")) << r.out;
  EXPECT_LT(at("hardwareAddress"), at("lastSeen")) << r.out;

  // The request carried the tool's User-Agent and the positional defaults.
  Value requests = fake().requests();
  bool sawCall = false;
  for (const auto& req : requests.asList()) {
    if (!req.contains("rpc") || req["rpc"]["method"] != Value("host_getObjects")) continue;
    sawCall = true;
    EXPECT_EQ(req["headers"]["user-agent"], Value("zuvo-admin/4.3.26.3"));
    EXPECT_EQ(req["rpc"]["params"], Value::list({Value(List{}), Value(Map{})}));
  }
  EXPECT_TRUE(sawCall);
}

// The words of the command line reach the service unchanged: "[]" stays the
// attribute list and a JSON list keeps its commas and brackets.
TEST_F(AdminCliTest, JsonListWordsReachTheServiceUnchanged) {
  fake().reset();  // the fake's own data methods and object store
  auto paramsOf = [&](const std::string& method) {
    Value params;
    const Value requests = fake().requests();
    for (const auto& req : requests.asList())
      if (req.contains("rpc") && req["rpc"]["method"] == Value(method)) params = req["rpc"]["params"];
    return params;
  };

  auto filtered = admin({"-r", "method", "host_getObjects", "[]", R"({"id": "client2.zuvo.test"})"});
  ASSERT_EQ(filtered.exitCode, 0) << filtered.err;
  Value hosts = json_decode(filtered.out);
  ASSERT_EQ(hosts.asList().size(), 1u) << filtered.out;
  EXPECT_EQ(hosts.asList()[0]["id"], Value("client2.zuvo.test"));
  EXPECT_EQ(paramsOf("host_getObjects"), Value::list({Value(List{}), Value::map({{"id", "client2.zuvo.test"}})}));

  fake().clearRequests();
  auto all = admin({"method", "host_getObjects", "[]"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(paramsOf("host_getObjects"), Value::list({Value(List{}), Value(Map{})}));

  auto created = admin({"method", "host_createObjects",
                        R"([{"type": "ZuvoClient", "id": "a.example.org"}, {"type": "ZuvoClient", "id": "b.example.org"}])"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  Value params = paramsOf("host_createObjects");
  ASSERT_TRUE(params.isList()) << json_encode(params);
  ASSERT_EQ(params.asList().size(), 1u) << json_encode(params);
  const Value& objects = params.asList()[0];
  ASSERT_TRUE(objects.isList()) << json_encode(params);
  ASSERT_EQ(objects.asList().size(), 2u) << json_encode(params);
  EXPECT_EQ(objects.asList()[0]["id"], Value("a.example.org"));
  EXPECT_EQ(objects.asList()[1]["id"], Value("b.example.org"));
  for (const auto& object : objects.asList()) EXPECT_EQ(object["type"], Value("ZuvoClient"));
}

// The shell ends as on "exit" when its input ends, instead of reading "no
// key" forever. The CPU limit turns the old endless loop into a failure.
TEST_F(AdminCliTest, InteractiveShellEndsAtEndOfInput) {
  for (const std::string input : {"", "\n"}) {
    auto args = login();
    args.push_back("-i");
    // A shell that spins at the end of its input runs into the CPU limit;
    // the sanitizers' start alone takes more than the plain limit.
#ifdef __SANITIZE_ADDRESS__
    std::vector<std::string> argv = {"prlimit", "--cpu=20", "--"};
#else
    std::vector<std::string> argv = {"prlimit", "--cpu=2", "--"};
#endif
    for (auto& word : box_->command("zuvo-admin", args)) argv.push_back(word);
    auto r = test::runProcess(argv, input, {{"HOME", box_->home()}, {"TERM", "xterm"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(box_->home() + "/.zuvo-user/history")) << r.err;
  }
}

// An rc line that cannot be split is traced without what follows its key.
TEST_F(AdminCliTest, RcLineWithoutEqualsSignIsTracedWithoutItsValue) {
  test::writeFile(box_->home() + "/.zuvo-user/zuvorc", "password: colon-password-123\n");
  auto r = admin({"-l", "9", "method", "backend_info"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Unable to split line password: ***secret***"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("colon-password-123"), std::string::npos) << r.err;
}

// The one-shot run's error search traces each result it cannot search.
TEST_F(AdminCliTest, ErrorSearchTracesResultsThatAreNoObject) {
  struct Case {
    std::vector<std::string> args;
    const char* trace;  // nullptr: none
  } cases[] = {
      {{"method", "backend_info"}, nullptr},
      {{"method", "host_getIdents"}, "Conversion to dict failed: the result is list, no JSON object"},
      {{"-S", "method", "backend_info"}, "Conversion to dict failed: the SIMPLE output is no JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"-l", "9"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = admin(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (c.trace) {
      EXPECT_NE(r.err.find(c.trace), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("Conversion to dict failed"), std::string::npos) << r.err;
    }
  }
}

TEST_F(AdminCliTest, OtherRenderings) {
  auto raw = admin({"-r", "method", "host_getObjects"});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out.find('\n'), raw.out.size() - 1);
  EXPECT_NE(raw.out.find(R"("description":"Büro 1")"), std::string::npos) << raw.out;

  auto shell = admin({"-s", "method", "host_getObjects"});
  ASSERT_EQ(shell.exitCode, 0) << shell.err;
  EXPECT_EQ(shell.out.rfind("RESULT2=(", 0), 0u) << shell.out;
  EXPECT_NE(shell.out.find("\nRESULT=(\nRESULT1=${RESULT1[*]}\nRESULT2=${RESULT2[*]}\n)"), std::string::npos)
      << shell.out;

  auto simple = admin({"-S", "method", "host_getObjects"});
  ASSERT_EQ(simple.exitCode, 0) << simple.err;
  EXPECT_NE(simple.out.find("\nid=client1.test.local\n"), std::string::npos) << simple.out;
  EXPECT_NE(simple.out.find("isMasterDepot=true\n"), std::string::npos) << simple.out;

  auto both = admin({"-r", "-S", "method", "host_getObjects"});
  EXPECT_EQ(both.exitCode, 2);
}

// The simple (-S) and the shell (-s) renderings, written as they are made,
// print the bytes recorded from the renderings made whole before printing:
// objects, nested lists and maps, quotes, "$", backquotes, colour codes,
// trailing blanks, line feeds in texts, floats, non-ASCII. A list of lists
// refuses the simple rendering before anything is printed.
TEST_F(AdminCliTest, SimpleAndShellRenderingsPrintTheRecordedBytes) {
  struct Case {
    const char* answer;  // the fixture host_getObjects answers with
    const char* format;
    const char* recorded;  // empty: refused
  } cases[] = {
      {"admin_hosts.json", "-S", "admin_hosts.out.simple"},
      {"admin_hosts.json", "-s", "admin_hosts.out.shell"},
      {"admin_hosts_many.json", "-s", "admin_hosts_many.out.shell"},
      {"admin_hosts_many.json", "-S", ""},
      {"admin_nested.json", "-S", "admin_nested.out.simple"},
      {"admin_nested.json", "-s", "admin_nested.out.shell"},
      {"admin_map.json", "-S", "admin_map.out.simple"},
      {"admin_map.json", "-s", "admin_map.out.shell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " " + c.format);
    fake().setScenario(R"({"rpc_results": {"backend_getInterface": )" + test::adminFixture("admin_interface.json") +
                       R"(, "host_getObjects": )" + test::adminFixture(c.answer) + "}}");
    auto r = admin({c.format, "method", "host_getObjects"});
    if (*c.recorded == '\0') {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("Simple output not possible for list of lists"), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out == test::adminFixture(c.recorded)) << r.out;
  }
}

// A larger answer (objects of three classes whose ids, hardware addresses
// and UUIDs are normalised, missing and null attributes, non-ASCII, quotes,
// control characters and characters beyond the BMP, plain maps, a list and
// scalars among the objects) prints exactly the recorded bytes, whether the
// answer came as JSON or as MessagePack in an LZ4 frame, in the JSON and the
// RAW rendering.
TEST_F(AdminCliTest, LargerAnswerPrintsTheRecordedBytes) {
  fake().setScenario(R"({"rpc_results": {"backend_getInterface": )" + test::adminFixture("admin_interface.json") +
                     R"(, "host_getObjects": )" + test::adminFixture("admin_hosts_many.json") + "}}");
  const std::string json = test::adminFixture("admin_hosts_many.out.json");
  const std::string raw = test::adminFixture("admin_hosts_many.out.raw");
  for (const char* version : {"4.1.9.9", "4.2.0.200"}) {
    fake().setScenario(std::string(R"({"server_header": "zuvoconfd )") + version + R"("})");
    auto pretty = admin({"method", "host_getObjects"});
    ASSERT_EQ(pretty.exitCode, 0) << version << pretty.err;
    EXPECT_TRUE(pretty.out == json) << version << ": JSON rendering differs";
    auto compact = admin({"-r", "method", "host_getObjects"});
    ASSERT_EQ(compact.exitCode, 0) << version << compact.err;
    EXPECT_TRUE(compact.out == raw) << version << ": RAW rendering differs";
  }
  std::set<std::string> encodings;
  const Value requests = fake().requests();
  for (const auto& req : requests.asList())
    if (req.contains("rpc") && req["rpc"]["method"] == Value("host_getObjects"))
      encodings.insert(req["rpc_encoding"].asText());
  EXPECT_EQ(encodings, (std::set<std::string>{"json", "msgpack-lz4"}));
}

TEST_F(AdminCliTest, MethodListAndHelp) {
  auto r = admin({"method", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("backend_info()\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("host_getObjects('*attributes', '**filter')\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("echo('*first', '*second', '*third')\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("host_getIdents('*returnType', '**filter')\n"), std::string::npos) << r.out;

  auto help = box_->run("zuvo-admin", {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Ignore certificate checks when connecting to server."), std::string::npos);
  EXPECT_NE(help.out.find("Output"), std::string::npos);
  auto version = box_->run("zuvo-admin", {"--exit-zero", "-V"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "4.3.26.3 [zuvo-legacy=4.3.11.0]\n");
}

TEST_F(AdminCliTest, PipedParameterAndPipeToShellCommand) {
  // Piped input is one literal parameter: the "|" inside starts no pipe.
  auto r = admin({"-r", "method", "echo", "first word"}, "{\"id\": \"x|y\"}\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"(["first word",{"id":"x|y"},null])" "\n");

  auto grep = admin({"method", "host_getObjects", "|", "grep", "\\\"id\\\":"});
  ASSERT_EQ(grep.exitCode, 0) << grep.err;
  EXPECT_EQ(grep.out, "        \"id\": \"client1.test.local\",\n        \"id\": \"server.test.local\",\n\n");

  // A "|" inside a parameter word is no pipe.
  auto inside = admin({"-r", "method", "echo", "a|b"});
  ASSERT_EQ(inside.exitCode, 0) << inside.err;
  EXPECT_EQ(inside.out, "[\"a|b\",null,null]\n");

  // Empty words and words that look like options belong to the command.
  auto words = admin({"-r", "method", "echo", "", "-x", "--foo"});
  ASSERT_EQ(words.exitCode, 0) << words.err;
  EXPECT_EQ(words.out, R"(["","-x","--foo"])" "\n");

  auto refused = admin({"method", "echo", "it's"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("cannot be passed unchanged"), std::string::npos) << refused.err;
}

// The command's output reaches the tool's standard output while the command
// still runs: the command writes its first input line, then waits (up to
// 20 s) until the tool's output file shows it before it reads the rest. Its
// lines are shown as the tool shows every line (no trailing blanks).
TEST_F(AdminCliTest, PipeToShellCommandShowsItsOutputAsItComes) {
  test::TempDir dir;
  const std::string shown = dir.path() + "/shown", script = dir.path() + "/first.sh";
  test::writeFile(script, R"(IFS= read -r first
printf '%s \t\n' "$first"
i=0
while [ "$i" -lt 400 ] && ! [ -s "$SHOWN" ]; do sleep 0.05; i=$((i + 1)); done
cat >/dev/null
if [ -s "$SHOWN" ]; then echo streamed; else echo collected; fi
)");
  auto all = login();
  all.insert(all.end(), {"method", "host_getObjects", "|", "sh", script});
  std::vector<std::string> argv = {"sh", "-c", "\"$@\" >\"$SHOWN\"; echo \"exit=$?\"; cat \"$SHOWN\"", "sh"};
  for (const auto& word : box_->command("zuvo-admin", all)) argv.push_back(word);
  auto r = test::runProcess(argv, {}, {{"HOME", box_->home()}, {"SHOWN", shown}});
  EXPECT_EQ(r.out, "exit=0\n[\nstreamed\n\n") << r.err;
}

TEST_F(AdminCliTest, OneShotRunsEveryLineOfTheCommand) {
  // The first word is command text; a line-feed word separates commands.
  for (const auto& args : {std::vector<std::string>{"-r", "method echo 'a b'\nmethod echo c"},
                           std::vector<std::string>{"-r", "method", "echo", "a b", "\n", "method", "echo", "c"}}) {
    auto r = admin(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "[\"a b\",null,null]\n[\"c\",null,null]\n");
  }
}

TEST_F(AdminCliTest, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"method", "backend_info"}, 0, ""},
      {{"method", "result_with_null_error"}, 0, ""},
      {{"method", "result_with_error"}, 2, "Error in result: boom"},
      {{"-r", "method", "result_with_error"}, 2, "Error in result: boom"},
      {{"-S", "method", "result_with_error"}, 0, ""},
      {{"--exit-zero", "method", "result_with_error"}, 0, "Error in result: boom"},
      {{"method", "service_fails"}, 1, "Error during execution: "},
      {{"--exit-zero", "method", "service_fails"}, 0, "Error during execution: "},
      {{"method", "no_such_method"}, 1, "Method 'no_such_method' is not valid"},
      {{}, 1, "Not running in interactive mode and no commandline arguments given."},
      {{"-l", "12", "method", "x"}, 2, ""},
      {{"--exit-zero", "-l", "12", "method", "x"}, 2, ""},
      {{"task"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = admin(c.args);
    EXPECT_EQ(r.exitCode, c.code) << testing::PrintToString(c.args) << "\n" << r.err;
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  // Connection failure: nobody listens on the address.
  auto refused = box_->run("zuvo-admin", {"-a", "https://127.0.0.1:1", "--no-check-certificate", "-u", "u", "-p",
                                          "pw-123456", "method", "backend_info"});
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_NE(refused.err.find("Error during execution: "), std::string::npos);
  auto zero = box_->run("zuvo-admin", {"--exit-zero", "-a", "https://127.0.0.1:1", "--no-check-certificate", "-u",
                                       "u", "-p", "pw-123456", "method", "backend_info"});
  EXPECT_EQ(zero.exitCode, 0) << zero.err;
  // Wrong password.
  auto denied = box_->run("zuvo-admin", {"-a", fake().baseUrl(), "--no-check-certificate", "-u",
                                         FakeService::kUser, "-p", "wrong-password", "method", "backend_info"});
  EXPECT_EQ(denied.exitCode, 1);
  EXPECT_EQ(denied.err.find("wrong-password"), std::string::npos) << denied.err;
}

TEST_F(AdminCliTest, SessionFileLogFileAndRcFile) {
  const std::string log = box_->home() + "/admin.log";
  auto r = admin({"--log-file", log, "-l", "6", "method", "user_setCredentials"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string session = test::readFile(box_->home() + "/.zuvo-user/session");
  EXPECT_EQ(session.rfind("zuvo-session=", 0), 0u) << session;
  struct stat st {};
  ASSERT_EQ(stat((box_->home() + "/.zuvo-user/session").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((box_->home() + "/.zuvo-user").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string logText = test::readFile(log);
  EXPECT_EQ(logText.rfind("Starting log at: ", 0), 0u);
  // The first log line follows the header on the same line.
  EXPECT_NE(logText.substr(0, logText.find('\n')).find("] ["), std::string::npos) << logText;
  EXPECT_NE(logText.find("arg[0]: method"), std::string::npos) << logText;
  EXPECT_EQ(logText.find(FakeService::kPassword), std::string::npos) << logText;

  // The rc file supplies address and credentials; the session is reused.
  test::writeFile(box_->home() + "/.zuvo-user/zuvorc",
                  "address = " + fake().baseUrl() + "\nusername = " + FakeService::kUser +
                      "\npassword = " + FakeService::kPassword + "\n");
  auto rc = box_->run("zuvo-admin", {"--no-check-certificate", "-r", "method", "backend_info"});
  EXPECT_EQ(rc.exitCode, 0) << rc.err;
}

TEST_F(AdminCliTest, UnreadableSessionFileIsLoggedAndTheRunGoesOn) {
  std::filesystem::create_directories(box_->home() + "/.zuvo-user/session");
  auto r = admin({"-r", "method", "backend_info"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Failed to read session file '" + box_->home() + "/.zuvo-user/session': "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Failed to write session file '"), std::string::npos) << r.err;
}

TEST_F(AdminCliTest, SecretParametersNeverReachTheLog) {
  // Debug level: the service client's own trace line of the request is not ours.
  auto r = admin({"-l", "7", "method", "user_setCredentials", "alice", "s3cret-pw"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("arg[3]: ***redacted***"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Executing:  user_setCredentials(alice, ***redacted***)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failed to execute method user_setCredentials alice ***redacted***: "), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("s3cret-pw"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(FakeService::kPassword), std::string::npos) << r.err;
}

TEST_F(AdminCliTest, HostLoginAndAddressPrecedence) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  fake().setScenario(R"({"users": {"cfg.test.local": ")" + key + R"("}})");
  // Without credentials on the command line and in the rc file, the tool
  // logs in as the host with its key; the rc file's address beats the
  // configured service URL, and --address beats the rc file.
  box_->writeSystemFile("/etc/zuvo/zuvo.conf", "[host]\nid = \"cfg.test.local\"\nkey = \"" + key +
                                                  "\"\nserver-role = \"\"\n\n[service]\nurl = \"https://127.0.0.1:1\"\n");
  test::writeFile(box_->home() + "/.zuvo-user/zuvorc", "address = " + fake().baseUrl() + "\n");
  auto rc = box_->run("zuvo-admin", {"--no-check-certificate", "-r", "method", "backend_info"});
  EXPECT_EQ(rc.exitCode, 0) << rc.err;
  EXPECT_EQ(rc.err.find(key), std::string::npos) << rc.err;

  test::writeFile(box_->home() + "/.zuvo-user/zuvorc", "address = https://127.0.0.1:1\n");
  auto option = box_->run("zuvo-admin", {"-a", fake().baseUrl(), "--no-check-certificate", "method", "backend_info"});
  EXPECT_EQ(option.exitCode, 0) << option.err;
  auto configured = box_->run("zuvo-admin", {"--no-check-certificate", "method", "backend_info"});
  EXPECT_EQ(configured.exitCode, 1);
}

TEST_F(AdminCliTest, OldTaskIsHandedToTheServiceSetup) {
  test::TempDir bin;
  const std::string record = bin / "args";
  test::writeFile(bin / "zuvoconfd", "#!/bin/sh\necho \"$@\" > " + record + "\nexit 3\n");
  ::chmod((bin / "zuvoconfd").c_str(), 0755);
  auto r = box_->run("zuvo-admin", {"task", "setFennickPassword", "newpass"}, {},
                     {{"PATH", bin.path() + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("Please run the command 'zuvoconfd setup --set-depot-user-password' instead!"),
            std::string::npos);
  EXPECT_EQ(test::readFile(record), "setup --set-depot-user-password newpass\n");
}

}  // namespace
}  // namespace zuvo::utils

#include <poll.h>

#include <csignal>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::utils {
namespace {

// The tool's exit code once it ended (within two minutes; else it is killed
// and the code is -1).
int endOf(common::subprocess::Process& tool) {
  try {
    return tool.wait(common::subprocess::Timeout::seconds(120));
  } catch (const TimeoutError&) {
    tool.killGroup();
    tool.wait();
    return -1;
  }
}

// An interrupt before the shell exists, and a quit signal, end the tool with 0.
TEST_F(AdminCliTest, SignalsBeforeTheShellExistsEndWithZero) {
  namespace sp = common::subprocess;
  for (int sig : {SIGINT, SIGQUIT}) {
    fake().clearRequests();
    sp::StartOptions options;
    options.env = sp::defaultEnvironment();
    (*options.env)["HOME"] = box_->home();
    options.in = sp::Stdio::pipe;  // stays open and silent: the tool waits for piped input
    auto argv = box_->command("zuvo-admin", login());
    argv.insert(argv.end(), {"method", "backend_info"});
    sp::Process child = sp::start(argv, options);
    // Once the tool has logged in it waits on its standard input.
    for (int i = 0; i < 200 && fake().requests().asList().size() < 2; ++i) ::usleep(50000);
    ::usleep(200000);
    ::kill(child.pid(), sig);
    // Ended by the signal: without it the tool waits for its input for good.
    EXPECT_EQ(endOf(child), 0) << "signal " << sig;
  }
}

// The one-shot run's output goes through a command that runs on (it wrote
// its id and sleeps): termination, a closed terminal and the quit signal
// end the command and the tool at once, with the codes of README (the quit
// signal 0, the others as interrupted).
TEST_F(AdminCliTest, SignalsEndAShellCommandInFlightAndTheTool) {
  namespace sp = common::subprocess;
  test::TempDir dir;
  const std::string ids = dir.path() + "/ids";
  const std::string script = dir.path() + "/slow.sh";
  test::writeFile(script, "cat >/dev/null; echo $$ >\"$IDS\"; exec sleep 600\n");
  const struct {
    int signal;
    int code;
  } cases[] = {{SIGTERM, 1}, {SIGHUP, 1}, {SIGQUIT, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    ::unlink(ids.c_str());
    sp::StartOptions options;
    options.env = sp::defaultEnvironment();
    (*options.env)["HOME"] = box_->home();
    (*options.env)["IDS"] = ids;
    options.in = sp::Stdio::null;
    auto argv = box_->command("zuvo-admin", login());
    argv.insert(argv.end(), {"method", "host_getObjects", "|", "sh", script});
    sp::Process tool = sp::start(argv, options);
    std::string text;
    for (int i = 0; i < 1200 && (text.empty() || text.back() != '\n'); ++i) {
      ::usleep(50000);
      text = ::access(ids.c_str(), R_OK) == 0 ? test::readFile(ids) : std::string();
    }
    if (text.empty()) {
      ADD_FAILURE() << "the command never started";
      endOf(tool);
      continue;
    }
    const pid_t command = static_cast<pid_t>(std::stol(text));
    ::kill(tool.pid(), c.signal);
    EXPECT_EQ(endOf(tool), c.code);
    EXPECT_TRUE(test::processEnded(command)) << "the command " << command << " is left running";
    ::kill(command, SIGKILL);
  }
}

// A result of one line without a line feed is shown as the command writes
// it, while the command still runs, not held until the line ends.
TEST_F(AdminCliTest, ALongLineFromTheShellCommandIsShownAsItComes) {
  namespace sp = common::subprocess;
  test::TempDir dir;
  const std::string script = dir.path() + "/oneline.sh";
  test::writeFile(script, "tr -d '\\n'; exec sleep 600\n");
  sp::StartOptions options;
  options.env = sp::defaultEnvironment();
  (*options.env)["HOME"] = box_->home();
  options.in = sp::Stdio::null;
  options.err = sp::Stdio::null;
  auto argv = box_->command("zuvo-admin", login());
  argv.insert(argv.end(), {"-r", "method", "host_getObjects", "|", "sh", script});
  sp::Process tool = sp::start(argv, options);
  std::string shown;
  char buffer[4096];
  pollfd out{tool.stdoutFd(), POLLIN, 0};
  for (int i = 0; i < 600 && shown.find("\"id\"") == std::string::npos; ++i) {
    if (::poll(&out, 1, 100) <= 0) continue;
    const ssize_t n = ::read(tool.stdoutFd(), buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(shown.starts_with("[{")) << shown;
  EXPECT_NE(shown.find("\"id\""), std::string::npos) << shown;
  ::kill(tool.pid(), SIGTERM);
  EXPECT_EQ(endOf(tool), 1);
}

}  // namespace
}  // namespace zuvo::utils
