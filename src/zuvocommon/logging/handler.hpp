// Log records, formatters and handlers.
//
// A record goes from a logger to the handlers of that logger and its
// ancestors; each handler formats it and writes one line under a lock of its
// own, so lines never interleave. Formatting is done by a template formatter
// ("%(field)s" templates) wrapped in a ContextSecretFormatter, which builds
// the context string and masks registered secrets in the whole line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::logging {

ZUVO_DECLARE_ERROR(LoggingError, Exception)

inline constexpr std::string_view DEFAULT_COLORED_FORMAT =
    "%(log_color)s[%(zuvolevel)d] [%(asctime)s.%(msecs)03d]%(reset)s [%(contextstring)-15s] %(message)s   "
    "(%(filename)s:%(lineno)d)";
inline constexpr std::string_view DEFAULT_FORMAT =
    "[%(zuvolevel)d] [%(asctime)s.%(msecs)03d] [%(contextstring)-15s] %(message)s   (%(filename)s:%(lineno)d)";
inline constexpr std::string_view DATETIME_FORMAT = "%Y-%m-%d %H:%M:%S";

struct LogRecord {
  std::string name;       // logger name ("" for the root)
  int level = NOTSET;     // internal level
  std::string levelname;
  int zuvolevel = 0;      // legacy level (or the internal number when unknown)
  std::string message;    // the complete message
  std::chrono::system_clock::time_point created;
  std::string pathname;   // source file of the logging call
  std::string filename;   // its base name
  int lineno = 0;
  std::string funcName;
  std::string error_text;  // attached error: description and call trace ("" when none)
  Map context;
  std::string contextstring;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  /// The rendered line (may span several lines when an error is attached).
  virtual std::string format(LogRecord& record) const = 0;
  virtual std::string describe() const = 0;
};

/// Renders a "%(field)<conversion>" template. With `colors`, "log_color" and
/// "reset" give the terminal sequences of the record's level.
class TemplateFormatter : public Formatter {
 public:
  explicit TemplateFormatter(std::string fmt, std::string datefmt = std::string(DATETIME_FORMAT),
                             std::optional<std::map<std::string, std::string, std::less<>>> colors = std::nullopt);
  std::string format(LogRecord& record) const override;
  std::string describe() const override;
  const std::string& fmt() const { return fmt_; }

 private:
  std::string fmt_, datefmt_;
  std::optional<std::map<std::string, std::string, std::less<>>> colors_;
};

/// Builds the context string, lets the wrapped formatter render, then masks
/// every registered secret (while masking is on, which it is from the start).
class ContextSecretFormatter : public Formatter {
 public:
  explicit ContextSecretFormatter(std::shared_ptr<Formatter> wrapped = nullptr);
  std::string format(LogRecord& record) const override;
  std::string describe() const override;
  void setMasking(bool on) { masking_ = on; }
  bool masking() const { return masking_; }
  const std::shared_ptr<Formatter>& wrapped() const { return wrapped_; }

 private:
  std::shared_ptr<Formatter> wrapped_;
  bool masking_ = true;
};

/// The ECMA-48 sequence of a colour name ("bold_red", "thin_white", ...);
/// "" for an unknown name.
std::string colorSequence(std::string_view colorName);

enum class HandlerKind { console, rich_console, file, rotating_file, database, observable, null };

class Handler {
 public:
  virtual ~Handler() = default;
  virtual HandlerKind kind() const = 0;
  virtual std::string describe() const;

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  int level() const { return level_; }
  void setLevel(int level) { level_ = level; }
  std::shared_ptr<Formatter> formatter() const;
  void setFormatter(std::shared_ptr<Formatter> formatter);

  /// Level test, then emit under the handler's lock. A failure while
  /// formatting or writing is reported on standard error (secrets masked)
  /// and never reaches the caller.
  void handle(LogRecord& record);
  virtual void flush() {}
  virtual void close() {}

 protected:
  /// Called under the handler's lock.
  virtual void emit(LogRecord& record) = 0;
  /// The formatted line (the installed formatter, else a plain one).
  std::string formatRecord(LogRecord& record);

  std::mutex mutex_;

 private:
  std::string name_;
  std::atomic<int> level_{NOTSET};
  mutable std::mutex formatterMutex_;
  std::shared_ptr<Formatter> formatter_;
};

/// Writes each line and a line break to a stream (standard error by default).
class ConsoleHandler : public Handler {
 public:
  explicit ConsoleHandler(std::FILE* stream = stderr) : stream_(stream) {}
  HandlerKind kind() const override { return HandlerKind::console; }
  std::FILE* stream() const { return stream_; }
  void flush() override;

 protected:
  void emit(LogRecord& record) override;

 private:
  std::FILE* stream_;
};

/// Appends each line (UTF-8) and a line break to a file, created when missing.
/// Throws OSError from the constructor when the file cannot be opened.
class FileHandler : public Handler {
 public:
  explicit FileHandler(std::string path);
  ~FileHandler() override;
  HandlerKind kind() const override { return HandlerKind::file; }
  const std::string& path() const { return path_; }
  void flush() override;
  void close() override;

 protected:
  void emit(LogRecord& record) override;
  void writeLine(const std::string& line);
  void reopen();

  std::string path_;
  std::FILE* file_ = nullptr;
};

/// A file handler that starts a new file when the next line would bring the
/// file to `max_bytes` or beyond, keeping `backup_count` older files as
/// ".1" (newest), ".2", ...
class RotatingFileHandler : public FileHandler {
 public:
  RotatingFileHandler(std::string path, std::int64_t max_bytes, int backup_count);
  HandlerKind kind() const override { return HandlerKind::rotating_file; }

 protected:
  void emit(LogRecord& record) override;

 private:
  std::int64_t maxBytes_;
  int backupCount_;
};

class NullHandler : public Handler {
 public:
  HandlerKind kind() const override { return HandlerKind::null; }

 protected:
  void emit(LogRecord&) override {}
};

class ObservableHandler;

/// Receives the masked message text of every record that reaches the
/// observable handler. The observer must stay alive until it is detached.
class LogObserver {
 public:
  virtual ~LogObserver() = default;
  virtual void messageChanged(ObservableHandler& handler, const std::string& text) = 0;
};

class ObservableHandler : public Handler {
 public:
  HandlerKind kind() const override { return HandlerKind::observable; }
  void attachObserver(LogObserver* observer);
  /// Returns whether observers are left.
  bool detachObserver(LogObserver* observer);

 protected:
  void emit(LogRecord& record) override;

 private:
  std::mutex observersMutex_;
  std::vector<LogObserver*> observers_;
};

/// The process-wide observable handler. attach_observer attaches it to the
/// root logger (once) and appends the observer (once); detach_observer
/// removes it, and with the last observer every observable handler goes.
ObservableHandler& observable_handler();
void attach_observer(LogObserver* observer);
void detach_observer(LogObserver* observer);

struct HandleLogExceptionOptions {
  bool to_stderr = true;
  bool temp_file = false;  // append to <tmp>/log_exception_<pid>.txt
  bool log = false;        // log at ERROR on the root logger
};

/// Reports a failure that happened while logging (secrets masked). Never throws.
void handle_log_exception(const std::exception& error, const LogRecord* record = nullptr,
                          const HandleLogExceptionOptions& options = {}) noexcept;

}  // namespace zuvo::common::logging
