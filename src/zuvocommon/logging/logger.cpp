/*
 * Keeps the level tables, the process-wide tree of loggers and the set of secrets to mask. A log
 * call compares its level with the effective level, then emit builds one LogRecord, runs the
 * context filter on it and hands that same record to the handlers of the logger and of each
 * ancestor. Loggers, context names, handler lists and secrets have separate locks, and none is
 * held while a handler runs. Public lookups run ensureLoaded first, while the set-up itself has to
 * use the detail functions, which skip it.
 */
#include "zuvocommon/logging/logger.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/handler.hpp"
#include "zuvocommon/logging/internal.hpp"

namespace zuvo::common::logging {

// ---- Levels ----

namespace {
// One row of the level scale. The lookup maps below are all built from these rows, so both
// numbers, the name and the colour of a level change together; the Level enum in the header has to
// agree.
struct LevelRow {
  int legacy;
  int internal;
  const char* name;
  const char* color;
};
// Numbers and names must stay unique within their column: emplace keeps the first entry of a key
// and silently drops a later one. Aliases such as WARN or DEVEL have no row, so NAME_TO_LEVEL does
// not find them.
constexpr LevelRow kLevels[] = {
    {0, 100, "NONE", nullptr},         {1, 90, "ESSENTIAL", "bold_cyan"}, {2, 80, "CRITICAL", "bold_red"},
    {3, 70, "ERROR", "red"},           {4, 60, "WARNING", "bold_yellow"}, {5, 50, "NOTICE", "bold_green"},
    {6, 40, "INFO", "bold_white"},     {7, 30, "DEBUG", "white"},         {8, 20, "TRACE", "thin_white"},
    {9, 10, "SECRET", "thin_yellow"},
};
}  // namespace

// Built on first use, not at start-up, so static initialisers in other files can call it in any
// order. The language makes that first construction thread-safe, and the map is not changed
// afterwards. The other tables work alike.
const std::map<int, std::string>& LEVEL_TO_NAME() {
  static const auto m = [] {
    std::map<int, std::string> out;
    for (const auto& r : kLevels) out.emplace(r.internal, r.name);
    return out;
  }();
  return m;
}

const std::map<std::string, int, std::less<>>& NAME_TO_LEVEL() {
  static const auto m = [] {
    std::map<std::string, int, std::less<>> out;
    for (const auto& r : kLevels) out.emplace(r.name, r.internal);
    return out;
  }();
  return m;
}

const std::map<int, int>& LEVEL_TO_ZUVO_LEVEL() {
  static const auto m = [] {
    std::map<int, int> out;
    for (const auto& r : kLevels) out.emplace(r.internal, r.legacy);
    return out;
  }();
  return m;
}

const std::map<int, int>& ZUVO_LEVEL_TO_LEVEL() {
  static const auto m = [] {
    std::map<int, int> out;
    for (const auto& r : kLevels) out.emplace(r.legacy, r.internal);
    return out;
  }();
  return m;
}

const std::map<std::string, std::string, std::less<>>& LOG_COLORS() {
  static const auto m = [] {
    std::map<std::string, std::string, std::less<>> out;
    // NONE has a null colour and must be skipped, as a std::string cannot be built from a null
    // pointer.
    for (const auto& r : kLevels)
      if (r.color) out.emplace(r.name, r.color);
    return out;
  }();
  return m;
}

// The two scales meet without overlap: 9 is legacy and gives 10, while 10 is internal and stays
// 10. A 0 is read as legacy NONE and gives 100, not NOTSET. Values between the steps, such as 35,
// pass unchanged.
int toInternalLevel(int level) {
  if (level >= 10) return level;
  auto it = ZUVO_LEVEL_TO_LEVEL().find(level);
  if (it == ZUVO_LEVEL_TO_LEVEL().end()) throw KeyError(std::to_string(level));
  return it->second;
}

// 60 gives 4 and an unlisted 35 stays 35. Both NONE (100) and NOTSET (0) come out as 0.
int toZuvoLevel(int level) {
  auto it = LEVEL_TO_ZUVO_LEVEL().find(level);
  return it == LEVEL_TO_ZUVO_LEVEL().end() ? level : it->second;
}

std::string levelName(int level) {
  auto it = LEVEL_TO_NAME().find(level);
  return it == LEVEL_TO_NAME().end() ? "Level " + std::to_string(level) : it->second;
}

// ---- Loggers ----

struct Logger::Impl {
  // Atomic because every log call reads it, for the logger and possibly its ancestors, without
  // taking a lock.
  std::atomic<int> level{NOTSET};
  mutable std::mutex handlersMutex;
  std::vector<std::shared_ptr<Handler>> handlers;
};

namespace {

// Owns every logger through a pointer, so the references handed out stay valid as the map grows;
// nothing here erases one. Context names have a lock of their own and can be read without holding
// up logger lookups.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;  // "" is the root
  std::mutex namesMutex;
  std::map<std::string, std::string, std::less<>> contextNames;
};

Registry& registry() {
  static Registry* r = new Registry;  // loggers stay valid during static destruction
  return *r;
}

// The trace of an error attached to a log line. It ends with the error's
// kind and text; with the kind alone when the line ends with that text
// already, so that one error shows its message once.
std::string errorText(const std::exception& error, std::string_view message) {
  if (const auto* e = dynamic_cast<const Exception*>(&error)) {
    std::string out = "Traceback (most recent call last):\n" + e->trace();
    out += e->kindName();
    std::string text = e->text();
    if (!text.empty() && !message.ends_with(text)) out += ": " + text;
    return out;
  }
  // Other exceptions carry no trace, so what() is all there is to add. The result is "" when the
  // message ends with it already, which the record treats as no error attached.
  return message.ends_with(error.what()) ? std::string() : std::string(error.what());
}

}  // namespace

