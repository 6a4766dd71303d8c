// The root of every backend of the server-side library.
//
// A Backend is built from keyword options (a Map whose names are compared
// lower-cased), holds a name, credentials, a context backend and behaviour
// options, and offers its methods by name through the call model:
//
//  - a class-level method table (Signature plus a handler that runs on a
//    Backend&), built once per class and readable without an instance (the
//    dispatcher and access control need it);
//  - a per-instance table in a MethodTableSlot for forwarders and remote
//    methods; an instance entry wins over a class entry of the same name.
//
// `call` binds positional and keyword arguments with the common binder;
// `callNamed` takes named arguments only (what forwarders pass on).
//
// Non-value keyword options (the context backend, an option store or its
// provider) travel inside the same Map as small reference values made by
// `backendValue` and `optionStoreValue`, so that every option name is matched
// the same way.
//
// A Backend is not thread-safe on its own beyond what its method tables
// promise (a snapshot per call); owners serialise calls that change options
// or the context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zuvocommon/rpc/binder.hpp"
#include "zuvocommon/rpc/method_table.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::backend {

namespace rpc = zuvo::common::rpc;
class Backend;

using ClassHandler = std::function<Value(Backend& self, rpc::BoundArguments& arguments)>;
using ClassMethodTable = rpc::MethodTable<ClassHandler>;
using ClassMethodEntries = std::vector<ClassMethodTable::Entry>;
using InstanceHandler = std::function<Value(rpc::BoundArguments& arguments)>;
using InstanceMethodTable = rpc::MethodTable<InstanceHandler>;

/// Builds the Signature of a method declared in code.
class MethodSpec {
 public:
  explicit MethodSpec(std::string name) { signature_.name = std::move(name); }
  /// A positional parameter without default.
  MethodSpec& arg(std::string name);
  /// A positional parameter without default that declares a type.
  MethodSpec& typedArg(std::string name, std::string annotation);
  /// A positional parameter with a default (all later ones need one too).
  MethodSpec& arg(std::string name, Value defaultValue);
  MethodSpec& varargs(std::string name);
  MethodSpec& keywords(std::string name);
  /// The documentation text, cleaned as the interface description shows it.
  MethodSpec& doc(std::string_view text);
  MethodSpec& noExport();
  /// The table entry (the builder is spent).
  ClassMethodTable::Entry handler(ClassHandler handler);
  rpc::Signature signature() { return std::move(signature_); }

 private:
  rpc::Signature signature_;
};

/// Method marks. Applied to a signature, they give it back.
rpc::Signature& no_export(rpc::Signature& method);
rpc::Signature& deprecated(rpc::Signature& method, std::optional<std::string> alternative_method = std::nullopt);

/// The documentation text with the common indentation of its lines removed
/// and leading white space stripped; absent when nothing is left.
std::optional<std::string> cleanDoc(std::string_view doc);

/// The store of changed option values, or a provider asked for the store to
/// use at every access (so an owner can keep changed values per caller).
using OptionStore = std::shared_ptr<Map>;
using OptionStoreProvider = std::function<OptionStore()>;

/// Behaviour options: a view over the class defaults (never written) and a store.
/// Reads and writes of stores are serialised, so options may be read while
/// another thread sets one.
///
/// A ThreadOverride gives an option another value on the calling thread only,
/// for the life of the guard: every BackendOptions of that thread that has a
/// default of the name answers the override, the store is never written, so
/// other threads neither see the value nor lose a change made meanwhile.
class BackendOptions {
 public:
  class ThreadOverride {
   public:
    ThreadOverride(std::string name, Value value);
    /// Puts back what the thread had before (nested guards unwind in order).
    ~ThreadOverride();
    ThreadOverride(const ThreadOverride&) = delete;
    ThreadOverride& operator=(const ThreadOverride&) = delete;

   private:
    std::string name_;
    std::optional<Value> previous_;
  };

  BackendOptions(Map defaults, OptionStoreProvider store);
  /// The thread's override, else the store's value when it holds the name,
  /// else the default; KeyError otherwise.
  Value get(std::string_view name) const;
  /// Writes into the store, whatever the name.
  void set(std::string_view name, Value value);
  /// True only for names that have a default.
  bool contains(std::string_view name) const { return defaults_.contains(name); }
  std::vector<std::string> keys() const { return defaults_.keys(); }
  /// The defaults overlaid with every entry of the store and the thread's overrides.
  Map items() const;
  Map copy() const { return items(); }
  const Map& defaults() const { return defaults_; }

 private:
  OptionStore store() const;
  Map defaults_;
  OptionStoreProvider provider_;
};

