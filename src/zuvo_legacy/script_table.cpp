/*
 * Finds the modules offered to scripts by name and checks the values that scripts pass into C++.
 * findModule builds a module from the table in entries() on first request and keeps it.
 * signature() describes a method's parameters, and Call uses that description to screen the bound
 * arguments before its accessors hand them out as C++ types. Errors can be carried as values
 * through errorValue. For objects in use by several threads, objectLock gives one lock per
 * address, while Loan and LoanUse keep a lent object's call from ending during a use.
 */
#include "zuvo_legacy/script_table.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

// The tables, each beside the C++ it exposes.
Module systemModule();
Module systemPlatformModule(const std::string& layer);
Module systemUtilModule();
Module utilModule();
Module utilLogModule();
Module utilPathModule();
Module utilFileModule();
Module utilFileZuvoModule();
Module configModule();
Module utilMessageModule();
Module utilPingModule();
Module utilThreadModule();
Module utilFileArchiveModule();
Module utilSyncModule();
Module utilRepositoryModule();
Module utilProductModule();
Module backendModule();
Module backendBaseModule();
Module utilTaskBackupModule();
Module utilTaskCleanupModule();
Module backendFileModule();
Module backendSQLiteModule();
Module backendMySQLModule();
Module backendDHCPDModule();
Module backendPXEModule();
Module backendReplicatorModule();
Module utilWimModule();
Module backendManagerModule();
Module backendManagerPackageModule();
Module backendManagerDispatcherModule();
Module backendManagerExtenderModule();
Module backendAccessControlModule();
Module backendAuthenticationModule();
Module backendHostControlModule();
Module backendHostControlSafeModule();
Module backendJSONRPCModule();
Module backendDepotserverModule();
Module uiModule();
Module backendSQLModule();
/// The module with the dialect's modification tracker added (Backend/SQL).
Module withModificationTracker(Module module, const std::string& dialect);

namespace {

struct Entry {
  const char* name;
  std::function<Module()> build;
};

// Holds builders rather than modules, so listing the names builds nothing. Lambdas stand where a
// builder needs an argument or its result gets the modification tracker. The order here is the
// order moduleNames() returns.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = {
      {"System", systemModule},
      {"System.Posix", [] { return systemPlatformModule("Posix"); }},
      {"System.Linux", [] { return systemPlatformModule("Linux"); }},
      {"System.Darwin", [] { return systemPlatformModule("Darwin"); }},
      {"System.Windows", [] { return systemPlatformModule("Windows"); }},
      {"System.util", systemUtilModule},
      {"Util", utilModule},
      {"Util.Log", utilLogModule},
      {"Util.Path", utilPathModule},
      {"Util.File", utilFileModule},
      {"Util.File.Zuvo", utilFileZuvoModule},
      {"Util.File.Archive", utilFileArchiveModule},
      {"Util.Sync", utilSyncModule},
      {"Util.Repository", utilRepositoryModule},
      {"Util.Product", utilProductModule},
      {"Util.Message", utilMessageModule},
      {"Util.Ping", utilPingModule},
      {"Util.Thread", utilThreadModule},
      {"Util.WIM", utilWimModule},
      {"Util.Task.Backup", utilTaskBackupModule},
      {"Util.Task.CleanupBackend", utilTaskCleanupModule},
      {"Config", configModule},
      {"Backend", backendModule},
      {"Backend.Base", backendBaseModule},
      {"Backend.File", backendFileModule},
      {"Backend.SQL", backendSQLModule},
      {"Backend.SQLite", [] { return withModificationTracker(backendSQLiteModule(), "SQLite"); }},
      {"Backend.MySQL", [] { return withModificationTracker(backendMySQLModule(), "MySQL"); }},
      {"Backend.DHCPD", backendDHCPDModule},
      {"Backend.ZuvoPXEConfd", backendPXEModule},
      {"Backend.Replicator", backendReplicatorModule},
      {"Backend.BackendManager", backendManagerModule},
      {"Backend.Manager", backendManagerPackageModule},
      {"Backend.Manager.Dispatcher", backendManagerDispatcherModule},
      {"Backend.Manager.Extender", backendManagerExtenderModule},
      {"Backend.Manager.AccessControl", backendAccessControlModule},
      {"Backend.Manager.Authentication", backendAuthenticationModule},
      {"Backend.HostControl", backendHostControlModule},
      {"Backend.HostControlSafe", backendHostControlSafeModule},
      {"Backend.JSONRPC", backendJSONRPCModule},
      {"Backend.Depotserver", backendDepotserverModule},
      {"UI", uiModule},
  };
  return table;
}

}  // namespace

