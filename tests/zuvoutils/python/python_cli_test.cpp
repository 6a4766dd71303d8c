// zuvo-python as a subprocess in the sandbox: command line, exit codes, the
// console, and scripts that reach the fake service through BackendManager.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/fake_service.hpp"
#include "support/sandbox.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/version.hpp"

namespace zuvo::utils {
namespace {

using test::ProcessResult;
using test::Sandbox;

// The id has to be the same in three places: the fake service's user table, the sandbox's
// zuvo.conf and the check on the recorded requests.
constexpr const char* kHostId = "config.zuvo.test";
// The fake service knows this key for kHostId and zuvo.conf hands the same key to the script, so a
// BackendManager made without credentials can log in while both agree.
constexpr const char* kHostKey = "0123456789abcdef0123456789abcdef";

class PythonCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands before the Sandbox is built, so a system that cannot run one is dealt with first. For
    // the same reason box_ is a pointer filled here and not a plain member built with the fixture.
    ZUVO_REQUIRE_SANDBOX();
    box_ = std::make_unique<Sandbox>();
  }
  /// Writes a script into the temporary directory and returns its path.
  std::string script(const std::string& name, const std::string& text) {
    // The name is used as given, so a second script of the same name in one test takes the place
    // of the first. ExitCodesAndMessages relies on this and reuses "case.py" for its cases.
    std::string path = dir_ / name;
    test::writeFile(path, text);
    return path;
  }
  // The input becomes the standard input of zuvo-python. With no arguments the program opens its
  // console and reads that input as Python lines; with a script path the default empty input is
  // enough.
  ProcessResult python(const std::vector<std::string>& args, const std::string& input = {}) const {
    return box_->run("zuvo-python", args, input);
  }

  test::TempDir dir_;
  std::unique_ptr<Sandbox> box_;
};

