// The embedded interpreter in-process: values and errors crossing both
// ways, the library modules as scripts see them, the library directories.
#include "zuvo_legacy/Python/interpreter.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy::python {
namespace {

TEST(PythonValues, PythonValuesArriveAsValues) {
  struct Case {
    const char* expression;
    Value expected;
  };
  // The doubled backslashes leave the escapes for Python to read, while the expected bytes are
  // built with an explicit length of 2, because a plain C string would end at the zero byte.
  // -2**63 is the lowest value a signed 64-bit integer can hold, and the last argument of the
  // datetime, 7, is its microseconds.
  const Case cases[] = {
      {"None", Value()},
      {"True", Value(true)},
      {"-2**63", Value(std::numeric_limits<long long>::min())},
      {"1.5", Value(1.5)},
      {"'Grüße'", Value("Grüße")},
      {"b'\\x00\\xff'", Value(Bytes{std::string("\0\xff", 2)})},
      {"[1, (2, 'x'), {'b': None, 'a': [True]}]",
       Value::list({1, Value::tuple({2, "x"}), Value::map({{"b", Value()}, {"a", Value::list({true})}})})},
      {"__import__('collections').OrderedDict([('z', 1), ('a', 2)])", Value::map({{"z", 1}, {"a", 2}})},
      {"__import__('datetime').datetime(2024, 2, 29, 23, 59, 58, 7)", Value(DateTime{2024, 2, 29, 23, 59, 58, 7})},
      {"__import__('datetime').date(2024, 2, 29)", Value(Date{2024, 2, 29})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    Value v = evaluate(c.expression);
    EXPECT_EQ(v, c.expected) << v.str();
    // The kind is compared as well as the value, so a True that arrived as a number would be
    // caught even if the two compared equal.
    EXPECT_EQ(v.kind(), c.expected.kind());
  }
  // Tuples and sets both arrive as lists; the list's kind field is what still tells them apart
  // from a Python list.
  EXPECT_EQ(evaluate("(1,)").asList().kind, ListKind::tuple);
  EXPECT_EQ(evaluate("{3}").asList().kind, ListKind::set);
}

TEST(PythonValues, ValuesThatHaveNoFormAreRefusedByName) {
  // A dict with an integer key is refused as a wrong type, while 2**64 has the right type but does
  // not fit in 64 bits, so it is a ValueError.
  EXPECT_THROW(evaluate("{1: 'x'}"), TypeError);
  EXPECT_THROW(evaluate("2**64"), ValueError);
  try {
    evaluate("object()");
    // FAIL records the failure and returns from the test; it throws nothing, so the catch below
    // cannot swallow it.
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_NE(e.message().find("'object'"), std::string::npos) << e.message();
  }
}

TEST(PythonValues, ObjectsAreSharedBetweenBothSides) {
  // `__import__` with a dotted name returns the top package, not the submodule, so the expression
  // still has to step to `.Object` before it reaches the class.
  Value v = evaluate("__import__('ZUVO.Object').Object.ZuvoClient(id='client.zuvo.test', description='Büro')");
  auto* object = common::asBaseObject(v);
  // The pointer is used right below, so the test stops here if the value does not hold an object.
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->getType(), "ZuvoClient");
  EXPECT_EQ(object->get("description"), Value("Büro"));
}

TEST(PythonErrors, PythonErrorsArriveAsTheirCppClasses) {
  try {
    // Raising needs statements, so the error tests use execute, where the value tests use evaluate
    // on a single expression.
    execute("import ZUVO.Exceptions as E\nraise E.BackendMissingDataError('no such host')");
    FAIL();
  } catch (const BackendMissingDataError& e) {
    EXPECT_EQ(e.message(), "no such host");
    // message() is the bare text given to the Python exception, while text() puts the class's own
    // description in front of it.
    EXPECT_EQ(e.text(), "Backend missing data error: no such host");
  }
  EXPECT_THROW(execute("import ZUVO.Exceptions as E\nraise E.BackendAuthenticationError('x')"),
               ZuvoServiceAuthenticationError);
  // EXPECT_THROW also accepts classes derived from the named one, so this checks that the error
  // can be caught as ZuvoError, not which exact class arrives.
  EXPECT_THROW(execute("import ZUVO.Exceptions as E\nraise E.ZuvoServiceClientCertificateError('x')"), ZuvoError);
  EXPECT_THROW(execute("{}['missing']"), KeyError);
  EXPECT_THROW(execute("open('/nonexistent/file')"), FileNotFoundError);
  EXPECT_THROW(execute("raise KeyboardInterrupt"), Interrupted);
  try {
    // SystemExit must not end the test process; it comes back as an ExitRequest carrying the exit
    // code for the caller to act on.
    execute("raise SystemExit(5)");
    FAIL();
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.code, 5);
  }
  try {
    // Odd has no C++ counterpart, so it falls back to RuntimeError, and its class name is kept by
    // writing it before the message.
    execute("class Odd(Exception): pass\nraise Odd('strange')");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "Odd: strange");
  }
}