common::rpc::Signature signature(std::string name, const std::vector<Param>& params) {
  common::rpc::Signature s;
  s.name = std::move(name);
  for (const Param& p : params) {
    // "**" has to be tested before "*", since "**options" starts with both; it sets keywords to
    // "options", while "*args" sets varargs to "args".
    if (p.name.rfind("**", 0) == 0) {
      s.keywords = p.name.substr(2);
    } else if (p.name.rfind('*', 0) == 0) {
      s.varargs = p.name.substr(1);
    } else {
      s.args.push_back(p.name);
      // The Call constructor looks for this mark and leaves such arguments out of its NUL check.
      if (p.isData) s.annotations.set(p.name, Value("data"));
      if (p.defaultValue) {
        // Defaults are stored without names and so belong to the last parameters: for a, b=1, c=2
        // there are three args and two defaults. A parameter without a default after b would shift
        // that pairing, hence the error below.
        s.defaults.push_back(*p.defaultValue);
      } else if (!s.defaults.empty()) {
        throw RuntimeError("Parameter '" + p.name + "' of " + s.name + " without default after one with default");
      }
    }
  }
  return s;
}

// An exception_ptr cannot be looked into directly, so the error is thrown again to reach its
// message. Exceptions not derived from std::exception get the fixed text.
std::string Error::displayText() const {
  try {
    std::rethrow_exception(error_);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

// Keeps the original exception, type included, when `error` is the one being handled. Outside a
// handler, or for another exception, only its message survives, in a RuntimeError.
Value errorValue(const std::exception& error) {
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& handled) {
      // Compared by address, so callers should pass the reference they caught; a copy would end up
      // as a RuntimeError.
      if (&handled == &error) return Value(ObjectPtr(std::make_shared<Error>(current)));
    } catch (...) {
    }
  }
  return Value(ObjectPtr(std::make_shared<Error>(std::make_exception_ptr(RuntimeError(error.what())))));
}

std::string typeNameOf(const Value& value) {
  if (value.isObject()) return value.asObject()->className();
  return std::string(value.kindName());
}

std::string checkedText(const Value& value, std::string_view what) {
  if (!value.isText()) throw TypeError(std::string(what) + " must be str, not " + typeNameOf(value));
  const std::string& text = value.asText();
  // A std::string can hold a NUL, but C functions stop there: "ab", NUL, "cd" would reach them as
  // "ab".
  if (text.find('\0') != std::string::npos) throw ValueError(std::string(what) + ": embedded null byte");
  return text;
}

// Both limits are allowed: with 0 to 65535, 65535 passes and 65536 throws OverflowError. Values of
// other kinds, None among them, are refused before the conversion is tried.
std::int64_t checkedInteger(const Value& value, std::string_view what, std::int64_t min, std::int64_t max) {
  if (!value.isInt() && !value.isBool() && !value.isFloat() && !value.isText())
    throw TypeError(std::string(what) + " must be int, not " + typeNameOf(value));
  const std::int64_t v = common::forceInt(value);
  if (v < min || v > max)
    throw OverflowError(std::string(what) + " is out of range (" + std::to_string(min) + " to " + std::to_string(max) +
                        "): " + std::to_string(v));
  return v;
}

