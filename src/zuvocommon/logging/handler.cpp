/*
 * Turns log records into text and delivers it to a stream, a file or observers. Handler::handle
 * checks the level, takes the handler's mutex and calls the emit of the concrete handler; the
 * stream and file handlers get their line from formatRecord, where ContextSecretFormatter fills
 * the context string, lets the wrapped formatter build the line and masks it. The emit methods
 * rely on handle holding the mutex and report failures by throwing. handle passes those exceptions
 * to handle_log_exception, which reports them without throwing, so a failed write does not reach
 * the code that logged.
 */
#include "zuvocommon/logging/handler.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "zuvocommon/logging/internal.hpp"
#include "zuvocommon/system/replace_file.hpp"

namespace zuvo::common::logging {

// ---- Formatting ----

std::string colorSequence(std::string_view colorName) {
  static const std::map<std::string_view, int> kColors = {{"black", 30}, {"red", 31},    {"green", 32},
                                                          {"yellow", 33}, {"blue", 34},  {"purple", 35},
                                                          {"cyan", 36},   {"white", 37}};
  std::string_view attr;
  if (colorName.starts_with("bold_")) {
    attr = "01;";
    colorName.remove_prefix(5);
  } else if (colorName.starts_with("thin_")) {
    attr = "02;";
    colorName.remove_prefix(5);
  }
  // "bold_red" has become attr "01;" and "red" here, giving ESC[01;31m; an unknown colour yields
  // no sequence at all.
  auto it = kColors.find(colorName);
  if (it == kColors.end()) return {};
  return fmt::format("\033[{}{}m", attr, it->second);
}

namespace {

constexpr std::string_view kReset = "\033[0m";

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" takes one
// column of padding rather than two.
std::size_t codePoints(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct FieldFormat {
  bool left = false, zero = false;
  std::size_t width = 0;
  char conv = 's';
};

// Pads to the field's width and never truncates. The fill is computed before the sign is split
// off, so "-5" with width 4 and zero fill becomes "-005". Left alignment takes precedence over
// zero fill, and text values are filled with spaces even if the zero flag is set.
void pad(std::string& out, std::string_view text, const FieldFormat& field, bool numeric) {
  std::size_t len = codePoints(text);
  std::size_t fill = field.width > len ? field.width - len : 0;
  if (field.left) {
    out.append(text);
    out.append(fill, ' ');
  } else if (field.zero && numeric) {
    if (!text.empty() && text.front() == '-') {
      out += '-';
      text.remove_prefix(1);
    }
    out.append(fill, '0');
    out.append(text);
  } else {
    out.append(fill, ' ');
    out.append(text);
  }
}

}  // namespace

TemplateFormatter::TemplateFormatter(std::string fmt, std::string datefmt,
                                     std::optional<std::map<std::string, std::string, std::less<>>> colors)
    : fmt_(std::move(fmt)), datefmt_(std::move(datefmt)), colors_(std::move(colors)) {}

std::string TemplateFormatter::format(LogRecord& record) const {
  using namespace std::chrono;
  const auto sinceEpoch = record.created.time_since_epoch();
  const std::time_t secs = duration_cast<seconds>(sinceEpoch).count();
  // Only the part within the second: a time of 12.345 s gives secs 12 and msecs 345. The value is
  // not padded, so a template needs %(msecs)03d to print 7 as "007".
  const long long msecs = duration_cast<milliseconds>(sinceEpoch).count() - secs * 1000LL;
  // Looks up one template field and sets numeric for values that may be zero-filled. An unknown
  // name throws KeyError, so a misspelt field shows up when a record is formatted, not when the
  // formatter is built.
  auto field = [&](std::string_view name, bool& numeric) -> std::string {
    numeric = false;
    if (name == "message") return record.message;
    if (name == "contextstring") return record.contextstring;
    if (name == "asctime") {
      std::tm tm{};
      localtime_r(&secs, &tm);
      char buf[128];
      // strftime returns 0 when the result does not fit the buffer, which leaves the time empty.
      std::size_t n = std::strftime(buf, sizeof buf, datefmt_.c_str(), &tm);
      return std::string(buf, n);
    }
    if (name == "filename") return record.filename;
    if (name == "pathname") return record.pathname;
    if (name == "funcName") return record.funcName;
    if (name == "name") return record.name.empty() ? "root" : record.name;
    if (name == "levelname") return record.levelname;
    if (name == "log_color" || name == "reset") {
      if (!colors_) return {};
      auto it = colors_->find(record.levelname);
      // A level without a colour gets neither the colour nor the reset sequence, so the two stay
      // paired.
      if (it == colors_->end()) return {};
      return name == "reset" ? std::string(kReset) : colorSequence(it->second);
    }
    numeric = true;
    if (name == "zuvolevel") return std::to_string(record.zuvolevel);
    if (name == "msecs") return std::to_string(msecs);
    if (name == "lineno") return std::to_string(record.lineno);
    if (name == "levelno") return std::to_string(record.level);
    if (name == "process") return std::to_string(::getpid());
    throw KeyError("'" + std::string(name) + "'");
  };

  std::string out;
  out.reserve(fmt_.size() + record.message.size() + 64);
  const std::string_view t = fmt_;
  // Each pass consumes either plain text up to the next '%', a "%%", or one whole field. For
  // "%(levelname)-8s" the name ends at ')', '-' sets left, the digits give width 8 and 's' is the
  // conversion, so "INFO" is followed by four spaces.
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != '%') {
      auto next = t.find('%', i);
      out.append(t.substr(i, next - i));
      i = next == std::string_view::npos ? t.size() : next;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    if (i + 1 >= t.size() || t[i + 1] != '(') throw ValueError("Invalid format '" + fmt_ + "'");
    auto close = t.find(')', i + 2);
    if (close == std::string_view::npos) throw ValueError("Invalid format '" + fmt_ + "'");
    std::string_view name = t.substr(i + 2, close - i - 2);
    FieldFormat format;
    std::size_t j = close + 1;
    for (; j < t.size() && (t[j] == '-' || t[j] == '0' || t[j] == ' ' || t[j] == '+' || t[j] == '#'); ++j) {
      if (t[j] == '-') format.left = true;
      if (t[j] == '0') format.zero = true;
    }
    for (; j < t.size() && t[j] >= '0' && t[j] <= '9'; ++j) format.width = format.width * 10 + (t[j] - '0');
    // The template ended before the conversion character, as in "%(message)".
    if (j >= t.size()) throw ValueError("Invalid format '" + fmt_ + "'");
    format.conv = t[j];
    bool numeric = false;
    std::string value = field(name, numeric);
    pad(out, value, format, numeric && (format.conv == 'd' || format.conv == 'i'));
    i = j + 1;
  }
  // The error text starts on its own line, and trailing newlines are dropped because the handlers
  // add the final one themselves.
  if (!record.error_text.empty()) {
    out += '\n';
    out += record.error_text;
    while (!out.empty() && out.back() == '\n') out.pop_back();
  }
  return out;
}

std::string TemplateFormatter::describe() const {
  return fmt::format("<{} fmt='{}'>", colors_ ? "ColoredFormatter" : "Formatter", fmt_);
}

ContextSecretFormatter::ContextSecretFormatter(std::shared_ptr<Formatter> wrapped)
    : wrapped_(wrapped ? std::move(wrapped) : std::make_shared<TemplateFormatter>("%(message)s")) {}

std::string ContextSecretFormatter::format(LogRecord& record) const {
  // Must be set before the wrapped formatter runs, since that reads record.contextstring. Masking
  // comes last so that it also covers the context and the error text in the finished line.
  record.contextstring = detail::buildContextString(record);
  std::string line = wrapped_->format(record);
  return masking_ ? mask_secrets(line) : line;
}

std::string ContextSecretFormatter::describe() const { return "<ContextSecretFormatter " + wrapped_->describe() + ">"; }

// ---- Handlers ----

std::string Handler::describe() const {
  // Indexed by the numeric value of HandlerKind, so the names must stay in the order of its
  // enumerators.
  static constexpr std::string_view kNames[] = {"StreamHandler",   "RichConsoleHandler", "FileHandler",
                                                "RotatingFileHandler", "SQLiteHandler", "ObservableHandler",
                                                "NullHandler"};
  std::string out = "<" + std::string(kNames[static_cast<int>(kind())]);
  if (!name_.empty()) out += " \"" + name_ + "\"";
  return out + " (" + levelName(level()) + ")>";
}

// Hands out a shared_ptr copy, so a formatter replaced by setFormatter in the meantime stays alive
// until the current record is formatted.
std::shared_ptr<Formatter> Handler::formatter() const {
  std::lock_guard lock(formatterMutex_);
  return formatter_;
}

void Handler::setFormatter(std::shared_ptr<Formatter> formatter) {
  std::lock_guard lock(formatterMutex_);
  formatter_ = std::move(formatter);
}

std::string Handler::formatRecord(LogRecord& record) {
  auto f = formatter();
  if (!f) f = std::make_shared<ContextSecretFormatter>();
  return f->format(record);
}

// The level is tested before locking, so records below it cost no wait. The lock lives inside the
// try block and is released before the catch block runs; reporting the failure can therefore log
// again through this handler without deadlocking on mutex_.
void Handler::handle(LogRecord& record) {
  if (record.level < level()) return;
  try {
    std::lock_guard lock(mutex_);
    emit(record);
  } catch (const std::exception& e) {
    handle_log_exception(e, &record);
  }
}

void ConsoleHandler::emit(LogRecord& record) {
  if (level() >= NONE) return;
  std::string line = formatRecord(record);
  line += '\n';
  // Flushing after each line makes it visible at once and lets a write error surface with the
  // record that caused it.
  if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size() || std::fflush(stream_) != 0)
    OSError::raiseFromErrno(errno);
}

