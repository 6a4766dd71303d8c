#include "zuvocommon/exceptions.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zuvo {

namespace {
constexpr int kMaxFrames = 48;

#ifndef _WIN32
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}
#endif
}  // namespace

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

const char* Exception::what() const noexcept {
  try {
    what_ = text();
  } catch (...) {
    return message_.c_str();
  }
  return what_.c_str();
}

std::string Exception::trace() const {
  // Outermost call first, the frame that made the error last.
  std::string out;
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    void* frame = *it;
    out += "  at ";
#ifdef _WIN32
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", frame);
    out += buf;
#else
    Dl_info info{};
    if (::dladdr(frame, &info) && info.dli_sname) {
      out += demangle(info.dli_sname);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frame);
      out += buf;
    }
    if (info.dli_fname) {
      out += " (";
      out += info.dli_fname;
      out += ")";
    }
#endif
    out += "\n";
  }
  return out;
}

OSError::OSError(std::string message, int errnum, std::string filename)
    : Exception(std::move(message)), errnum_(errnum), filename_(std::move(filename)) {}

std::string OSError::text() const {
  if (errnum_ == 0) return message_;
  std::string out = "[Errno " + std::to_string(errnum_) + "] " + message_;
  if (!filename_.empty()) out += ": " + quoteText(filename_);
  return out;
}

void OSError::raiseFromErrno(int errnum, const std::string& filename) {
  std::string msg = std::strerror(errnum);
  switch (errnum) {
    case ENOENT: throw FileNotFoundError(msg, errnum, filename);
    case EEXIST: throw FileExistsError(msg, errnum, filename);
    case EACCES:
    case EPERM: throw PermissionError(msg, errnum, filename);
    case EISDIR: throw IsADirectoryError(msg, errnum, filename);
    case ENOTDIR: throw NotADirectoryError(msg, errnum, filename);
    case ETIMEDOUT: throw TimeoutError(msg, errnum, filename);
    default: throw OSError(msg, errnum, filename);
  }
}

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
