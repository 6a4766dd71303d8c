// Sets the process's time zone (TZ) for the length of a scope and restores
// the one before; only the process's view changes, never the machine's.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zuvo::test {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace zuvo::test