void ConsoleHandler::flush() {
  std::lock_guard lock(mutex_);
  std::fflush(stream_);
}

FileHandler::FileHandler(std::string path) : path_(std::move(path)) { reopen(); }

FileHandler::~FileHandler() {
  if (file_) std::fclose(file_);
}

void FileHandler::reopen() {
  if (file_) std::fclose(file_);
  // Log folders are shared with a group: a link, FIFO or hard link that a
  // member put at the name is refused, never written through or waited on.
  UniqueFd fd = openForAppending(path_, {.mode = 0666, .anyOwner = true});
  file_ = ::fdopen(fd.get(), "ae");
  if (!file_) OSError::raiseFromErrno(errno, path_);
  // From here fclose on file_ closes the descriptor, so fd must give it up; doing this earlier
  // would leak it if fdopen failed.
  fd.release();
}

// Expects the caller to hold mutex_. After close() the file is opened again by the next record, so
// closing a handler does not stop it from logging.
void FileHandler::writeLine(const std::string& line) {
  if (!file_) reopen();
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0)
    OSError::raiseFromErrno(errno, path_);
}

void FileHandler::emit(LogRecord& record) { writeLine(formatRecord(record) + '\n'); }

void FileHandler::flush() {
  std::lock_guard lock(mutex_);
  if (file_) std::fflush(file_);
}