Logger::Logger(std::string name, Logger* parent)
    : name_(std::move(name)), parent_(parent), impl_(std::make_shared<Impl>()) {}

// Relaxed order is enough: the number stands alone and no other data is published through it.
int Logger::level() const { return impl_->level.load(std::memory_order_relaxed); }
void Logger::setLevel(int level) const { impl_->level.store(level, std::memory_order_relaxed); }

// With "a.b" at NOTSET, "a" at 30 and the root at 60, "a.b" gets 30. If the whole chain is NOTSET
// the result is 0, which lets every level from 0 up through.
int Logger::getEffectiveLevel() const {
  for (const Logger* l = this; l; l = l->parent_) {
    int level = l->level();
    if (level != NOTSET) return level;
  }
  return NOTSET;
}

void Logger::log(int level, std::string_view message, std::source_location loc) const {
  if (isEnabledFor(level)) emit(level, message, nullptr, loc);
}

void Logger::log(int level, std::string_view message, const std::exception& error, std::source_location loc) const {
  if (isEnabledFor(level)) emit(level, message, &error, loc);
}

void Logger::emit(int level, std::string_view message, const std::exception* error,
                  const std::source_location& loc) const {
  LogRecord record;
  record.name = name_;
  record.level = level;
  record.levelname = levelName(level);
  record.zuvolevel = toZuvoLevel(level);
  record.message.assign(message);
  record.created = detail::now();
  record.pathname = loc.file_name();
  auto slash = record.pathname.find_last_of('/');
  record.filename = slash == std::string::npos ? record.pathname : record.pathname.substr(slash + 1);
  record.lineno = static_cast<int>(loc.line());
  record.funcName = loc.function_name();
  if (error) record.error_text = errorText(*error, message);
  // Runs once, before the first handler, so a dropped record reaches none of them.
  if (!detail::applyContextFilter(record)) return;
  // Ancestor levels are not tested again on the way up; only the level of each handler still
  // counts. handlers() returns a copy, so a handler may be added or removed meanwhile without
  // deadlock, and the copy keeps it alive until the loop ends. A handler attached at two steps of
  // the chain gets the record twice.
  for (const Logger* l = this; l; l = l->parent_) {
    for (const auto& handler : l->handlers()) handler->handle(record);
  }
}

std::string Logger::context_name() const {
  Registry& r = registry();
  std::lock_guard lock(r.namesMutex);
  auto it = r.contextNames.find(name_);
  return it == r.contextNames.end() ? std::string() : it->second;
}

void Logger::set_context_name(std::string_view name) const {
  Registry& r = registry();
  std::lock_guard lock(r.namesMutex);
  r.contextNames[name_] = std::string(name);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(impl_->handlersMutex);
  return impl_->handlers;
}

void Logger::addHandler(std::shared_ptr<Handler> handler) const {
  std::lock_guard lock(impl_->handlersMutex);
  // Compares pointers, so attaching the same handler again does not double its lines.
  if (std::find(impl_->handlers.begin(), impl_->handlers.end(), handler) == impl_->handlers.end())
    impl_->handlers.push_back(std::move(handler));
}

void Logger::removeHandler(const std::shared_ptr<Handler>& handler) const {
  std::lock_guard lock(impl_->handlersMutex);
  std::erase(impl_->handlers, handler);
}

namespace detail {

const Logger& loggerNoLoad(std::string_view name) {
  if (name == "root") name = "";
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return *it->second;
  // Create the root and every dotted ancestor first, so parents never change.
  Logger* parent = nullptr;
  // The root starts at WARNING, so loggers without a level have a threshold even before the set-up
  // has run.
  auto rootIt = r.loggers.find("");
  if (rootIt == r.loggers.end()) {
    rootIt = r.loggers.emplace("", std::make_unique<Logger>("")).first;
    rootIt->second->setLevel(WARNING);
  }
  parent = rootIt->second.get();
  if (name.empty()) return *parent;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = name.find('.', pos);
    // For "a.b.c" the prefixes are "a", "a.b" and "a.b.c", each the parent of the next. At the
    // last part dot is npos and substr yields the whole name.
    std::string_view prefix = name.substr(0, dot);
    auto found = r.loggers.find(prefix);
    if (found == r.loggers.end())
      found = r.loggers.emplace(std::string(prefix), std::make_unique<Logger>(std::string(prefix), parent)).first;
    parent = found->second.get();
    if (dot == std::string_view::npos) return *parent;
    pos = dot + 1;
  }
}