/// Values that carry a backend or an option store inside keyword options.
Value backendValue(Backend& backend);
Value optionStoreValue(OptionStore store);
Value optionStoreValue(OptionStoreProvider provider);
/// The backend a value carries, or nullptr.
Backend* backendFrom(const Value& value);

/// The keyword options with every name lower-cased (and, with
/// `dropUnderscores`, every "_" removed); a later spelling of a name wins.
Map normalizedOptions(const Map& kwargs, bool dropUnderscores = false);

class Backend {
 public:
  /// Reads "name", "username", "password", "context", "option_store" /
  /// "optionstore"; other names are left to subclasses. `optionDefaults` is
  /// the class's map of option defaults (the base declares none).
  explicit Backend(const Map& kwargs = {}, Map optionDefaults = {});
  virtual ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // ---- Methods by name ----
  /// The class-level table of this class (built once).
  static const ClassMethodTable& classMethodTable();
  /// The table of the instance's class.
  virtual const ClassMethodTable& classMethods() const { return classMethodTable(); }
  std::shared_ptr<const InstanceMethodTable> instanceMethods() const { return instanceTable_.load(); }
  /// Replaces the instance table whole.
  void setInstanceMethods(std::shared_ptr<const InstanceMethodTable> table) { instanceTable_.store(std::move(table)); }

  /// Whether a method of that name can be called (instance or class table).
  bool hasMethod(std::string_view name) const;
  /// The signature of a callable method; absent when there is none.
  std::optional<rpc::Signature> methodSignature(std::string_view name) const;
  /// Every callable method's signature: class entries, instance entries over them.
  std::vector<rpc::Signature> methodSignatures() const;

  /// Calls a method with positional and keyword arguments. Throws
  /// AttributeError-like BackendError "Method '<name>' not found" for an
  /// unknown name and the binder's TypeError for bad arguments.
  Value call(std::string_view name, List args = {}, Map kwargs = {});
  /// Calls a method with named arguments only (what forwarders pass on).
  /// A list named after the method's variable-argument parameter is handed
  /// on as its positional values, the parameters before it by position.
  Value callNamed(std::string_view name, Map named);

  // ---- Fields ----
  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  BackendOptions& options() { return options_; }
  const BackendOptions& options() const { return options_; }
  /// The option's current value (KeyError without a default or changed value).
  Value option(std::string_view name) const { return options_.get(name); }

  // ---- Base methods ----
  /// Applies the entries that have a default and a value of the default's kind.
  virtual void backend_setOptions(const Value& options);
  virtual Map backend_getOptions() const { return options_.copy(); }
  List backend_getInterface() const;
  /// Releases the backend's resources; the base does nothing.
  virtual void backend_exit() {}
  /// Called once by a dispatcher that loaded this backend; the base does nothing.
  virtual void _init_backend(Backend& dispatcher);
  void _setContext(Backend* context);
  Backend& _getContext() const { return *context_; }

  /// The class name in the text form.
  virtual std::string className() const { return "Backend"; }
  /// "<Class(name='x')>" or "<Class()>".
  virtual std::string textForm() const;

  /// The backend this one wraps, or nullptr (wrapping layers answer theirs).
  virtual Backend* wrappedBackend() const { return nullptr; }
  /// True for the backend dispatcher.
  virtual bool isBackendDispatcher() const { return false; }

 protected:
  /// The class's entries: the base's, then each subclass appends its own
  /// (a later entry of the same name replaces the earlier one).
  static ClassMethodEntries backendMethodEntries();

 private:
  std::optional<std::string> name_;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  Backend* context_;
  BackendOptions options_;
  rpc::MethodTableSlot<InstanceHandler> instanceTable_;
};

/// The interface description of any backend instance.
List describeInterface(const Backend& backend);

/// Runs `body(backend)` and then `backend_exit` once, also when the body
/// fails; the body's error then passes on unchanged (a failing exit is
/// only logged).
template <class B, class Body>
auto withBackend(B& backend, Body&& body) -> decltype(body(backend));
void exitAfterFailure(Backend& backend) noexcept;

template <class B, class Body>
auto withBackend(B& backend, Body&& body) -> decltype(body(backend)) {
  using Result = decltype(body(backend));
  if constexpr (std::is_void_v<Result>) {
    try {
      body(backend);
    } catch (...) {
      exitAfterFailure(backend);
      throw;
    }
    backend.backend_exit();
  } else {
    std::optional<Result> result;
    try {
      result.emplace(body(backend));
    } catch (...) {
      exitAfterFailure(backend);
      throw;
    }
    backend.backend_exit();
    return std::move(*result);
  }
}

}  // namespace zuvo::legacy::backend