void refuseNul(const Value& value, std::string_view what) {
  // Without recursion: a script's value may nest deeply.
  std::vector<const Value*> pending{&value};
  // The stack holds pointers into `value`, so nothing is copied and the value must not change
  // meanwhile. Map keys are checked as well as items; kinds that are neither text, list nor map
  // are passed over.
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (v->isText()) {
      if (v->asText().find('\0') != std::string::npos) throw ValueError(std::string(what) + ": embedded null byte");
    } else if (v->isList()) {
      for (const Value& item : v->asList()) pending.push_back(&item);
    } else if (v->isMap()) {
      for (const auto& [key, item] : v->asMap()) {
        if (key.str().find('\0') != std::string::npos) throw ValueError(std::string(what) + ": embedded null byte");
        pending.push_back(&item);
      }
    }
  }
}

// Screens all bound arguments up front, so a NUL deep inside a nested list or map is refused
// before an accessor is used. Named parameters marked "data" are exempt; extra positional and
// keyword arguments have no mark and are always checked.
Call::Call(const common::rpc::Signature& signature, common::rpc::BoundArguments& bound)
    : signature_(signature), bound_(bound) {
  for (std::size_t i = 0; i < signature.args.size() && i < bound.positional.size(); ++i) {
    const Value* kind = signature.annotations.find(signature.args[i]);
    if (kind && kind->isText() && kind->asText() == "data") continue;
    refuseNul(bound.positional[i], argument(signature.args[i]));
  }
  for (const Value& item : bound.extra) refuseNul(item, "argument '*" + signature.varargs.value_or("args") + "'");
  for (const auto& [key, item] : bound.keywords) {
    // The key is checked first, as the next line puts it into a message.
    refuseNul(Value(key.str()), "keyword argument");
    refuseNul(item, argument(key.str()));
  }
}

std::string Call::argument(std::string_view name) { return "argument '" + std::string(name) + "'"; }

// Only None means absent; an empty text is returned as a text.
std::optional<std::string> Call::optionalText(std::string_view name) const {
  const Value& v = (*this)[name];
  if (v.isNone()) return std::nullopt;
  return checkedText(v, argument(name));
}

std::string Call::text(std::string_view name) const { return checkedText((*this)[name], argument(name)); }

// Checks the kind but lets NUL through, for parameters marked "data".
std::string Call::dataText(std::string_view name) const {
  const Value& v = (*this)[name];
  if (!v.isText()) throw TypeError(argument(name) + " must be str, not " + typeNameOf(v));
  return v.asText();
}

std::vector<std::string> Call::texts(std::string_view name) const { return textList((*this)[name], argument(name)); }

// Returns the argument in the form the script gave, a text or a list of texts, once it has been
// checked.
const Value& Call::command(std::string_view name) const {
  const Value& v = (*this)[name];
  if (v.isText()) {
    checkedText(v, argument(name));
  } else if (v.isList()) {
    for (const Value& item : v.asList()) checkedText(item, argument(name) + " (an item)");
  } else {
    throw TypeError(argument(name) + " must be str or list, not " + typeNameOf(v));
  }
  return v;
}

// Writes Python method stubs, indented by four blanks to go inside a class body. Using a left-out
// name then raises NotImplementedError with the reason.
std::string leftOutNames(const std::string& className, const std::vector<LeftOut>& names) {
  auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      // Keeps a quote or backslash in the reason from ending or altering the Python string
      // literal.
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string text;
  for (const LeftOut& n : names) {
    const std::string message = quoted(className + "." + n.name + " is not offered to scripts: " + n.why);
    // As a property, the stub raises on mere reading, without a call.
    if (n.attribute) text += "\n    @property";
    text += "\n    def " + n.name + "(self, *args, **kwargs):\n        raise NotImplementedError(" + message + ")\n";
  }
  return text;
}

// A single text becomes a list of one and is not split: "a b" stays one item.
std::vector<std::string> textList(const Value& value, std::string_view what) {
  std::vector<std::string> out;
  if (value.isText()) {
    out.push_back(checkedText(value, what));
    return out;
  }
  if (!value.isList()) throw TypeError(std::string(what) + " must be str or list, not " + typeNameOf(value));
  for (const Value& item : value.asList()) out.push_back(checkedText(item, what));
  return out;
}

