// Extension files run in the embedded interpreter: the functions they
// define become methods of the stack with the signatures they declare.
#include <filesystem>
#include <functional>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>

#include "support/backend/memory_backend_kind.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/Manager/backend_extender.hpp"
#include "zuvo_legacy/Backend/Manager/backend_manager.hpp"
#include "zuvo_legacy/Backend/Manager/reading_caches.hpp"
#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy::backend {
namespace {

namespace fs = std::filesystem;
namespace sp = common::subprocess;

constexpr const char* kMemory =
    "module = 'Memory'\nconfig = {'auditHardwareConfigFile': '/nonexistent.json', 'depotId': 'depot.domain.test'}\n";

// A function with every kind of parameter, as an administrator writes one.
constexpr const char* kDescribed = R"PY(
def ext_describe(self, hostId: str, limit=10, *more, flag: bool = True, **options):
    """
    Describes a host.

        Indented detail stays indented.
    """
    return [hostId, limit, list(more), flag, options]
)PY";

// Builds the same small stack for each test, but with extension files run as real Python. Host
// control is off, so the methods seen come from the store, the extended layer, the extender and
// the manager.
class ExtensionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::registerTestBackendKinds();
    // Configuration is remembered by path, so the caches are emptied before this test writes its
    // files.
    resetReadingCachesForTests();
    // The earlier runner is kept because the setting is shared by the whole process, and
    // TearDown() puts it back.
    previous_ = setExtensionRunner(nullptr);  // the embedded interpreter
    fs::create_directory(dir / "backends");
    fs::create_directory(dir / "extend.d");
    test::writeFile(dir / "backends/a.conf", kMemory);
    test::writeFile(dir / "dispatch.conf", ".*: a\n");
  }
  void TearDown() override {
    setExtensionRunner(previous_);
    common::resetHardwareConfigForTests();
  }
  Map options(Map more = {}) {
    Map out{{"dispatchConfigFile", Value(dir / "dispatch.conf")},
            {"backendConfigDir", Value(dir / "backends")},
            {"extensionConfigDir", Value(dir / "extend.d")},
            {"hostControlBackend", false},
            {"hostControlSafeBackend", false}};
    // Applied last, so a test can override any of the values above.
    for (auto& [k, v] : more) out.set(k, v);
    return out;
  }
  void extension(const std::string& name, const std::string& text) { test::writeFile(dir / ("extend.d/" + name), text); }
  // Searches the interface that the manager publishes and returns None when the name is absent.
  // Tests rely on that to show that a method is not offered.
  static Value entryOf(BackendManager& manager, const std::string& name) {
    Value all = manager.call("backend_getInterface");
    for (const Value& entry : all.asList())
      if (entry["name"] == Value(name)) return entry;
    return Value();
  }

  test::TempDir dir;
  ExtensionRunner previous_;
};

TEST_F(ExtensionFiles, LaterFileWinsUnlessReplacingIsOff) {
  extension("20_b.conf", "def ext_which(self):\n    return '20_b'\n");
  // Besides the function, the file leaves a plain variable behind. Only functions become methods,
  // so "value" must not be offered.
  extension("10_a.conf", "def ext_which(self):\n    return '10_a'\n\nvalue = 3\n");
  extension("30_c.txt", "def ext_ignored(self):\n    return 1\n");
  fs::create_directory(dir / "extend.d/sub.conf");
  // The directory's name ends in .conf, but it is neither read as a file nor searched for files
  // inside it.
  test::writeFile(dir / "extend.d/sub.conf/x.conf", "def ext_nested(self):\n    return 1\n");

  BackendManager replacing(options());
  EXPECT_EQ(replacing.call("ext_which"), Value("20_b"));
  EXPECT_FALSE(replacing.hasMethod("ext_ignored"));
  EXPECT_FALSE(replacing.hasMethod("ext_nested"));
  EXPECT_FALSE(replacing.hasMethod("value"));

  BackendManager keeping(options({{"extensionReplaceMethods", false}}));
  EXPECT_EQ(keeping.call("ext_which"), Value("10_a"));
}

