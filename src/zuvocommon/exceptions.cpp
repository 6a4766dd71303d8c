/*
 * Records the call stack when an error is made and turns errors into text. The constructor stores
 * raw return addresses only; trace() formats them on demand, so an error that is caught and
 * dropped costs no symbol lookup. what() goes through the virtual text(), so a subclass changes
 * what a catcher reads by overriding text(). raiseFromErrno maps error numbers to the C++ types
 * that callers catch.
 */
#include "zuvocommon/exceptions.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <execinfo.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zuvocommon/stack_trace.hpp"

namespace zuvo {

namespace {
// A deeper stack loses its outermost frames, since the capture starts at the innermost.
constexpr int kMaxFrames = 48;
}  // namespace

// Frames are stored innermost first. Copies of the exception keep them, so a trace still shows
// where the original was made.
Exception::Exception(std::string message) : message_(std::move(message)) {
  void* buffer[kMaxFrames];
#ifdef _WIN32
  int n = ::CaptureStackBackTrace(0, kMaxFrames, buffer, nullptr);
#else
  int n = ::backtrace(buffer, kMaxFrames);
#endif
  // Skip this constructor's own frame.
  if (n > 1) frames_.assign(buffer + 1, buffer + n);
}

std::string Exception::debugForm() const {
  std::string kind(kindName());
  if (message_.empty()) return "<" + kind + ">";
  return "<" + kind + "(\"" + message_ + "\")>";
}

// The text is kept in what_ so that the returned pointer outlives the call; the next what() on the
// same object overwrites it. Building the text can throw, which must not leave a noexcept
// function, so the bare message is the fallback.
const char* Exception::what() const noexcept {
  try {
    what_ = text();
  } catch (...) {
    return message_.c_str();
  }
  return what_.c_str();
}

#ifdef _WIN32
// The Windows cross build (the platform adapter's checks) has no reader of
// the debug information: the frames are shown by address.
std::string Exception::trace() const {
  std::string out;
  // Walked backwards because the innermost frame is stored first but shown last.
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", *it);
    out += "  at ";
    out += buf;
    out += "\n";
  }
  return out;
}
#else
std::string Exception::trace() const { return formatProjectFrames(frames_); }
#endif

OSError::OSError(std::string message, int errnum, std::string filename)
    : Exception(std::move(message)), errnum_(errnum), filename_(std::move(filename)) {}

// With error number 0 the file name is left out of the text as well.
std::string OSError::text() const {
  if (errnum_ == 0) return message_;
  std::string out = "[Errno " + std::to_string(errnum_) + "] " + message_;
  if (!filename_.empty()) out += ": " + quoteText(filename_);
  return out;
}

void OSError::raiseFromErrno(int errnum, const std::string& filename) {
  // Copied into a string at once, as strerror may reuse its buffer on a later call.
  std::string msg = std::strerror(errnum);
  switch (errnum) {
    case ENOENT: throw FileNotFoundError(msg, errnum, filename);
    case EEXIST: throw FileExistsError(msg, errnum, filename);
    case EACCES:
    // Both numbers give one type; errnum() still tells them apart.
    case EPERM: throw PermissionError(msg, errnum, filename);
    case EISDIR: throw IsADirectoryError(msg, errnum, filename);
    case ENOTDIR: throw NotADirectoryError(msg, errnum, filename);
    case ETIMEDOUT: throw TimeoutError(msg, errnum, filename);
    default: throw OSError(msg, errnum, filename);
  }
}

// The description is virtual, so a BackendError with the message "disk full" reads "Backend error:
// disk full", and without a message just "Backend error".
std::string ZuvoError::text() const {
  std::string out(shortDescription());
  if (!message_.empty()) {
    out += ": ";
    out += message_;
  }
  return out;
}

ZuvoProductOrderingError::ZuvoProductOrderingError(std::string message, List problematicRequirements)
    : ZuvoError(std::move(message)), problematicRequirements(std::move(problematicRequirements)) {}

std::string ZuvoProductOrderingError::text() const {
  std::string out = ZuvoError::text();
  // The list is shown only behind a message; without one the text is the description alone, even
  // when there are requirements.
  if (!message_.empty() && !problematicRequirements.empty()) {
    out += " (" + Value(problematicRequirements).repr() + ")";
  }
  return out;
}

std::string ZuvoProductOrderingError::debugForm() const {
  if (message_.empty()) return "<ZuvoProductOrderingError>";
  std::string out = "<ZuvoProductOrderingError(\"" + message_ + "\"";
  if (!problematicRequirements.empty()) out += ", " + Value(problematicRequirements).repr();
  return out + ")>";
}

// Some names here are aliases: an error caught as BackendAuthenticationError reports
// ZuvoServiceAuthenticationError as its kindName().
const std::vector<std::string_view>& errorModulePublicNames() {
  static const std::vector<std::string_view> names = {
      "BackendAuthenticationError",
      "BackendBadValueError",
      "BackendConfigurationError",
      "BackendError",
      "BackendIOError",
      "BackendMissingDataError",
      "BackendPermissionDeniedError",
      "BackendReferentialIntegrityError",
      "BackendTemporaryError",
      "BackendUnableToConnectError",
      "BackendUnaccomplishableError",
      "CanceledException",
      "LicenseConfigurationError",
      "LicenseMissingError",
      "RepositoryError",
      "ZuvoBackupBackendNotFound",
      "ZuvoBackupFileError",
      "ZuvoBackupFileNotFound",
      "ZuvoBadRpcError",
      "ZuvoError",
      "ZuvoProductOrderingError",
      "ZuvoRpcError",
      "ZuvoServiceAuthenticationError",
      "ZuvoServiceClientCertificateError",
      "ZuvoServiceConnectionError",
      "ZuvoServiceConnectionRefusedError",
      "ZuvoServiceTimeoutError",
      "ZuvoServiceVerificationError",
  };
  return names;
}

}  // namespace zuvo
