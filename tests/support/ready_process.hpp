// A helper service for tests (a script on Debian's python): started with its
// standard error in a log file, ready once it printed "READY <json>" on
// standard output, and ended by closing its standard input (killed when it
// lingers) when the object goes.
#pragma once

#include <string>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::test {

class ReadyProcess {
 public:
  /// Starts `argv` (argv[0] a path) and waits up to 30 seconds for its READY
  /// line; `name` names it in errors. Throws std::runtime_error.
  ReadyProcess(const std::vector<std::string>& argv, const std::string& logFile, const std::string& name);
  ~ReadyProcess();
  ReadyProcess(const ReadyProcess&) = delete;
  ReadyProcess& operator=(const ReadyProcess&) = delete;

  /// The decoded JSON of the READY line.
  const Value& ready() const { return ready_; }

 private:
  int pid_ = -1;
  int stdinFd_ = -1;
  Value ready_;
};

}  // namespace zuvo::test
