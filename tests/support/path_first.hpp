// Puts a directory first on the process's PATH for a scope, so that the
// programs a test's code looks up are found there (recording stand-ins),
// and forgets remembered program lookups on both ends of the scope.
#pragma once

#include <stdlib.h>

#include <string>

#include "zuvo_legacy/System/which.hpp"

namespace zuvo::test {

class PathFirst {
 public:
  explicit PathFirst(const std::string& dir) : old_(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", (dir + ":" + old_).c_str(), 1);
    legacy::clearWhichCacheForTests();
  }
  ~PathFirst() {
    setenv("PATH", old_.c_str(), 1);
    legacy::clearWhichCacheForTests();
  }
  PathFirst(const PathFirst&) = delete;
  PathFirst& operator=(const PathFirst&) = delete;

 private:
  std::string old_;
};

}  // namespace zuvo::test