void FileHandler::close() {
  std::lock_guard lock(mutex_);
  if (file_) std::fclose(file_);
  // Tells writeLine to reopen and keeps the destructor from closing the same stream twice.
  file_ = nullptr;
}

RotatingFileHandler::RotatingFileHandler(std::string path, std::int64_t max_bytes, int backup_count)
    : FileHandler(std::move(path)), maxBytes_(max_bytes), backupCount_(backup_count) {}

// Formats first because the line's length decides on rotation, which happens before the write.
// With a limit of 1000 and 950 bytes in the file, a 50-byte line reaches the limit and goes to the
// new file. A line longer than the limit is still written whole.
void RotatingFileHandler::emit(LogRecord& record) {
  std::string line = formatRecord(record) + '\n';
  if (maxBytes_ > 0 && file_) {
    long size = std::ftell(file_);
    if (size >= 0 && size + static_cast<std::int64_t>(line.size()) >= maxBytes_) {
      std::fclose(file_);
      file_ = nullptr;
      namespace fs = std::filesystem;
      std::error_code ec;
      if (backupCount_ > 0) {
        // Runs from the highest number down so that no backup is overwritten before it has moved.
        // With three backups, .2 becomes .3 (replacing the oldest), .1 becomes .2, and then the
        // current file becomes .1. Errors land in ec and are ignored, so a failed rename does not
        // stop logging.
        for (int i = backupCount_ - 1; i >= 1; --i) {
          fs::path from = path_ + "." + std::to_string(i);
          if (fs::exists(from, ec)) fs::rename(from, path_ + "." + std::to_string(i + 1), ec);
        }
        fs::rename(path_, path_ + ".1", ec);
      } else {
        fs::remove(path_, ec);
      }
      reopen();
    }
  }
  writeLine(line);
}

// ---- Observable handler ----

void ObservableHandler::attachObserver(LogObserver* observer) {
  std::lock_guard lock(observersMutex_);
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) observers_.push_back(observer);
}

// Returns whether observers remain; detach_observer uses this to decide if the handler can be
// taken off the loggers.
bool ObservableHandler::detachObserver(LogObserver* observer) {
  std::lock_guard lock(observersMutex_);
  std::erase(observers_, observer);
  return !observers_.empty();
}

void ObservableHandler::emit(LogRecord& record) {
  std::vector<LogObserver*> observers;
  {
    std::lock_guard lock(observersMutex_);
    // Observers are called from a copy, without observersMutex_, so a callback may attach or
    // detach observers. One detached meanwhile can still receive this message and must stay alive
    // until then.
    observers = observers_;
  }
  if (observers.empty()) return;
  std::string text = record.message;
  if (!record.error_text.empty()) text += "\n" + record.error_text;
  // Observers get the plain message instead of a formatted line, so the masking done by
  // ContextSecretFormatter has to be repeated here.
  text = mask_secrets(text);
  for (LogObserver* o : observers) {
    // Caught per observer, so one that throws does not keep the message from the rest.
    try {
      o->messageChanged(*this, text);
    } catch (const std::exception& e) {
      handle_log_exception(e);
    }
  }
}

