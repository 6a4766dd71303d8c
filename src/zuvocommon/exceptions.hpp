// The error hierarchy of the system and the general error kinds outside it.
//
// Every error thrown by project code derives from zuvo::Exception, which
// carries a message, the kind name shown in traces ("ValueError",
// "ZuvoServiceAuthenticationError", ...) and the call stack captured where
// the error was made. Callers catch whole branches by C++ type, so the class
// tree mirrors the hierarchy exactly.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo {

/// Root of every error the project throws.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message = {});
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  ~Exception() override = default;

  /// The message as given (may be empty).
  const std::string& message() const { return message_; }
  /// The text a user sees (for ZuvoError: description and message).
  virtual std::string text() const { return message_; }
  /// The name of the error's kind, e.g. "ValueError".
  virtual std::string_view kindName() const { return "Exception"; }
  /// Debug form: <Kind("message")> or <Kind>.
  virtual std::string debugForm() const;
  const char* what() const noexcept override;
  /// The project frames of the call stack where the error was constructed,
  /// one "  at <function> (<file>:<line>)" line each, innermost last.
  std::string trace() const;

 protected:
  std::string message_;

 private:
  std::vector<void*> frames_;
  mutable std::string what_;
};

#define ZUVO_DECLARE_ERROR(Name, Base)                              \
  class Name : public Base {                                        \
   public:                                                          \
    using Base::Base;                                               \
    std::string_view kindName() const override { return #Name; }    \
  };

// General error kinds outside the ZuvoError hierarchy.
ZUVO_DECLARE_ERROR(ValueError, Exception)           // general invalid-value error
ZUVO_DECLARE_ERROR(TypeError, Exception)            // type mismatch
ZUVO_DECLARE_ERROR(LookupError, Exception)          // failed lookup
ZUVO_DECLARE_ERROR(KeyError, LookupError)           // missing key
ZUVO_DECLARE_ERROR(IndexError, LookupError)         // index out of range
ZUVO_DECLARE_ERROR(NotImplementedError, Exception)  // not implemented
ZUVO_DECLARE_ERROR(RuntimeError, Exception)         // runtime error
ZUVO_DECLARE_ERROR(CanceledException, Exception)    // stands outside ZuvoError

/// Operating-system error with its error number (0 when none).
class OSError : public Exception {
 public:
  explicit OSError(std::string message = {}, int errnum = 0, std::string filename = {});
  std::string_view kindName() const override { return "OSError"; }
  std::string text() const override;
  int errnum() const { return errnum_; }
  const std::string& filename() const { return filename_; }
  /// OSError from errno with strerror, e.g. "[Errno 2] No such file or directory: 'x'".
  /// Throws the subclass that matches the number (FileNotFoundError, ...).
  [[noreturn]] static void raiseFromErrno(int errnum, const std::string& filename = {});

 private:
  int errnum_;
  std::string filename_;
};
ZUVO_DECLARE_ERROR(FileNotFoundError, OSError)
ZUVO_DECLARE_ERROR(FileExistsError, OSError)
ZUVO_DECLARE_ERROR(PermissionError, OSError)
ZUVO_DECLARE_ERROR(IsADirectoryError, OSError)
ZUVO_DECLARE_ERROR(NotADirectoryError, OSError)
ZUVO_DECLARE_ERROR(TimeoutError, OSError)
using IOError = OSError;

/// Root of the system's own error hierarchy.
class ZuvoError : public Exception {
 public:
  explicit ZuvoError(std::string message = {}) : Exception(std::move(message)) {}
  explicit ZuvoError(const char* message) : Exception(std::string(message)) {}
  /// A message that is not text is stored as its plain text form.
  explicit ZuvoError(const Value& message) : Exception(message.str()) {}
  static constexpr std::string_view ExceptionShortDescription = "Zuvo error";
  /// The class's fixed short description.
  virtual std::string_view shortDescription() const { return ExceptionShortDescription; }
  std::string_view kindName() const override { return "ZuvoError"; }
  std::string text() const override;
};

#define ZUVO_DECLARE_ZUVO_ERROR(Name, Base, Description)                                  \
  class Name : public Base {                                                              \
   public:                                                                                \
    using Base::Base;                                                                     \
    static constexpr std::string_view ExceptionShortDescription = Description;            \
    std::string_view shortDescription() const override { return ExceptionShortDescription; } \
    std::string_view kindName() const override { return #Name; }                          \
  };

ZUVO_DECLARE_ZUVO_ERROR(ZuvoBackupFileError, ZuvoError, "Zuvo backup file error")
ZUVO_DECLARE_ZUVO_ERROR(ZuvoBackupFileNotFound, ZuvoBackupFileError, "Zuvo backup file not found")
ZUVO_DECLARE_ZUVO_ERROR(ZuvoBackupBackendNotFound, ZuvoBackupFileError, "Zuvo backend not found in backup")

/// Failed call to a service: carries the HTTP status and body when there was a response.
class ZuvoServiceError : public ZuvoError {
 public:
  explicit ZuvoServiceError(std::string message = {}, std::optional<int> status_code = std::nullopt,
                            std::optional<std::string> content = std::nullopt)
      : ZuvoError(std::move(message)), status_code(status_code), content(std::move(content)) {}
  static constexpr std::string_view ExceptionShortDescription = "Zuvo service error";
  std::string_view shortDescription() const override { return ExceptionShortDescription; }
  std::string_view kindName() const override { return "ZuvoServiceError"; }

  std::optional<int> status_code;
  std::optional<std::string> content;
};

ZUVO_DECLARE_ZUVO_ERROR(ZuvoServiceConnectionRefusedError, ZuvoServiceError, "Zuvo service connection refused error")
ZUVO_DECLARE_ZUVO_ERROR(ZuvoServiceAuthenticationError, ZuvoServiceError, "Zuvo service authentication error")
ZUVO_DECLARE_ZUVO_ERROR(ZuvoServiceClientCertificateError, ZuvoServiceAuthenticationError,
                        "Zuvo service client certificate error")
ZUVO_DECLARE_ZUVO_ERROR(ZuvoServicePermissionError, ZuvoServiceError, "Zuvo service permission error")
ZUVO_DECLARE_ZUVO_ERROR(ZuvoServiceConnectionError, ZuvoServiceError, "Zuvo service connection error")
ZUVO_DECLARE_ZUVO_ERROR(ZuvoServiceVerificationError, ZuvoServiceConnectionError, "Zuvo service verification error")
ZUVO_DECLARE_ZUVO_ERROR(ZuvoServiceTimeoutError, ZuvoServiceConnectionError, "Zuvo service timeout error")

/// The service asked not to be called before `until` (monotonic seconds).
class ZuvoServiceUnavailableError : public ZuvoServiceConnectionError {
 public:
  explicit ZuvoServiceUnavailableError(std::string message = {}, std::optional<int> status_code = std::nullopt,
                                       std::optional<std::string> content = std::nullopt,
                                       std::optional<double> until = std::nullopt)
      : ZuvoServiceConnectionError(std::move(message), status_code, std::move(content)), until(until) {}
  static constexpr std::string_view ExceptionShortDescription = "Zuvo service unavailable error";
  std::string_view shortDescription() const override { return ExceptionShortDescription; }
  std::string_view kindName() const override { return "ZuvoServiceUnavailableError"; }

  std::optional<double> until;
};

ZUVO_DECLARE_ZUVO_ERROR(ZuvoBadRpcError, ZuvoError, "Zuvo bad rpc error")

/// A JSON-RPC call failed; `response` is the response that carried the error.
class ZuvoRpcError : public ZuvoError {
 public:
  explicit ZuvoRpcError(std::string message = {}, std::optional<Value> response = std::nullopt)
      : ZuvoError(std::move(message)), response(std::move(response)) {}
  static constexpr std::string_view ExceptionShortDescription = "Zuvo rpc error";
  std::string_view shortDescription() const override { return ExceptionShortDescription; }
  std::string_view kindName() const override { return "ZuvoRpcError"; }

  std::optional<Value> response;
};

/// Ordering cannot be fulfilled; lists the problematic requirements.
class ZuvoProductOrderingError : public ZuvoError {
 public:
  explicit ZuvoProductOrderingError(std::string message = {}, List problematicRequirements = {});
  static constexpr std::string_view ExceptionShortDescription = "A condition for ordering cannot be fulfilled";
  std::string_view shortDescription() const override { return ExceptionShortDescription; }
  std::string_view kindName() const override { return "ZuvoProductOrderingError"; }
  std::string text() const override;
  std::string debugForm() const override;

  List problematicRequirements;
};

ZUVO_DECLARE_ZUVO_ERROR(BackendError, ZuvoError, "Backend error")
ZUVO_DECLARE_ZUVO_ERROR(BackendIOError, ZuvoError, "Backend I/O error")
ZUVO_DECLARE_ZUVO_ERROR(BackendUnableToConnectError, BackendIOError, "Backend I/O error")
ZUVO_DECLARE_ZUVO_ERROR(BackendConfigurationError, ZuvoError, "Backend configuration error")
ZUVO_DECLARE_ZUVO_ERROR(BackendReferentialIntegrityError, ZuvoError, "Backend referential integrity error")
ZUVO_DECLARE_ZUVO_ERROR(BackendBadValueError, ZuvoError, "Backend bad value error")
ZUVO_DECLARE_ZUVO_ERROR(BackendMissingDataError, ZuvoError, "Backend missing data error")
ZUVO_DECLARE_ZUVO_ERROR(BackendTemporaryError, ZuvoError, "Backend temporary error")
ZUVO_DECLARE_ZUVO_ERROR(BackendUnaccomplishableError, ZuvoError, "Backend unaccomplishable error")
ZUVO_DECLARE_ZUVO_ERROR(LicenseConfigurationError, ZuvoError, "License configuration error")
ZUVO_DECLARE_ZUVO_ERROR(LicenseMissingError, ZuvoError, "License missing error")
ZUVO_DECLARE_ZUVO_ERROR(RepositoryError, ZuvoError, "Repository error")

/// Older names of the service authentication and permission errors.
using BackendAuthenticationError = ZuvoServiceAuthenticationError;
using BackendPermissionDeniedError = ZuvoServicePermissionError;

#undef ZUVO_DECLARE_ZUVO_ERROR

/// Names of the error module's public list (the older library offers the same names).
const std::vector<std::string_view>& errorModulePublicNames();

// Control flow at tool entries (not errors: they do not derive from Exception).

/// A tool asks to end the process with `code` (absent: 0). Thrown instead of
/// calling exit() so that scoped clean-up runs.
struct ExitRequest {
  std::optional<int> code;
};

/// A keyboard interrupt reached a tool that does not handle it itself.
struct Interrupted {};

}  // namespace zuvo