// Each snippet asserts what a script may rely on.
TEST(PythonLibrary, ModulesAsScriptsSeeThem) {
  // Adjacent string literals join into one script, and the commas separate the scripts, so a
  // dropped comma would silently merge two of them. Where a script expects an error, `assert
  // False` follows the call inside the try; it raises AssertionError, which the except clause for
  // the expected class does not catch.
  const char* snippets[] = {
      // The same modules under both names.
      "import ZUVO, zuvo_legacy, ZUVO.Object, zuvo_legacy.Object\n"
      "assert ZUVO is zuvo_legacy and ZUVO.Object is zuvo_legacy.Object\n"
      "assert ZUVO.__version__ == '4.3.11.0'",
      // C++ errors reach Python as their classes.
      "from ZUVO.Types import forceHostId, forceInt, forceBool, forceList\n"
      "try:\n    forceHostId('not a host')\n    assert False\nexcept ValueError as e:\n    assert 'not a host' in str(e)\n"
      "assert forceInt('12') == 12 and forceBool('on') is True and forceList((1, 2)) == [1, 2]",
      "import ZUVO.Exceptions as E\n"
      "assert E.BackendAuthenticationError is E.ZuvoServiceAuthenticationError\n"
      "assert issubclass(E.ZuvoServiceClientCertificateError, E.BackendAuthenticationError)\n"
      "assert issubclass(E.BackendPermissionDeniedError, E.ZuvoError)\n"
      "assert issubclass(E.CommandNotFoundException, RuntimeError) and not issubclass(E.CanceledException, E.ZuvoError)\n"
      "assert not hasattr(E, 'ZuvoServiceError') and not hasattr(E, 'ZuvoServiceUnavailableError')\n"
      "assert str(E.ZuvoBackupFileNotFound('f')) == 'Zuvo backup file not found: f'",
      // Object classes along the class tree.
      "from ZUVO.Object import *\n"
      "c = ZuvoClient(id='client.zuvo.test', hardwareAddress='00:11:22:33:44:55')\n"
      "assert isinstance(c, Host) and isinstance(c, Entity) and isinstance(c, BaseObject) and not isinstance(c, ZuvoDepotserver)\n"
      "assert c.getId() == c.id == 'client.zuvo.test' and c.getHardwareAddress() == '00:11:22:33:44:55'\n"
      "c.setDescription('Büro'); assert c.description == 'Büro'\n"
      "keys = list(c.toHash()); assert keys[0] == 'description' and keys[-1] == 'type', keys\n"
      "assert c.getIdent() == 'client.zuvo.test' and c.getIdent('dict') == {'id': 'client.zuvo.test'}\n"
      "assert c.serialize()['ident'] == 'client.zuvo.test'\n"
      "d = c.clone(); assert d == c and d is not c and type(d) is ZuvoClient\n"
      "h = Host.fromHash({'type': 'ZuvoClient', 'id': 'client.zuvo.test', 'unknown': 1}); assert type(h) is ZuvoClient\n"
      "assert OBJECT_CLASSES['ZuvoClient'] is ZuvoClient and len(OBJECT_CLASSES) == 41\n"
      "assert mandatoryConstructorArgs(ProductOnClient) == ['productId', 'productType', 'clientId']\n"
      "assert getBackendMethodPrefix(ZuvoClient) == 'host' and 'hardwareAddress' in getPossibleClassAttributes(Host)\n"
      "assert decodeIdent(Host, {'ident': 'x.zuvo.test'}) == {'id': 'x.zuvo.test'}\n"
      "assert not objectsDiffer(c, ZuvoClient(id='client.zuvo.test', hardwareAddress='00:11:22:33:44:55', description='x'), ['description'])\n"
      "assert objects_differ(c, ZuvoClient(id='other.zuvo.test'))\n"
      "p = LocalbootProduct(id='prod', productVersion='1.0', packageVersion='2'); p.setDefaults(); assert p.priority == 0, p.priority\n"
      "try:\n    ProductOnClient(productId='p')\n    assert False\nexcept TypeError:\n    pass\n"
      "try:\n    c.noSuchAttribute\n    assert False\nexcept AttributeError:\n    pass",
      // The logger facade warns through Python's warnings.
      "import warnings\nfrom ZUVO import Logger\n"
      "with warnings.catch_warnings(record=True) as caught:\n"
      "    warnings.simplefilter('always')\n"
      "    root = Logger.Logger()\n"
      "    Logger.setConsoleLevel(None)\n"
      "    root.setColor(False)\n"
      "    Logger.getStderr()\n"
      "texts = [str(w.message) for w in caught]\n"
      "assert all(w.category is DeprecationWarning for w in caught)\n"
      "assert texts[0].startswith('zuvo_legacy.Logger.Logger is deprecated'), texts\n"
      "assert texts[1].startswith('zuvo_legacy.Logger.setConsoleLevel is deprecated'), texts\n"
      "assert texts[2].startswith('zuvo_legacy.Logger.setColor is deprecated'), texts\n"
      "assert not any('getStderr' in t for t in texts), texts\n"
      "assert Logger.COLOR_RED == '\\x1b[0;31;40m' and len(Logger.COLORS_AVAILABLE) == 17\n"
      "assert Logger.Logger().name == root.name",
      // Observers of the message subject see what is logged.
      "from ZUVO import Logger\n"
      "seen = []\n"
      "class Watcher:\n    def messageChanged(self, subject, text):\n        seen.append(text)\n"
      "subject = Logger.getMessageSubject(); w = Watcher()\n"
      "subject.attachObserver(w); subject.attachObserver(w); subject.setLevel(0)\n"
      "Logger.Logger().error('disk full on büro')\n"
      "subject.detachObserver(w)\n"
      "Logger.Logger().error('not seen')\n"
      "assert seen == ['disk full on büro'], seen",
      // The construction facility: keywords without leading underscores, converted, never overwriting.
      "from ZUVO.Types import args, forceInt\n"
      "@args('_size', 'name', 'kept', size=forceInt)\n"
      "class Item:\n    kept = 'class value'\n    def __init__(self, **kw):\n        self.seen = kw\n"
      "i = Item(size='12', kept='other', extra=1)\n"
      "assert i._size == 12 and i.name is None and i.kept == 'class value', vars(i)\n"
      "assert i.seen == {'size': '12', 'kept': 'other', 'extra': 1}",
  };
  // Two results are easy to misread. The watcher is attached twice but must see the message once,
  // so attaching is expected to ignore duplicates. In the construction snippet, size='12' passes
  // through forceInt and is stored as _size == 12, name was not given and becomes None, and kept
  // stays 'class value' because the class already has that attribute. The original __init__ still
  // receives the unconverted keywords, including extra.
  for (const char* snippet : snippets) {
    SCOPED_TRACE(snippet);
    // A failed Python assert crosses over as a C++ exception, so "no throw" means that the whole
    // script ran through.
    EXPECT_NO_THROW(execute(snippet));
  }
}

TEST(PythonLibrary, OnlyExistingLibraryDirectoriesInTheirOrder) {
  test::TempDir root;
  // Parent directories are created too, so usr/lib/python3.11 exists alongside lib-dynload and
  // belongs in the result.
  std::filesystem::create_directories(root / "usr/lib/python3.11/lib-dynload");
  std::filesystem::create_directories(root / "usr/lib/python3/dist-packages");
  common::setSystemRootForTests(root.path());
  // The search looks below the temporary root, but the returned paths are written without it, as a
  // script on the real system would see them. The arguments 3 and 11 give the python3.11 part of
  // the path.
  auto dirs = libraryDirectories(3, 11);
  common::setSystemRootForTests("");
  EXPECT_EQ(dirs, (std::vector<std::string>{"/usr/lib/python3.11", "/usr/lib/python3.11/lib-dynload",
                                            "/usr/lib/python3/dist-packages"}));
}

}  // namespace
}  // namespace zuvo::legacy::python