namespace {
std::shared_ptr<ObservableHandler>& observableShared() {
  static auto* h = new std::shared_ptr<ObservableHandler>(std::make_shared<ObservableHandler>());
  return *h;
}
}  // namespace

ObservableHandler& observable_handler() { return *observableShared(); }

void attach_observer(LogObserver* observer) {
  detail::ensureLoaded();
  std::lock_guard lock(detail::configMutex());
  const Logger& root = detail::loggerNoLoad("");
  bool attached = false;
  // Adding the handler only when the root has none of this kind keeps a second observer from
  // causing double delivery.
  for (const auto& h : root.handlers()) attached = attached || h->kind() == HandlerKind::observable;
  if (!attached) root.addHandler(observableShared());
  observable_handler().attachObserver(observer);
}

void detach_observer(LogObserver* observer) {
  std::lock_guard lock(detail::configMutex());
  // While other observers remain, the handler stays installed; only the last one to leave triggers
  // the removal from the loggers.
  if (observable_handler().detachObserver(observer)) return;
  for (const Logger* l : detail::allLoggersNoLoad()) {
    for (const auto& h : l->handlers()) {
      if (h->kind() != HandlerKind::observable) continue;
      h->close();
      l->removeHandler(h);
    }
  }
}

// ---- Reporting failures while logging ----

void handle_log_exception(const std::exception& error, const LogRecord* record,
                          const HandleLogExceptionOptions& options) noexcept {
  // The function is noexcept, so an exception escaping from the reporting itself would end the
  // process; the outer catch-all drops it instead.
  try {
    std::string text = "Logging error:\n";
    const auto* os = dynamic_cast<const OSError*>(&error);
    const bool permission = os && (dynamic_cast<const PermissionError*>(os) || os->errnum() == EACCES ||
                                   os->errnum() == EPERM);
    // For a refused file, its mode and owner are put next to the process's effective ids, so the
    // mismatch can be read from the report.
    if (permission && !os->filename().empty()) {
      struct stat st{};
      if (::stat(os->filename().c_str(), &st) == 0) {
        text += fmt::format("File permissions: {:o}, owner: {}, group: {}\n", st.st_mode, st.st_uid, st.st_gid);
        text += fmt::format("Process uid: {}, gid: {}\n", ::geteuid(), ::getegid());
      }
    }
    // A write to a terminal or pipe that is gone says all there is to say:
    // its place in the code adds nothing.
    const bool streamGone = os && (os->errnum() == EIO || os->errnum() == EPIPE || os->errnum() == ENXIO);
    if (!streamGone) text += "Traceback (most recent call last):\n";
    std::string kind = "Exception";
    std::string message = error.what();
    if (const auto* e = dynamic_cast<const Exception*>(&error)) {
      if (!streamGone) text += e->trace();
      kind = e->kindName();
      message = e->text();
    }
    text += kind + ": " + message + "\n";
    if (record) {
      text += fmt::format(
          "record: {{name: '{}', level: {}, levelname: '{}', zuvolevel: {}, message: '{}', filename: '{}', "
          "lineno: {}, funcName: '{}', contextstring: '{}'}}\n",
          record->name, record->level, record->levelname, record->zuvolevel, record->message, record->filename,
          record->lineno, record->funcName, record->contextstring);
    }
    // Masked once before any output, because the record's message and the trace can carry secrets
    // and the same text goes to all the destinations below.
    text = mask_secrets(text);
    if (options.to_stderr) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }
    if (options.temp_file) {
      std::error_code ec;
      auto path = std::filesystem::temp_directory_path(ec) / fmt::format("log_exception_{}.txt", ::getpid());
      // The name is fixed and the directory shared: what another account
      // put there (a link, a FIFO, a hard link, a file of its own) is
      // neither followed nor waited on, and the report (a trace) is kept
      // to this user.
      int fd = -1;
      try {
        fd = openForAppending(path.string(), {.mode = 0600}).release();
      } catch (const OSError&) {
      }
      if (fd >= 0) {
        // write may accept only part of the text, so the loop resumes at done. An interrupted call
        // is retried, and any other failure ends the attempt.
        for (std::size_t done = 0; done < text.size();) {
          ssize_t n = ::write(fd, text.data() + done, text.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        ::close(fd);
      }
    }
    // Comes last, so standard error and the file already have the report if logging fails again.
    if (options.log) detail::loggerNoLoad("").error(text);
  } catch (...) {
  }
}

}  // namespace zuvo::common::logging
