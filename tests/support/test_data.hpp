// Small helpers for tests that handle bytes and errors.
#pragma once

#include <functional>
#include <random>
#include <string>

namespace zuvo::test {

/// `n` pseudo-random bytes, the same for the same seed.
inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

/// The text of the error `f` throws, or "<no error>".
inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace zuvo::test