TEST_F(ExtensionFiles, ReachTheOperatingSystemFacadeAndTheUtilityCore) {
  extension("10_library.conf",
            "import ZUVO.System\n"
            "from ZUVO.Util import formatFileSize\n\n"
            "def ext_library(self, size):\n"
            "    return [ZUVO.System.execute(['printf', '%s', 'from sh'], shell=False), formatFileSize(size)]\n\n"
            "def ext_missing(self):\n"
            "    return ZUVO.System.which('no-such-program-here')\n");
  BackendManager manager(options());
  // 1536 bytes are 1.5 KiB, shown as 2KiB in whole units. The command's output comes back as a
  // list of lines, here a single one.
  EXPECT_EQ(manager.call("ext_library", {Value(1536)}), Value::list({Value::list({"from sh"}), "2KiB"}));
  try {
    manager.call("ext_missing");
    FAIL() << "no error";
  } catch (const CommandNotFoundException& e) {
    // The error starts in the C++ facade, passes through the Python function and arrives with its
    // own type and message intact.
    EXPECT_EQ(e.message(), "Command 'no-such-program-here' not found in PATH");
  }
}

TEST_F(ExtensionFiles, DeclaredSignatureIsTheInterfaceEntry) {
  extension("10_described.conf", kDescribed);
  // The decorators are used without an import, so the interpreter has to supply them. deprecated
  // must work both with arguments and bare.
  extension("20_marks.conf",
            "@deprecated(alternative_method='ext_describe')\n"
            "def ext_old(self):\n    return self.ext_hidden()\n\n"
            "@no_export\n"
            "def ext_hidden(self):\n    return 'hidden'\n\n"
            "@deprecated\n"
            "def ext_plain(self):\n    pass\n");
  BackendManager manager(options());

  Value entry = entryOf(manager, "ext_describe");
  // A parameter with a default gets one star in params, so limit becomes "*limit". The
  // keyword-only flag shows up nowhere, not even in defaults or annotations. The docstring loses
  // its common indentation, and the detail line keeps just its four extra spaces.
  EXPECT_EQ(json_encode(entry),
            R"({"name":"ext_describe","params":["hostId","*limit","*more","**options"],"args":["self","hostId","limit"],)"
            R"("varargs":"more","keywords":"options","defaults":[10],"deprecated":false,"alternative_method":null,)"
            R"("doc":"Describes a host.\n\n    Indented detail stays indented.","annotations":{"hostId":"str"}})");
  // Debian's own interpreter reads the same declaration alike.
  auto inspected = sp::run({"/usr/bin/python3.11", "-c",
                            "import inspect, json, sys\nns = {}\nexec(open(sys.argv[1]).read(), ns)\n"
                            "s = inspect.getfullargspec(ns['ext_describe'])\n"
                            "print(json.dumps([s.args, s.varargs, s.varkw, list(s.defaults), s.annotations['hostId'].__name__]))",
                            (dir / "extend.d/10_described.conf")},
                           sp::RunOptions(sp::Timeout::seconds(60)));
  // Stops here on failure, since there would be no output worth decoding.
  ASSERT_EQ(inspected.exitCode, 0) << inspected.err;
  EXPECT_EQ(json_decode(inspected.out),
            Value::list({Value::list({"self", "hostId", "limit"}), "more", "options", Value::list({10}), "str"}));

  // Extra positional values fill the variable parameter, on the extender
  // and through the manager's forwarder alike.
  EXPECT_EQ(manager.topLayer().call("ext_describe", List{"h.domain.test", 2, 3}, Map{{"x", "ü"}}),
            Value::list({"h.domain.test", 2, Value::list({3}), true, Value::map({{"x", "ü"}})}));
  // The first two values fill hostId and limit, 3 and 4 go to more, and x ends up in options. flag
  // is not passed and keeps True.
  EXPECT_EQ(manager.call("ext_describe", List{"h.domain.test", 2, 3, 4}, Map{{"x", "ü"}}),
            Value::list({"h.domain.test", 2, Value::list({3, 4}), true, Value::map({{"x", "ü"}})}));
  // With just the required value, limit falls back to 10, and the variable parameters arrive as an
  // empty list and an empty map, not as None.
  EXPECT_EQ(manager.call("ext_describe", List{"h.domain.test"}),
            Value::list({"h.domain.test", 10, Value(List()), true, Value(Map())}));

  Value old = entryOf(manager, "ext_old");
  EXPECT_EQ(old["deprecated"], Value(true));
  EXPECT_EQ(old["alternative_method"], Value("ext_describe"));
  // The bare decorator marks the function as deprecated without naming an alternative.
  EXPECT_EQ(entryOf(manager, "ext_plain")["alternative_method"], Value());
  EXPECT_EQ(entryOf(manager, "ext_plain")["deprecated"], Value(true));
  // Not offered, but reachable from another extension function.
  EXPECT_TRUE(entryOf(manager, "ext_hidden").isNone());
  EXPECT_FALSE(manager.hasMethod("ext_hidden"));
  // ext_old reaches ext_hidden through self, so leaving a function out of the interface does not
  // remove it from the extender.
  EXPECT_EQ(manager.call("ext_old"), Value("hidden"));
}