// None gives no map at all, which callers can tell from the empty map of an empty dict.
std::optional<std::map<std::string, std::string>> textMap(const Value& value) {
  if (value.isNone()) return std::nullopt;
  std::map<std::string, std::string> out;
  if (!value.isMap()) throw TypeError("a mapping of texts must be dict, not " + typeNameOf(value));
  for (const auto& [key, item] : value.asMap()) out[key.str()] = checkedText(item, "the value of '" + key.str() + "'");
  return out;
}

std::shared_ptr<std::recursive_mutex> objectLock(const void* key) {
  // Locks by object address. An entry's lock lives while a handle holds it,
  // and a handle holds its object, so no other object can take that address
  // meanwhile; expired entries are swept as the table grows.
  static std::mutex mutex;
  static auto& locks = *new std::map<const void*, std::weak_ptr<std::recursive_mutex>>;
  static std::size_t sweepAt = 64;
  std::lock_guard guard(mutex);
  auto& slot = locks[key];
  // An unknown key has just got an empty weak_ptr and an unused one has expired; both give null
  // here and get a new mutex.
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::recursive_mutex>();
    slot = lock;
  }
  // The new entry outlives the sweep because `lock` still holds it. The next sweep waits until the
  // table has doubled: 50 entries left means 100, 10 left means 64.
  if (locks.size() >= sweepAt) {
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    sweepAt = std::max<std::size_t>(64, locks.size() * 2);
  }
  return lock;
}

// The test and the count happen under one lock, so end() cannot close the loan between them. The
// Loan must be owned by a shared_ptr, or shared_from_this() throws.
LoanUse Loan::enter(const std::string& className) {
  std::lock_guard lock(mutex_);
  if (!open_)
    throw ReferenceError("The " + className +
                         " object was lent to the script for the call that passed it, which has returned");
  ++uses_;
  return LoanUse(shared_from_this());
}

void Loan::leave() {
  std::lock_guard lock(mutex_);
  if (--uses_ == 0) idle_.notify_all();
}

// Closes the loan first, so no new use can start, then waits for the running ones to leave. A
// thread that still holds a use must not call this, as it would wait for itself.
void Loan::end() {
  std::unique_lock lock(mutex_);
  open_ = false;
  idle_.wait(lock, [this] { return uses_ == 0; });
}

void LoanUse::release() {
  // Moving empties loan_, so a second release does nothing, and the local pointer keeps the Loan
  // alive until leave() has returned.
  if (auto loan = std::move(loan_)) loan->leave();
}

// Plain values and objects of other types get the same TypeError, in which `what` names the
// expected type.
std::shared_ptr<Foreign> foreignObject(const Value& value, const char* what) {
  if (value.isObject())
    if (auto f = std::dynamic_pointer_cast<Foreign>(value.asObject())) return f;
  throw TypeError(std::string("Not ") + what + ": " + value.repr());
}

const std::vector<std::string>& moduleNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.emplace_back(e.name);
    return out;
  }();
  return names;
}

// Returns null for an unknown name. Modules are never removed, so the pointer stays valid. A
// builder that throws leaves nothing behind, and the next call tries again.
const Module* findModule(std::string_view name) {
  static std::mutex mutex;
  // Kept to the process's very end, never destroyed: a thread of an ended
  // script may still be inside a call of a table (waiting for an object's
  // lock, with the interpreter's lock given up) while the exit handlers
  // run, and reads its method's signature when it goes on.
  static auto& built = *new std::map<std::string, std::unique_ptr<Module>, std::less<>>;
  // Held while the module is built, so that two threads cannot build it twice. The mutex is not
  // recursive: a builder must not call findModule itself.
  std::lock_guard lock(mutex);
  if (auto it = built.find(name); it != built.end()) return it->second.get();
  for (const auto& e : entries()) {
    if (name != e.name) continue;
    auto module = std::make_unique<Module>(e.build());
    module->name = e.name;
    return built.emplace(e.name, std::move(module)).first->second.get();
  }
  return nullptr;
}

}  // namespace zuvo::legacy::scripts
