// HOME points at a fresh temporary directory for the life of the object.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "support/run_process.hpp"

namespace zuvo::test {

class ScopedHome {
 public:
  ScopedHome() {
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", dir_.path().c_str(), 1);
  }
  ~ScopedHome() {
    if (old_)
      setenv("HOME", old_->c_str(), 1);
    else
      unsetenv("HOME");
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

}  // namespace zuvo::test