// Options behind the script's path belong to the script: "-h" and "--version" must arrive in
// sys.argv and not start the runner's own help or version output.
TEST_F(PythonCliTest, ScriptSeesItsPathAndEveryArgumentAfterIt) {
  auto path = script("argv.py", "import sys, json\nprint(json.dumps(sys.argv))\nprint(__name__, __file__)\n");
  auto r = python({path, "-h", "--version", "x", "Grüße", "[]", "{}", "-"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // json.dumps without an indent writes one line, so the text up to the first line break is the
  // complete list. It writes "ü" and "ß" as ASCII escapes, which json_decode turns back before the
  // comparison.
  auto lines = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(json_decode(lines), Value::list({path, "-h", "--version", "x", "Grüße", "[]", "{}", "-"})) << r.out;
  // print puts one space between its arguments, so __name__ and __file__ appear as "__main__ "
  // followed by the path exactly as it was given on the command line.
  EXPECT_NE(r.out.find("__main__ " + path), std::string::npos) << r.out;
}

// One command line with its expected result. The exit code is compared exactly, while inOut and
// inErr are texts to be found somewhere in the stream. An empty one is found at position 0 of
// whatever was printed and so checks nothing.
struct ExitCase {
  const char* name;
  std::vector<std::string> args;  // "SCRIPT" stands for the script's path
  std::string scriptText;
  int exitCode;
  std::string inOut;
  std::string inErr;
};

TEST_F(PythonCliTest, ExitCodesAndMessages) {
  // Usage errors end with 2, while an escaping exception, an exit with a text and a script that
  // cannot be opened end with 1. "-V" with a path behind it is itself taken as the script's name,
  // hence the "No such file" message; alone it prints the version. The interrupt case signals its
  // own process and then sleeps, which leaves the interpreter time to raise the error: the run
  // must end with code 1, not by the signal.
  const ExitCase cases[] = {
      {"normal end", {"SCRIPT"}, "print('ok')\n", 0, "ok\n", ""},
      {"UTF-8 script", {"SCRIPT"}, "# -*- coding: utf-8 -*-\nprint('Grüße', len('ü'))\n", 0, "Grüße 1\n", ""},
      {"escaping error", {"SCRIPT"}, "def f():\n    raise ValueError('bad thing')\nf()\n", 1, "",
       "ValueError: bad thing"},
      {"exit with a number", {"SCRIPT"}, "import sys\nsys.exit(3)\n", 3, "", ""},
      {"exit with a text", {"SCRIPT"}, "import sys\nsys.exit('msg')\n", 1, "", "msg\n"},
      {"exit without code", {"SCRIPT"}, "raise SystemExit\n", 0, "", ""},
      {"-c with a script path", {"-c", "print(1)", "SCRIPT"}, "print(2)\n", 2, "", "error:"},
      {"-c without text", {"-c"}, "", 2, "", "expected one argument"},
      {"option before the script", {"-V", "SCRIPT"}, "print(2)\n", 1, "", "No such file or directory: '-V'"},
      {"missing script", {"/nonexistent/script.py"}, "", 1, "", "No such file or directory"},
      {"-c program text", {"-c", "import ZUVO, sys; print(ZUVO.__version__, sys.argv)"}, "", 0,
       "4.3.11.0 ['-c']\n", ""},
      {"unknown options ignored", {"--weird", "-c", "import sys; print(sys.argv)"}, "", 0, "['-c', '--weird']\n",
       ""},
      {"help", {"-h"}, "", 0, "program passed in as string", ""},
      {"help beside a version option", {"--version", "--help"}, "", 0, "usage: zuvo-python", ""},
      {"keyboard interrupt", {"SCRIPT"}, "import os, signal\nos.kill(os.getpid(), signal.SIGINT)\nimport time\ntime.sleep(5)\n",
       1, "", "Interrupted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written for cases without "SCRIPT" as well, with whatever text they have; their
    // command line just does not name it.
    auto path = script("case.py", c.scriptText);
    std::vector<std::string> args;
    // Only an argument that equals "SCRIPT" as a whole is replaced, so {"-c", "print(1)",
    // "SCRIPT"} becomes "-c", "print(1)" and the path of case.py.
    for (const auto& a : c.args) args.push_back(a == "SCRIPT" ? path : a);
    auto r = python(args);
    // These checks do not stop the test, so one failing case leaves the later ones running;
    // SCOPED_TRACE names the case in the failure message.
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
  }
}

TEST_F(PythonCliTest, EscapingErrorShowsTheScriptsTraceback) {
  auto path = script("fails.py", "def f():\n    raise KeyError('k')\nf()\n");
  auto r = python({path});
  EXPECT_EQ(r.exitCode, 1);
  // rfind with position 0 looks at the start of the text alone, so this holds only if the
  // traceback is the first thing on standard error.
  EXPECT_EQ(r.err.rfind("Traceback (most recent call last):\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("File \"" + path + "\", line 3, in <module>"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("line 2, in f"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runner"), std::string::npos) << "the runner's own frame is left out: " << r.err;
}

TEST_F(PythonCliTest, VersionIsTheEmbeddedInterpretersVersion) {
  auto r = python({"-V"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The system's interpreter runs directly, not through the sandbox, as the reference. Both of its
  // streams are joined, so the comparison does not depend on which one gets the version.
  auto own = test::runProcess({"/usr/bin/python3.11", "-V"});
  EXPECT_EQ(r.out, own.out + own.err);
  // Two empty outputs would pass the comparison above; this check demands a real 3.11 version
  // line.
  EXPECT_EQ(r.out.rfind("Python 3.11.", 0), 0u) << r.out;
}

TEST_F(PythonCliTest, ConsoleRunsPipedLinesAndEndsWithZeroAtEndOfInput) {
  // The second line uses x from the first, so 42 shows that the piped lines share one namespace,
  // and that it is called __main__.
  auto r = python({}, "x = 6 * 7\nprint(x, __name__)\nimport ZUVO.Object\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("42 __main__"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("(InteractiveConsole)"), std::string::npos) << r.err;
  // End of input at once is a normal end too, while a SystemExit raised in a console line ends the
  // process with its own code, 4 in the run after this.
  auto empty = python({});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  auto exits = python({}, "raise SystemExit(4)\n");
  EXPECT_EQ(exits.exitCode, 4) << exits.err;
}

// What scripts see of the library's error classes, products and date-times.
TEST_F(PythonCliTest, ErrorsProductVersionsAndDateTimesAsTheLibraryHasThem) {
  // The script prints one group of results per line, and the test compares the whole output, so
  // the order of the print calls and of the expected lines must stay the same.
  auto path = script("library.py", R"(
import datetime
import ZUVO.Exceptions as E
from ZUVO.Object import LocalbootProduct, NetbootProduct, ProductOnDepot, ProductOnClient, ProductDependency
from ZUVO.Types import forceZuvoTimestamp

loop = E.ZuvoProductOrderingError("loop", ["a", "b"])
print(str(loop))
print(repr(loop), loop.problematicRequirements)
print(str(E.ZuvoProductOrderingError("", ["a"])), repr(E.ZuvoProductOrderingError("", ["a"])))
print(str(E.ZuvoProductOrderingError("loop", [])), repr(E.ZuvoProductOrderingError("loop")))
print(str(E.ZuvoError(0)), repr(E.ZuvoError(0)), repr(E.ZuvoError(0).message), repr(E.ZuvoError()))
print(str(E.BackendMissingDataError(["x", 1])), repr(E.ZuvoError(None)))
unavailable = E._classes["ZuvoServiceUnavailableError"]("busy", 503, "", 12.5)
print(str(unavailable), unavailable.status_code, repr(unavailable.content), unavailable.until,
      isinstance(unavailable, E.ZuvoServiceConnectionError))
print(E._classes["ZuvoServiceUnavailableError"]("busy").until)

print(LocalbootProduct("firefox", "1.2", "3").version, NetbootProduct("memtest", "6.0", "1").version)
print(ProductOnDepot("firefox", "LocalbootProduct", "1.2", "3", "depot.example.org").version)
print(ProductOnClient("firefox", "LocalbootProduct", "client.example.org", productVersion="2.0",
                      packageVersion="7").version)
print(hasattr(ProductDependency("a", "1", "1", "setup", "b"), "version"))

plus_two = datetime.timezone(datetime.timedelta(hours=2))
minus_five = datetime.timezone(datetime.timedelta(hours=-5, minutes=-30))
print(forceZuvoTimestamp(datetime.datetime(2024, 1, 2, 1, 4, 5, tzinfo=plus_two)))
print(forceZuvoTimestamp(datetime.datetime(2024, 1, 2, 23, 4, 5, tzinfo=minus_five)))
print(forceZuvoTimestamp(datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)))
print(forceZuvoTimestamp(datetime.datetime(2024, 1, 2, 3, 4, 5)))
)");
  auto r = python({path});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // An empty text or list drops its part of the message, yet the number 0 counts as a text and
  // None as no message. Versions join product and package version: "1.2" and "3" give "1.2-3".
  // Times with a zone are turned into UTC: 01:04:05 at +02:00 is 23:04:05 on the day before, and
  // 23:04:05 at -05:30 is 04:34:05 on the day after. A time without a zone is taken as it stands.
  EXPECT_EQ(r.out,
            "A condition for ordering cannot be fulfilled: loop (['a', 'b'])\n"
            "<ZuvoProductOrderingError(\"loop\", ['a', 'b'])> ['a', 'b']\n"
            "A condition for ordering cannot be fulfilled <ZuvoProductOrderingError>\n"
            "A condition for ordering cannot be fulfilled: loop <ZuvoProductOrderingError(\"loop\")>\n"
            "Zuvo error: 0 <ZuvoError(\"0\")> '0' <ZuvoError>\n"
            "Backend missing data error: ['x', 1] <ZuvoError>\n"
            "Zuvo service unavailable error: busy 503 '' 12.5 True\n"
            "None\n"
            "1.2-3 6.0-1\n"
            "1.2-3\n"
            "2.0-7\n"
            "False\n"
            "2024-01-01 23:04:05\n"
            "2024-01-03 04:34:05\n"
            "2024-01-02 03:04:05\n"
            "2024-01-02 03:04:05\n");
}

// Sets up both ends of a connection: a fake service that knows one host, and a sandbox whose
// configuration names that host, its key, the service's address and its CA. Scripts can then build
// a BackendManager without arguments.
class PythonServiceTest : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    // Runs before fake() is used below, because the fake service belongs to the base class.
    FakeServiceTest::SetUp();
    // Gives the service the JSON {"users": {"config.zuvo.test": key}}, so the host logs in with
    // its id as the user name and its key as the password.
    fake().setScenario(std::string(R"({"users": {")") + kHostId + R"(": ")" + kHostKey + R"("}})");
    box_ = std::make_unique<Sandbox>();
    // The file is written anew for each test because the service's base URL is known only at run
    // time.
    box_->writeSystemFile("/etc/zuvo/zuvo.conf", std::string("[host]\nid = \"") + kHostId + "\"\nkey = \"" +
                                                     kHostKey + "\"\n\n[service]\nurl = \"" + fake().baseUrl() +
                                                     "/rpc\"\n");
    // The script checks the service's certificate against this file, so it has to be the CA of the
    // fake service. UnreachableCaFileFailsTheConstructorWithTheReason later closes or replaces
    // this very file.
    box_->writeSystemFile("/etc/zuvo/ssl/zuvo-ca-cert.pem", test::readFile(fake().caCert()));
  }
  // The script's file has a fixed name, service.py, which the deprecation warning is expected to
  // show.
  ProcessResult runScript(const std::string& text) {
    std::string path = dir_ / "service.py";
    test::writeFile(path, text);
    return box_->run("zuvo-python", {path});
  }

  test::TempDir dir_;
  std::unique_ptr<Sandbox> box_;
};

TEST_F(PythonServiceTest, BackendManagerGivesHostsAsObjects) {
  auto r = runScript(R"(
from ZUVO.Backend.BackendManager import BackendManager
from ZUVO.Object import ZuvoClient, ZuvoConfigserver, Host
backend = BackendManager(dispatchConfigFile="/etc/zuvo/backendManager/dispatch.conf")
hosts = backend.host_getObjects()
print(len(hosts), type(hosts[0]).__name__, isinstance(hosts[0], ZuvoConfigserver))
clients = backend.host_getObjects(id="client2.zuvo.test")
client = clients[0]
print(isinstance(client, ZuvoClient), isinstance(client, Host), client.getId(), client.id)
keys = list(client.toHash())
print(keys[0], keys[-1])
print(backend.host_getIdents("str", type="ZuvoClient"))
)");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "4 ZuvoConfigserver True\n"
            "True True client2.zuvo.test client2.zuvo.test\n"
            "description type\n"
            "['client1.zuvo.test', 'client2.zuvo.test']\n");
  // The warning points to the script line that built the manager, never
  // to the library's own source.
  EXPECT_NE(r.err.find("BackendManager is deprecated, please use zuvocommon.client.zuvoservice.get_service_client()' "
                       "in file '" + (dir_ / "service.py") + "', line 4"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("service_client_factory"), std::string::npos) << r.err;
  Value requests = fake().requests();
  // Without a recorded request the loop below would check nothing, so the test stops here in that
  // case.
  ASSERT_FALSE(requests.asList().empty());
  bool hostAuthenticated = false;
  for (const Value& request : requests.asList()) {
    // A request may have been recorded without a user, so the pointer is tested before it is read.
    // One request made as the host is enough for the check after the loop; the user agent has to
    // be right on each of them.
    const Value* user = request.asMap().find("user");
    hostAuthenticated = hostAuthenticated || (user && *user == Value(kHostId));
    EXPECT_EQ(request["headers"]["user-agent"],
              Value(std::string("BackendManager/") + common::ZUVO_COMMON_VERSION + "/zuvo-python"));
  }
  EXPECT_TRUE(hostAuthenticated) << requests.str();
}

TEST_F(PythonServiceTest, WrongPasswordIsCaughtAsZuvoError) {
  auto r = runScript(R"(
from ZUVO.Backend.BackendManager import BackendManager
import ZUVO.Exceptions
try:
    BackendManager(password="wrong-password")
except ZUVO.Exceptions.ZuvoError as error:
    print("caught", type(error).__name__, isinstance(error, ZUVO.Exceptions.BackendAuthenticationError))
)");
  // Exit code 0 shows that the except branch took the error: the class raised is the service's
  // own, but it can be caught both as ZuvoError and as BackendAuthenticationError.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "caught ZuvoServiceAuthenticationError True\n");
  EXPECT_EQ(r.err.find("wrong-password"), std::string::npos) << "the password is never shown: " << r.err;
}

// A CA file the script's user may not read, one in a folder the user may
// not search, or a directory at its path, fails the constructor with the
// system's reason, before any call.
TEST_F(PythonServiceTest, UnreachableCaFileFailsTheConstructorWithTheReason) {
  // Root may read files whatever their mode, so the script has to run as an ordinary user for the
  // modes set below to have an effect.
  box_->runAsUser(65534, 65534);
  const std::string script = "/var/tmp/ca.py";
  // The first word printed tells where a run got to: "constructor:" if building the manager
  // failed, "calls:" if it succeeded and a method could be called. The same script serves the
  // three runs of this test.
  box_->writeSystemFile(script, R"(
from ZUVO.Backend.BackendManager import BackendManager
import ZUVO.Exceptions
try:
    backend = BackendManager()
except ZUVO.Exceptions.ZuvoError as error:
    print("constructor:", error)
else:
    print("calls:", backend.host_getIdents("str"))
)");
  // Mode 0600 leaves the file closed to other users; 0700 on the folder stops them from reaching a
  // file that is itself readable. Opening the file fails with errno 13 both ways, so one expected
  // message fits both.
  const std::pair<const char*, mode_t> cases[] = {{"/etc/zuvo/ssl/zuvo-ca-cert.pem", 0600}, {"/etc/zuvo/ssl", 0700}};
  for (const auto& [path, mode] : cases) {
    SCOPED_TRACE(path);
    // Keeps the old mode, which is put back straight after the run and before the checks. The mask
    // 07777 drops the file type bits from st_mode. Without this the second case would start with
    // the file still closed.
    struct stat before {};
    ASSERT_EQ(::stat(box_->hostPath(path).c_str(), &before), 0);
    ASSERT_EQ(::chmod(box_->hostPath(path).c_str(), mode), 0);
    auto r = box_->run("zuvo-python", {script}, {}, {{"HOME", "/var/tmp"}});
    ::chmod(box_->hostPath(path).c_str(), before.st_mode & 07777);
    EXPECT_EQ(r.out,
              "constructor: Zuvo service verification error: Cannot use CA cert file '/etc/zuvo/ssl/zuvo-ca-cert.pem': "
              "[Errno 13] Permission denied: '/etc/zuvo/ssl/zuvo-ca-cert.pem'\n")
        << r.err;
    // The script catches the first error, so a follow-up error from a half-built object would show
    // on standard error and not in the output compared above.
    EXPECT_EQ(r.err.find("AttributeError"), std::string::npos) << r.err;
  }
  // A directory at the CA file's path is no missing file: the same, with
  // its reason, and nothing is downloaded into it.
  const std::string pem = box_->hostPath("/etc/zuvo/ssl/zuvo-ca-cert.pem");
  // Renaming in the same folder keeps the file's content and mode for the way back at the end of
  // the test.
  std::filesystem::rename(pem, pem + ".aside");
  std::filesystem::create_directory(pem);
  auto r = box_->run("zuvo-python", {script}, {}, {{"HOME", "/var/tmp"}});
  EXPECT_EQ(r.out,
            "constructor: Zuvo service verification error: Cannot use CA cert file '/etc/zuvo/ssl/zuvo-ca-cert.pem': "
            "[Errno 21] Is a directory: '/etc/zuvo/ssl/zuvo-ca-cert.pem'\n")
      << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(pem));
  // The directory has to go first: a file cannot be renamed onto a directory.
  std::filesystem::remove(pem);
  std::filesystem::rename(pem + ".aside", pem);
}

// A 503 with Retry-After reaches the script as the unavailable error with
// its status, body and the instant before which the service is not called.
TEST_F(PythonServiceTest, UnavailableServiceReachesTheScriptWithUntil) {
  // Replaces the scenario from SetUp, so the host is listed again beside the canned answer for
  // POST /rpc.
  fake().setScenario(std::string(R"({"users": {")") + kHostId + R"(": ")" + kHostKey +
                     R"("}, "responses": [{"method": "POST", "path": "/rpc", "status": 503,
                          "headers": {"Retry-After": "600"}, "body": "busy"}]})");
  // The manager is built outside the try block, so the constructor has to succeed and the error
  // caught is that of the jsonrpc call. The value of until is an instant on the monotonic clock:
  // with Retry-After 600 and two seconds gone, 598 are left, which lies within the bounds of more
  // than 500 and at most 600.
  auto r = runScript(R"(
import time
from ZUVO.Backend.BackendManager import BackendManager
import ZUVO.Exceptions as E
backend = BackendManager()
try:
    backend.jsonrpc("host_getObjects", [])
except E.ZuvoServiceConnectionError as error:
    print(type(error).__name__, error.status_code, error.content)
    print(error.until - time.monotonic() > 500, error.until - time.monotonic() <= 600)
)");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ZuvoServiceUnavailableError 503 busy\nTrue True\n");
}

}  // namespace
}  // namespace zuvo::utils
