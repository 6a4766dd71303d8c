// The leak checker over scripts, in the sanitizer build: what the
// interpreter itself keeps at its end is not reported (scripts/lsan.supp
// names it), a lost reference to a Python object that the library made is.
// A reference is lost here on purpose, from the script (ctypes), to the kind
// of object a library call returned, as a bridge that forgot to release one
// would lose it.
#include <gtest/gtest.h>

#include "zuvoutils/python/library_script_test.hpp"

namespace zuvo::utils {
namespace {

using test::ProcessResult;

class PythonScriptLeaksTest : public LibraryScriptTest {};

#if defined(__SANITIZE_ADDRESS__)
TEST_F(PythonScriptLeaksTest, ALostReferenceToAnObjectTheLibraryMadeIsReported) {
  // What each library call returns: a dict of plain values, an int, a text,
  // and objects the collector tracks: a list, an instance of a library
  // class, a dict holding both.
  const char* calls[] = {
      "T.forceDict({'a': 1})",
      "T.forceInt('1099511639021')",
      "U.randomString(12)",
      "T.forceList([1, 2])",
      "M.MessageSubject('s')",
      "T.forceDict({'list': [1, 2], 'subject': M.MessageSubject('s')})",
  };
  const std::string prelude = R"PY(
import ctypes, sys
import ZUVO.Types as T
import ZUVO.Util as U
import ZUVO.Util.Message as M
value = CALL
lose = sys.argv[1] == "lose"
if lose:
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(value))
del value
print("done")
)PY";
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    std::string text = prelude;
    text.replace(text.find("CALL"), 4, call);
    const std::string path = dir_ / "leak.py";
    test::writeFile(path, text);
    // Used and released: nothing to report.
    ProcessResult kept = box_->run("zuvo-python", {path, "keep"});
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_EQ(kept.err.find("detected memory leaks"), std::string::npos) << kept.err;
    // A reference lost: the leak checker names the object's memory.
    ProcessResult lost = box_->run("zuvo-python", {path, "lose"});
    EXPECT_EQ(lost.out, "done\n") << lost.err;
    EXPECT_NE(lost.err.find("detected memory leaks"), std::string::npos) << lost.err;
  }
}
#endif

}  // namespace
}  // namespace zuvo::utils
