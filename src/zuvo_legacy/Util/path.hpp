// Changing the working directory for a scope.
#pragma once

#include <string>

namespace zuvo::legacy {

/// Changes the working directory to `path` and back at the end of the scope,
/// also when it ends with an error. Changes the whole process's directory.
class cd {
 public:
  explicit cd(const std::string& path);
  ~cd();
  cd(const cd&) = delete;
  cd& operator=(const cd&) = delete;

 private:
  std::string previous_;
};

}  // namespace zuvo::legacy
