// Building the library's modules: each once, whole, by one thread at a time
// (see scripts.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace zuvo::legacy::python {

namespace py = pybind11;

/// Holds the library's build lock for its scope, with the interpreter lock
/// held: re-entrant; another thread's build is waited for without the
/// interpreter lock. Modules built under it are registered (in sys.modules
/// and on their parents) when the outermost scope ends, whole.
class LibraryBuildScope {
 public:
  LibraryBuildScope();
  ~LibraryBuildScope();
  LibraryBuildScope(const LibraryBuildScope&) = delete;
  LibraryBuildScope& operator=(const LibraryBuildScope&) = delete;
};

/// Called by the thread that ends the interpreter, without the interpreter
/// lock, once the script's end has begun and before the way in closes: from
/// then on no other thread starts a build (one that would is parked, as at
/// the closed way in, see interpreter_entry.hpp; the ending thread gets an
/// error where the lock stays held), and the build under way, if any, is
/// waited for, within a bound. A build runs imports, and the interpreter's
/// import machinery waits without the interpreter lock on its own lock,
/// which the interpreter's end frees: no build may run then.
void closeLibraryBuilds();

/// Lets every thread build again, for an interpreter that starts.
void openLibraryBuilds();

/// In a child made by fork: forgets the build lock's state of the threads
/// the child does not have (a build of one of them never ends there).
void forgetOtherThreadsBuild();

/// Registers the package built at the library's first use (its modules by
/// their names after "ZUVO": "", ".Util", ...) under both top-level names;
/// the packages that a table fills get its names at their first use, whole.
/// Called under the build lock.
void registerLibraryPackage(py::dict modules);

}  // namespace zuvo::legacy::python
