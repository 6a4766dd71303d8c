// logging_config and the rest of the process-wide set-up. One file because
// the steps share the remembered state and the loading sequence.
#include "zuvocommon/logging/config.hpp"

#include <pcre2.h>
#include <unistd.h>

#include <cstdlib>

#include "zuvocommon/logging/context.hpp"
#include "zuvocommon/logging/internal.hpp"
#include "zuvocommon/logging/sqlite_log_database.hpp"
#include "zuvocommon/stack_trace.hpp"
#include "zuvocommon/utils/warnings.hpp"

namespace zuvo::common::logging {

namespace {

// Null means the system clock.
std::chrono::system_clock::time_point (*g_clock)() = nullptr;

// The mutex is recursive, so a thread that already holds it can enter another function here that
// locks it again.
struct State {
  std::recursive_mutex mutex;
  // The settings last applied; a later call that leaves out a format or the stream takes it from
  // here.
  LoggingState remembered;
  // The level at which reportWarning logs the stack lines below a warning.
  int warningsTracebackLevel = INFO;
};

State& state() {
  // Allocated once and not deleted, so it stays valid for code that runs while the process exits.
  static State* s = new State;
  return *s;
}

bool isKind(const Handler& h, const std::vector<HandlerKind>& kinds) {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), h.kind()) != kinds.end();
}

// An empty list of kinds or an empty name matches everything, except that null handlers are left
// out in every case. A handler attached to two loggers appears twice.
std::vector<std::shared_ptr<Handler>> handlersOf(const std::vector<HandlerKind>& kinds, std::string_view name) {
  std::vector<std::shared_ptr<Handler>> out;
  for (const Logger* l : detail::allLoggersNoLoad()) {
    for (auto& h : l->handlers()) {
      if (h->kind() == HandlerKind::null || !isKind(*h, kinds)) continue;
      if (!name.empty() && h->name() != name) continue;
      out.push_back(h);
    }
  }
  return out;
}

// Unlike handlersOf, this takes null handlers too; with neither kind nor name given, it matches
// every handler. The handlers it returns are already closed.
std::vector<std::shared_ptr<Handler>> removeHandlers(std::optional<HandlerKind> kind, std::string_view name) {
  std::vector<std::shared_ptr<Handler>> removed;
  for (const Logger* l : detail::allLoggersNoLoad()) {
    for (auto& h : l->handlers()) {
      if (kind && h->kind() != *kind) continue;
      if (!name.empty() && h->name() != name) continue;
      h->close();
      l->removeHandler(h);
      removed.push_back(h);
    }
  }
  return removed;
}

// The pattern is tied to the start of the name but not to its end: "zuvo" matches "zuvo.rpc" and
// not "my.zuvo".
bool matchesFromStart(const std::string& pattern, const std::string& subject) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &code, &offset, nullptr);
  if (!re) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    throw ValueError("Invalid logger name pattern '" + pattern + "': " + reinterpret_cast<char*>(buf));
  }
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  // Negative codes cover both no match and a matching error, so an error counts as no match.
  return rc >= 0;
}

// The caller holds the mutex. Rich console and database handlers are not in the list, so their
// formatters stay as they are. Absent colors mean the LOG_COLORS() defaults.
void setFormatLocked(const std::string& fileFormat, const std::string& stderrFormat, const std::string& datefmt,
                     const std::optional<std::map<std::string, std::string, std::less<>>>& colors) {
  for (auto& h : handlersOf({HandlerKind::console, HandlerKind::file, HandlerKind::rotating_file}, {})) {
    const std::string& tmpl = h->kind() == HandlerKind::console ? stderrFormat : fileFormat;
    std::shared_ptr<Formatter> f;
    if (tmpl.find("(log_color)") != std::string::npos)
      f = std::make_shared<TemplateFormatter>(tmpl, datefmt, colors ? *colors : LOG_COLORS());
    else
      f = std::make_shared<TemplateFormatter>(tmpl, datefmt);
    // The template formatter is set only inside this wrapper; setting it bare would bypass
    // ContextSecretFormatter for that handler.
    h->setFormatter(std::make_shared<ContextSecretFormatter>(f));
  }
}

