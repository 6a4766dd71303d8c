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

/// Registers the package built at the library's first use (its modules by
/// their names after "ZUVO": "", ".Util", ...) under both top-level names;
/// the packages that a table fills get its names at their first use, whole.
/// Called under the build lock.
void registerLibraryPackage(py::dict modules);

}  // namespace zuvo::legacy::python
