// The running system set for one scope (the common library's SYSTEM()).
#pragma once

#include <string_view>

#include "zuvocommon/system/platform.hpp"

namespace zuvo::test {

class ScopedSystem {
 public:
  explicit ScopedSystem(std::string_view name) { common::setSystemForTests(name); }
  ~ScopedSystem() { common::setSystemForTests(std::nullopt); }
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;
};

}  // namespace zuvo::test