// The caller holds the mutex. The order matters: the root level and the formats are worked out
// from the handlers attached by then, so handlers must be added first. A handler made in step 5 or
// 6 gets its formatter only in step 12.
void loggingConfigLocked(const LoggingConfig& c) {
  State& s = state();
  LoggingState& st = s.remembered;
  // 1. The context filter is applied by every logger.
  // 2. Formats.
  std::string stderrFormat = c.stderr_format.value_or(st.stderr_format.value_or(std::string(DEFAULT_COLORED_FORMAT)));
  // Remembered before step 11 removes colour markers from the local copy, so a later call with a
  // terminal as its stream gets the colours back.
  st.stderr_format = stderrFormat;
  std::string fileFormat = c.file_format.value_or(st.file_format.value_or(std::string(DEFAULT_FORMAT)));
  st.file_format = fileFormat;
  // 3. Levels.
  std::optional<int> stderrLevel, fileLevel, dbLevel;
  // The local levels hold only what this call gives. When one is absent, the handlers of that sort
  // keep the level they have.
  if (c.stderr_level) st.stderr_level = stderrLevel = toInternalLevel(*c.stderr_level);
  if (c.file_level) st.file_level = fileLevel = toInternalLevel(*c.file_level);
  if (c.db_level) st.db_level = dbLevel = toInternalLevel(*c.db_level);
  // 4. Stream.
  std::FILE* stream = c.stderr_file ? c.stderr_file : (st.stderr_stream ? st.stderr_stream : stderr);
  bool streamChanged = stream != st.stderr_stream;
  st.stderr_stream = stream;
  const Logger& root = detail::loggerNoLoad("");
  // 5. Standard error.
  if (stderrLevel) {
    bool present = !handlersOf({HandlerKind::console}, "zuvo_stderr_handler").empty();
    // While the stream is the same and the handler is still attached, it is kept and only its
    // level changes.
    if (streamChanged || !present) {
      // With remove_handlers, console handlers added by other code go too; otherwise only the one
      // named here is replaced.
      if (c.remove_handlers)
        removeHandlers(HandlerKind::console, {});
      else
        removeHandlers(std::nullopt, "zuvo_stderr_handler");
      auto h = std::make_shared<ConsoleHandler>(stream);
      h->setName("zuvo_stderr_handler");
      root.addHandler(h);
    }
    for (auto& h : handlersOf({HandlerKind::console, HandlerKind::rich_console}, {})) h->setLevel(*stderrLevel);
  }
  // 6. Log file.
  if (c.log_file) {
    if (c.remove_handlers) {
      removeHandlers(HandlerKind::file, {});
      removeHandlers(HandlerKind::rotating_file, {});
    } else {
      removeHandlers(std::nullopt, "zuvo_file_handler");
    }
    std::shared_ptr<Handler> h;
    // A limit of zero or less means a plain file without rotation.
    if (c.file_rotate_max_bytes > 0)
      h = std::make_shared<RotatingFileHandler>(*c.log_file, c.file_rotate_max_bytes, c.file_rotate_backup_count);
    else
      h = std::make_shared<FileHandler>(*c.log_file);
    h->setName("zuvo_file_handler");
    root.addHandler(h);
  }
  // 7. File level.
  if (fileLevel)
    for (auto& h : handlersOf({HandlerKind::file, HandlerKind::rotating_file}, {})) h->setLevel(*fileLevel);
  // 8. Database.
  if (c.log_db) {
    // Only the handler of this name is replaced, whatever remove_handlers says.
    removeHandlers(std::nullopt, "zuvo_db_handler");
    auto h = std::make_shared<SQLiteHandler>(*c.log_db, c.db_max_records);
    h->setName("zuvo_db_handler");
    root.addHandler(h);
  }
  if (dbLevel)
    for (auto& h : handlersOf({HandlerKind::database}, {})) h->setLevel(*dbLevel);
  // 9. Root level: the most verbose handler.
  int rootLevel = NONE;
  // Lower numbers are more verbose, so a console at WARNING and a file at DEBUG give a root level
  // of DEBUG. Handlers without a level of their own have no say, and with no others the root level
  // is NONE.
  for (auto& h : handlersOf({}, {}))
    if (h->level() != NOTSET) rootLevel = std::min(rootLevel, h->level());
  root.setLevel(rootLevel);
  // Traces name source files and lines only where the user asked to see
  // debug detail on the terminal: reading the debug information for them
  // takes seconds, which a log file kept at debug level must not cost every
  // error.
  int consoleLevel = NONE;
  for (auto& h : handlersOf({HandlerKind::console, HandlerKind::rich_console}, {}))
    if (h->level() != NOTSET) consoleLevel = std::min(consoleLevel, h->level());
  setTraceSourcePlaces(consoleLevel <= DEBUG);
  // 10. Per-logger levels.
  for (const auto& [pattern, level] : c.logger_levels) {
    int internal = toInternalLevel(level);
    // Only loggers that exist now are matched; one created later does not get the level, since the
    // patterns are not remembered. When two patterns match a logger, the one applied last wins.
    // The root logger is left out by its empty name.
    for (const Logger* l : detail::allLoggersNoLoad())
      if (!l->name().empty() && matchesFromStart(pattern, l->name())) l->setLevel(internal);
  }
  // 11. No colour codes for a stream that is no terminal.
  if (stderrFormat.find("(log_color)") != std::string::npos && !::isatty(::fileno(stream))) {
    // "%(log_color)s%(message)s%(reset)s" becomes "%(message)s". With the marker gone,
    // setFormatLocked also picks the formatter without colours.
    for (std::string_view marker : {"%(log_color)s", "%(reset)s"}) {
      for (auto pos = stderrFormat.find(marker); pos != std::string::npos; pos = stderrFormat.find(marker))
        stderrFormat.erase(pos, marker.size());
    }
  }
  // 12.
  setFormatLocked(fileFormat, stderrFormat, std::string(DATETIME_FORMAT), std::nullopt);
}

