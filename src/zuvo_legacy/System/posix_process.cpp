/*
 * Wraps process and clock operations that act on the system itself: sending SIGKILL, detaching by
 * forking twice, and running date with a validated time. The small text readers share one position
 * that moves forward through the time string, and their results are chained so that the first
 * mismatch ends the parse.
 */
#include "zuvo_legacy/System/posix_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo_legacy.system"); }

// Reads `min`..`max` digits at `pos` into `value`.
bool readNumber(const std::string& text, std::size_t& pos, std::size_t min, std::size_t max, long& value,
                std::size_t* digits = nullptr) {
  std::size_t start = pos;
  while (pos < text.size() && pos - start < max && text[pos] >= '0' && text[pos] <= '9') ++pos;
  if (pos - start < min) return false;
  value = std::stol(text.substr(start, pos - start));
  if (digits) *digits = pos - start;
  return true;
}

bool expect(const std::string& text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Ends a parent of daemonize(): no clean-up may run here, as the child
// carries on with the same locks, files and temporary directories.
[[noreturn]] void endParent() {
  // _exit skips the stdio clean-up, so buffered output would be lost without this flush.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

void terminateProcess(const std::optional<long>& /*processHandle*/, const std::optional<long>& processId) {
  if (!processId || *processId == 0) throw ValueError("Process id must be given");
  if (::kill(static_cast<pid_t>(*processId), SIGKILL) != 0) {
    // errno is saved at once because logging may change it before the exception is raised.
    int err = errno;
    logger().warning(fmt::format("Sending SIGKILL to pid {} failed: {}", *processId, std::strerror(err)));
    OSError::raiseFromErrno(err);
  }
}

void daemonize() {
  pid_t pid = ::fork();
  if (pid < 0) throw RuntimeError(fmt::format("First fork failed: {}", std::strerror(errno)));
  if (pid > 0) endParent();
  (void)!::chdir("/");
  ::setsid();
  // After setsid the first child leads the new session; forking again leaves a process that is no
  // leader and so cannot gain a controlling terminal by opening one.
  pid = ::fork();
  if (pid < 0) throw RuntimeError(fmt::format("Second fork failed: {}", std::strerror(errno)));
  if (pid > 0) endParent();
  std::fflush(nullptr);
  ::close(0);
  ::close(1);
  ::close(2);
  // open returns the lowest free descriptor, which is 0 once the three streams are closed, so the
  // copies below complete the set.
  int null = ::open("/dev/null", O_RDWR);
  if (null == 0) {
    ::dup2(0, 1);
    ::dup2(0, 2);
  }
}

void setLocalSystemTime(const std::string& timestring) {
  if (timestring.empty()) {
    throw ValueError("Invalid timestring given. It should be in format like: '2014-07-15 13:20:24.085661'");
  }
  // A badly formed time throws inside this try and is therefore logged, unlike the empty text
  // above, which reaches the caller.
  try {
    long year, month, day, hour, minute, second, fraction;
    std::size_t pos = 0, fractionDigits = 0;
    bool ok = readNumber(timestring, pos, 4, 4, year) && expect(timestring, pos, '-') &&
              readNumber(timestring, pos, 1, 2, month) && expect(timestring, pos, '-') &&
              readNumber(timestring, pos, 1, 2, day) && expect(timestring, pos, ' ') &&
              readNumber(timestring, pos, 1, 2, hour) && expect(timestring, pos, ':') &&
              readNumber(timestring, pos, 1, 2, minute) && expect(timestring, pos, ':') &&
              readNumber(timestring, pos, 1, 2, second) && expect(timestring, pos, '.') &&
              readNumber(timestring, pos, 1, 6, fraction, &fractionDigits) && pos == timestring.size();
    ok = ok && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 61;
    if (!ok) {
      throw ValueError(fmt::format("time data {} does not match format '%Y-%m-%d %H:%M:%S.%f'", quoteText(timestring)));
    }
    // Scales the fraction to microseconds: "5" has one digit and becomes 500000, while "085661"
    // stays 85661 and gets its leading zero back from "{:06d}".
    for (std::size_t i = fractionDigits; i < 6; ++i) fraction *= 10;
    logger().info(fmt::format("Setting Systemtime Time to {}", timestring));
    common::subprocess::RunOptions options(common::subprocess::Timeout::seconds(60));
    common::subprocess::run(
        {"date", fmt::format("--set={}-{}-{} {}:{}:{}.{:06d}", year, month, day, hour, minute, second, fraction)},
        options);
  } catch (const Exception& e) {
    logger().error(fmt::format("Failed to set System Time: {}", e.text()));
  }
}

}  // namespace zuvo::legacy