TEST_F(ExtensionFiles, FunctionsReachTheStackAndErrorsCrossBothWays) {
  // The functions use ZuvoClient, logger and BackendMissingDataError without importing them, so
  // these names must already be present when a file runs.
  extension("10_stack.conf", R"PY(
def ext_clients(self, clientId):
    found = self.host_getObjects(id=clientId)
    assert all(isinstance(h, ZuvoClient) for h in found), found
    logger.info("found %d" % len(found))
    return found

def ext_missing(self, what):
    raise BackendMissingDataError("No such thing: %s" % what)

def ext_rename_unknown(self):
    try:
        self.host_renameZuvoClient("gone.domain.test", "new.domain.test")
    except BackendMissingDataError as error:
        return "caught: " + str(error)

def ext_broken(self):
    return {}["key"]

def ext_other(self):
    raise ZeroDivisionError("by zero")
)PY");
  BackendManager manager(options());
  manager.call("host_createZuvoClient", List{Value("c1.domain.test")});
  // A second client makes the filter count: without it, ext_clients could ignore clientId and
  // still return one object.
  manager.call("host_createZuvoClient", List{Value("c2.domain.test")});

  Value found = manager.call("ext_clients", List{"c2.domain.test"});
  ASSERT_EQ(found.asList().size(), 1u);
  auto* client = common::asBaseObject(found.asList()[0]);
  // The result must come back as a real object and not as a plain map; a null here would make the
  // next lines crash.
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->getType(), "ZuvoClient");
  EXPECT_EQ(client->getIdent(), Value("c2.domain.test"));

  EXPECT_THROW(
      {
        try {
          manager.call("ext_missing", List{"disk"});
        } catch (const BackendMissingDataError& e) {
          EXPECT_EQ(e.message(), "No such thing: disk");
          // Thrown again so that the outer check sees the type, after the message has been
          // compared here.
          throw;
        }
      },
      BackendMissingDataError);
  // Inside Python, str(error) carries the "Backend missing data error: " prefix, while message()
  // on the C++ side above is without it.
  EXPECT_EQ(manager.call("ext_rename_unknown"),
            Value("caught: Backend missing data error: Cannot rename: client 'gone.domain.test' not found"));
  EXPECT_THROW(manager.call("ext_broken"), KeyError);
  try {
    manager.call("ext_other");
    ADD_FAILURE();
  } catch (const Exception& e) {
    // This Python error is caught as the general Exception, with the Python type's name at the
    // front of its text.
    EXPECT_EQ(std::string(e.what()), "ZeroDivisionError: by zero");
  }
}

TEST_F(ExtensionFiles, FileThatFailsNamesItself) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The three files fail at different points: the first does not compile, the second raises while
  // it runs, and the third fails in an import.
  const Case cases[] = {
      {"def ext_x(self):\n  return (\n", "SyntaxError"},
      {"raise RuntimeError('not today')\n", "not today"},
      {"import no_such_module_here\n", "no_such_module_here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each round writes new text to the same path, so whatever was remembered from the last round
    // is dropped first.
    resetReadingCachesForTests();
    extension("10_bad.conf", c.text);
    try {
      BackendManager manager(options());
      ADD_FAILURE();
    } catch (const BackendConfigurationError& e) {
      // The directory, the file and the nesting of the two messages are compared exactly. The rest
      // is Python's own wording and is only searched for a telling part.
      std::string expected = "Failed to read extensions from '" + (dir / "extend.d") +
                             "': Backend configuration error: Error reading file '" +
                             (dir / "extend.d/10_bad.conf") + "': ";
      EXPECT_EQ(e.message().substr(0, expected.size()), expected) << e.message();
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    }
  }
}