// Logs the warning itself at warning level, then the call stack at the traceback level, one record
// per line.
void reportWarning(warnings::Category category, const std::string& message, const std::string& file, int line) {
  (void)category;
  const Logger& root = detail::loggerNoLoad("");
  if (file.empty())
    root.warning("Warning '" + message + "'");
  else
    root.warning("Warning '" + message + "' in file '" + file + "', line " + std::to_string(line));
  int level = state().warningsTracebackLevel;
  // Checked first so that no stack is captured and formatted for records the root logger would
  // drop.
  if (!root.isEnabledFor(level)) return;
  // Never thrown; it is made only for the frames its constructor records.
  Exception here;  // captures the current call stack
  std::string trace = here.trace();
  std::size_t pos = 0;
  // Lines of the trace end with a newline, so the loop stops at the end of the text without
  // logging an empty record.
  while (pos < trace.size()) {
    auto nl = trace.find('\n', pos);
    root.log(level, trace.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
}

void closeAllAtExit() {
  for (const Logger* l : detail::allLoggersNoLoad())
    for (auto& h : l->handlers()) {
      // Flushed before closing so that buffered records still reach their target.
      h->flush();
      h->close();
    }
}

// Runs inside call_once, so everything it calls must avoid ensureLoaded: entering the same once
// flag again from here would hang. That is why this code uses the NoLoad look-ups and
// loggingConfigLocked instead of the public functions.
void load() {
  std::lock_guard lock(state().mutex);
  detail::loggerNoLoad("");
  warnings::setReporter(&reportWarning);
  LoggingConfig c;
  c.stderr_level = WARNING;
  loggingConfigLocked(c);
  std::atexit(&closeAllAtExit);
}

}  // namespace

namespace detail {

void ensureLoaded() {
  static std::once_flag once;
  // Threads arriving during the first call wait until loading is done. If load throws, the flag
  // stays unset and the next call tries again.
  std::call_once(once, &load);
}

std::recursive_mutex& configMutex() { return state().mutex; }

std::chrono::system_clock::time_point now() { return g_clock ? g_clock() : std::chrono::system_clock::now(); }

}  // namespace detail

void logging_config(const LoggingConfig& config) {
  // Loading must come before the lock. load takes the mutex inside call_once, so a thread that
  // held the mutex while waiting for the once flag would block the thread doing the loading, and
  // neither could go on.
  detail::ensureLoaded();
  std::lock_guard lock(state().mutex);
  loggingConfigLocked(config);
}

void init_logging(std::optional<int> stderr_level, std::optional<std::string> stderr_format,
                  std::optional<std::string> log_file, std::optional<int> file_level,
                  std::optional<std::string> file_format) {
  LoggingConfig c;
  c.stderr_level = stderr_level;
  c.stderr_format = std::move(stderr_format);
  c.log_file = std::move(log_file);
  c.file_level = file_level;
  c.file_format = std::move(file_format);
  // This has effect only for the handlers the call sets up: other file handlers are removed only
  // when log_file is given, and other console handlers only when the standard error handler is
  // rebuilt.
  c.remove_handlers = true;
  logging_config(c);
}

LoggingState logging_state() {
  detail::ensureLoaded();
  std::lock_guard lock(state().mutex);
  // Returned as a copy, so it stays a snapshot when the configuration changes later.
  return state().remembered;
}

// The state is saved in the initializer, before the body applies the new configuration; the other
// way round, the destructor would have nothing to restore.
UseLoggingConfig::UseLoggingConfig(const LoggingConfig& config) : saved_(logging_state()) { logging_config(config); }

// Puts back formats, levels and the stream where they differ from the saved state. Log files,
// databases and per-logger levels set in the meantime stay.
UseLoggingConfig::~UseLoggingConfig() {
  try {
    LoggingState now = logging_state();
    if (now == saved_) return;
    LoggingConfig c;
    if (now.stderr_level != saved_.stderr_level) c.stderr_level = saved_.stderr_level;
    if (now.stderr_format != saved_.stderr_format) c.stderr_format = saved_.stderr_format;
    if (now.stderr_stream != saved_.stderr_stream) c.stderr_file = saved_.stderr_stream;
    if (now.file_level != saved_.file_level) c.file_level = saved_.file_level;
    if (now.file_format != saved_.file_format) c.file_format = saved_.file_format;
    if (now.db_level != saved_.db_level) c.db_level = saved_.db_level;
    // A stream that changes back needs its handler rebuilt, which only a level does.
    if (c.stderr_file && !c.stderr_level) c.stderr_level = saved_.stderr_level.value_or(WARNING);
    logging_config(c);
  } catch (const std::exception& e) {
    // An exception leaving a destructor would end the process, so it is handed on here instead.
    handle_log_exception(e);
  }
}

// The formats apply to the handlers attached now and are not remembered, so the next
// logging_config call sets its own or the remembered ones again. They are used as given: colour
// markers stay even when the stream is no terminal.
void set_format(std::string file_format, std::string stderr_format, std::string datefmt,
                std::optional<std::map<std::string, std::string, std::less<>>> log_colors) {
  detail::ensureLoaded();
  std::lock_guard lock(state().mutex);
  setFormatLocked(file_format, stderr_format, datefmt, log_colors);
}

std::vector<std::shared_ptr<Handler>> get_all_handlers(const std::vector<HandlerKind>& kinds, std::string_view name) {
  detail::ensureLoaded();
  std::lock_guard lock(state().mutex);
  // The list is a copy, but the handlers in it are shared with the loggers, so changes to them
  // take effect at once.
  return handlersOf(kinds, name);
}

std::vector<std::shared_ptr<Handler>> remove_all_handlers(std::optional<HandlerKind> kind, std::string_view name) {
  detail::ensureLoaded();
  std::lock_guard lock(state().mutex);
  return removeHandlers(kind, name);
}

void reset_logging() {
  detail::ensureLoaded();
  std::lock_guard lock(state().mutex);
  // The old handlers go first, so the configuration at the end finds none attached and builds a
  // new one for standard error.
  removeHandlers(std::nullopt, {});
  for (const Logger* l : detail::allLoggersNoLoad()) l->setLevel(NOTSET);
  detail::loggerNoLoad("").setLevel(WARNING);
  // Cleared before the defaults are applied; otherwise the earlier formats and stream would be
  // taken up again.
  state().remembered = {};
  detail::clearContextNames();
  set_filter(std::nullopt);
  LoggingConfig c;
  c.stderr_level = WARNING;
  // This also sets the root level anew from the handler it adds.
  loggingConfigLocked(c);
}

void print_logger_info() {
  std::string out;
  for (const Logger* l : get_all_loggers()) {
    // The effective level is shown, which for a logger without its own level is not the one set on
    // it.
    out += "- Logger: <Logger " + (l->name().empty() ? std::string("root") : l->name()) + " (" +
           levelName(l->getEffectiveLevel()) + ")>\n";
    out += "  - Filter: <ContextFilter> \n";
    for (const auto& h : l->handlers()) {
      out += "  - Handler: " + h->describe() + " \n";
      auto f = h->formatter();
      out += "    - Formatter: " + (f ? f->describe() : std::string("None")) + "\n";
    }
  }
  // Written straight to standard error, so the report appears whatever the handlers and levels
  // are.
  std::fputs(out.c_str(), stderr);
}

void init_warnings_capture(int traceback_log_level) {
  detail::ensureLoaded();
  state().warningsTracebackLevel = traceback_log_level;
  // Set again although load has done so, which takes the reporter back if other code has replaced
  // it since.
  warnings::setReporter(&reportWarning);
}

// Passing null brings the system clock back.
void setLogClockForTests(std::chrono::system_clock::time_point (*clock)()) { g_clock = clock; }

}  // namespace zuvo::common::logging
