/*
 * Writes the log lines of the retry template and names the type of the error that ended an
 * attempt. The functions only report; the template decides whether to call again.
 */
#include "zuvocommon/utils/retry.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <typeinfo>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::common::detail {

namespace {
const logging::Logger& log() { return logging::get_logger("zuvocommon.general"); }

std::string kindName(const std::exception& e) {
  if (const auto* z = dynamic_cast<const Exception*>(&e)) return std::string(z->kindName());
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails. The text is copied before the buffer,
  // which the caller owns, is freed.
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return out;
}
}  // namespace

// Attempts count from 1, so with 3 retries the last failure reads "Attempt 4 of 4".
void logRetryFailure(int attempt, int attempts, const std::exception& error) {
  log().warning(fmt::format("Attempt {} of {} failed with [{}] {}", attempt, attempts, kindName(error), error.what()));
}

void logNoRetry(int attempts) {
  log().debug(fmt::format("No retry because the maximum number of {} attempts has been reached", attempts));
}

void logNotRetried(const std::exception& error, const std::string& kinds) {
  log().debug(fmt::format("No retry because excetion type {} is not in {}", kindName(error), kinds));
}

}  // namespace zuvo::common::detail