std::vector<const Logger*> allLoggersNoLoad() {
  // Makes sure the root exists. It must come before the lock below, because loggerNoLoad takes the
  // same non-recursive mutex.
  loggerNoLoad("");
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<const Logger*> out;
  for (const auto& [name, logger] : r.loggers) out.push_back(logger.get());  // "" sorts first
  return out;
}

void clearContextNames() {
  Registry& r = registry();
  std::lock_guard lock(r.namesMutex);
  r.contextNames.clear();
}

}  // namespace detail

const Logger& get_logger(std::string_view name) {
  detail::ensureLoaded();
  return detail::loggerNoLoad(name);
}

std::vector<const Logger*> get_all_loggers() {
  detail::ensureLoaded();
  return detail::allLoggersNoLoad();
}

// Reports own levels, not effective ones, so a logger that inherits its level shows 0 on either
// scale.
std::map<std::string, int> get_logger_levels(bool zuvo_level) {
  std::map<std::string, int> out;
  for (const Logger* l : get_all_loggers()) {
    int level = l->level();
    out[l->name().empty() ? "root" : l->name()] = zuvo_level ? toZuvoLevel(level) : level;
  }
  return out;
}

// ---- Secret filter ----

namespace {

// Masking takes the lock shared, so threads can mask in parallel; changes to the set or the length
// take it exclusively.
struct SecretState {
  std::shared_mutex mutex;
  std::set<std::string> secrets;
  std::size_t minLength = 5;
};

SecretState& secretState() {
  static SecretState* s = new SecretState;
  return *s;
}

// Counts every byte except UTF-8 continuation bytes (10xxxxxx): "naïve" has 6 bytes but 5 code
// points, and so meets the minimum length of 5.
std::size_t codePoints(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the cast a byte above 0x7F could be negative and index kHex out of range. "a b/ü"
    // becomes "a%20b/%C3%BC".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void add_secrets(const std::vector<std::string>& secrets) {
  // A root handler given a plain formatter would write the secrets in clear.
  for (const auto& handler : detail::loggerNoLoad("").handlers()) {
    // Handlers without a formatter are left alone, and those already wrapped are not wrapped
    // twice. This is done before the secrets are stored and before their lock is taken.
    auto formatter = handler->formatter();
    if (formatter && !std::dynamic_pointer_cast<ContextSecretFormatter>(formatter))
      handler->setFormatter(std::make_shared<ContextSecretFormatter>(std::move(formatter)));
  }
  SecretState& s = secretState();
  std::unique_lock lock(s.mutex);
  for (const auto& secret : secrets) {
    // The length test applies to the raw text, not to its longer encoded form. Where nothing needs
    // encoding both forms are equal and the set keeps one.
    if (secret.empty() || codePoints(secret) < s.minLength) continue;
    s.secrets.insert(secret);
    s.secrets.insert(percent_encode(secret));
  }
}

void add_secret(std::string_view secret) { add_secrets({std::string(secret)}); }

void remove_secrets(const std::vector<std::string>& secrets) {
  SecretState& s = secretState();
  std::unique_lock lock(s.mutex);
  for (const auto& secret : secrets) s.secrets.erase(secret);
}

void clear_secrets() {
  SecretState& s = secretState();
  std::unique_lock lock(s.mutex);
  s.secrets.clear();
}

void set_secret_min_length(std::size_t length) {
  SecretState& s = secretState();
  std::unique_lock lock(s.mutex);
  // Applies to later additions only; shorter secrets already registered stay.
  s.minLength = length;
}

std::set<std::string> secrets() {
  SecretState& s = secretState();
  std::shared_lock lock(s.mutex);
  return s.secrets;
}

std::string mask_secrets(std::string_view text) {
  SecretState& s = secretState();
  std::shared_lock lock(s.mutex);
  if (s.secrets.empty()) return std::string(text);
  // Every occurrence of every secret marks a stretch; overlapping stretches
  // merge, so one secret inside or across another leaks no part of either.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& secret : s.secrets) {
    // Searches on from pos + 1, not from the end of the match, to catch a secret overlapping
    // itself: "ababa" in "abababa" is found at 0 and 2, and skipping the full length would leave
    // "ba" readable.
    for (std::size_t pos = text.find(secret); pos != std::string_view::npos; pos = text.find(secret, pos + 1))
      spans.emplace_back(pos, pos + secret.size());
  }
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t i = 0; i < spans.size();) {
    // With secrets "abcde" and "defgh", "xabcdefghy" gives the stretches 1-6 and 4-9, merged to
    // 1-9, and the result "x***secret***y". The maximum keeps a short secret inside a longer one
    // from pulling the end back. Stretches that only touch are replaced separately.
    auto [begin, end] = spans[i++];
    while (i < spans.size() && spans[i].first < end) end = std::max(end, spans[i++].second);
    out.append(text.substr(done, begin - done));
    out.append(SECRET_REPLACEMENT_STRING);
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace zuvo::common::logging
