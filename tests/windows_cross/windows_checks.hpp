// A small self-checking harness for the programs of the Windows cross
// build, which run under wine without a test framework: each failed check
// is printed with its name, notes are printed as they are, and the exit
// code tells whether everything held.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <sstream>
#include <string>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::test::windows {

class Checks {
 public:
  void check(const std::string& what, bool ok) {
    ++checks_;
    if (ok) return;
    ++failures_;
    std::printf("FAIL [%s] %s\n", section_.c_str(), what.c_str());
  }
  template <typename T>
  void equal(const std::string& what, const T& actual, const T& expected) {
    const bool ok = actual == expected;
    check(what, ok);
    if (!ok) std::printf("     got      %s\n     expected %s\n", show(actual).c_str(), show(expected).c_str());
  }
  void note(const std::string& text) { std::printf("note [%s] %s\n", section_.c_str(), text.c_str()); }
  /// "ok", or the text of the error the call threw.
  std::string error(const std::function<void()>& call) {
    try {
      call();
      return "ok";
    } catch (const Exception& e) {
      return e.text();
    } catch (const std::exception& e) {
      return std::string("unexpected: ") + e.what();
    }
  }
  /// The platform's error code of the call's failure; 0 when it did not fail.
  long code(const std::function<void()>& call) {
    try {
      call();
      return 0;
    } catch (const OSError& e) {
      return e.errnum();
    }
  }
  /// Checks that the call fails with the platform's error `expected`.
  void failsWith(const std::string& what, long expected, const std::function<void()>& call) {
    std::string text = "ok";
    long got = 0;
    try {
      call();
    } catch (const OSError& e) {
      got = e.errnum();
      text = e.text();
    }
    check(what + " fails with error " + std::to_string(expected), got == expected);
    if (got != expected) std::printf("     got      %s\n", text.c_str());
  }
  /// Runs one group of checks; an error escaping it fails the group.
  void section(const std::string& name, const std::function<void()>& body) {
    section_ = name;
    const std::string outcome = error(body);
    if (outcome != "ok") check("no error escapes: " + outcome, false);
  }
  int result() const {
    std::printf("%d checks, %d failed\n", checks_, failures_);
    return failures_ == 0 ? 0 : 1;
  }

 private:
  template <typename T>
  static std::string show(const T& value) {
    std::ostringstream out;
    if constexpr (requires { out << value; }) {
      out << value;
    } else {
      out << "(value)";
    }
    std::string text = out.str();
    std::string shown;
    for (char c : text) {
      if (c == '\r') shown += "\\r";
      else if (c == '\n') shown += "\\n";
      else if (c == '\0') shown += "\\0";
      else shown += c;
    }
    return shown;
  }

  std::string section_;
  int checks_ = 0;
  int failures_ = 0;
};

}  // namespace zuvo::test::windows