// Extension files run with this process's rights: only files that nobody
// else can change are run.
TEST_F(ExtensionFiles, OnlyFilesNobodyElseCanChangeRun) {
  const std::string body = "def ext_ok(self):\n    return 'ran'\n";
  test::writeFile(dir / "elsewhere.py", body);
  // The mode is set explicitly, because that of a new file depends on the umask of whoever runs
  // the test.
  fs::permissions(dir / "elsewhere.py", fs::perms(0644));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    const char* refusal;  // empty: runs
  };
  const Case cases[] = {
      {"owned by this user, 0644", [](const fs::path& p) { fs::permissions(p, fs::perms(0644)); }, ""},
      {"a link to such a file",
       [&](const fs::path& p) {
         // A link cannot be created over an existing file, so the one written by the loop goes
         // first.
         fs::remove(p);
         fs::create_symlink(dir / "elsewhere.py", p);
       },
       ""},
      {"group-writable", [](const fs::path& p) { fs::permissions(p, fs::perms(0664)); }, "writable by its group (mode 0664)"},
      {"world-writable", [](const fs::path& p) { fs::permissions(p, fs::perms(0646)); }, "writable by others (mode 0646)"},
      {"a link to a world-writable file",
       [&](const fs::path& p) {
         test::writeFile(dir / "open.py", body);
         // The expected refusal names mode 0666, which is the target's: the check follows the link
         // and judges the file that would run.
         fs::permissions(dir / "open.py", fs::perms(0666));
         fs::remove(p);
         fs::create_symlink(dir / "open.py", p);
       },
       "writable by others (mode 0666)"},
      {"owned by another user",
       [](const fs::path& p) {
         // Gives the file an acceptable mode so that its owner is the one thing left to refuse.
         fs::permissions(p, fs::perms(0644));
         ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
       },
       "owned by uid 4242, not by root"},
  };
  const std::string file = dir / "extend.d/10_ok.conf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "owned by another user" && ::geteuid() != 0) continue;  // only root gives files away
    resetReadingCachesForTests();
    // The last round may have left a link here. Writing without removing it would change the
    // link's target instead of creating a new file.
    fs::remove(file);
    test::writeFile(file, body);
    c.arrange(file);
    if (!*c.refusal) {
      BackendManager manager(options());
      EXPECT_EQ(manager.call("ext_ok"), Value("ran"));
      continue;
    }
    try {
      BackendManager manager(options());
      ADD_FAILURE() << "ran";
    } catch (const BackendConfigurationError& e) {
      EXPECT_NE(e.message().find("Refusing to run extension file '" + file + "': " + c.refusal),
                std::string::npos)
          << e.message();
    }
  }
}

TEST_F(ExtensionFiles, ThreadsCallExtensionMethodsAtOnce) {
  extension("10_math.conf",
            "def ext_sum(self, values):\n    return sum(values)\n\n"
            "def ext_count(self):\n    return len(self.host_getIdents())\n");
  BackendManager manager(options());
  // Created before the threads start and not changed afterwards, so ext_count must return 1
  // throughout.
  manager.call("host_createZuvoClient", List{Value("c1.domain.test")});
  std::vector<std::thread> threads;
  // Each thread counts its mistakes in its own element, so no lock is needed; the totals are read
  // after all threads have joined.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        List values;
        // Each thread scales its numbers by t + 1, so a result that strays into another thread
        // shows up. For t = 1 and i = 3 the values 0, 2, 4, 6 add up to 12, which is 3 * 4 / 2 *
        // 2.
        for (int k = 0; k <= i; ++k) values.push_back(Value(k * (t + 1)));
        if (manager.call("ext_sum", List{Value(values)}) != Value(static_cast<std::int64_t>(i * (i + 1) / 2 * (t + 1))))
          ++wrong[static_cast<std::size_t>(t)];
        // Goes from C++ into Python and back into the stack, so a lock held across the callback
        // could make the threads block each other here.
        if (manager.call("ext_count") != Value(1)) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zuvo::legacy::backend
