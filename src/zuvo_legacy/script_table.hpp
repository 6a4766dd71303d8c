// What the library offers administrators' scripts and backend extension
// files, module by module: each module is one table of functions, classes
// and constants declared beside the C++ it exposes (`script_module.cpp` of
// its folder). The interpreter module turns a table into a Python module on
// its first import; arguments are bound to the table's signatures with the
// call model's binder and every value crosses as a Value.
//
// Objects of the offered classes cross as `Instance` values; an object of a
// script's own (a hook, a subclass instance, a callback) arrives as a
// `Foreign` value whose methods C++ can call back.
#pragma once

#include <condition_variable>
#include <exception>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/rpc/binder.hpp"
#include "zuvocommon/rpc/signature.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {
class Subject;
class ProgressSubject;
class ProgressObserver;
}

namespace zuvo::legacy::scripts {

/// Raised on the use of a handle whose object is gone (Python's ReferenceError).
ZUVO_DECLARE_ERROR(ReferenceError, Exception)

/// How script threads enter the C++ objects of a class: chosen once per
/// class in its table row, for its constructor, methods and properties.
enum class Entering {
  /// The call keeps the interpreter lock, so one script thread at a time is
  /// in the object: quick calls on objects without a lock of their own.
  interpreterLock,
  /// The call gives up the interpreter lock and holds the object's own lock
  /// (one recursive lock per C++ object, see `Instance::lockKey`): for
  /// objects whose calls block (children, transfers, waits).
  objectLock,
  /// The call gives up the interpreter lock; the object guards its own state
  /// (the subjects, the thread pool).
  selfGuarded,
};
/// A script's integer beyond the range of the C++ parameter it is passed to
/// (Python's OverflowError).
ZUVO_DECLARE_ERROR(OverflowError, ValueError)

/// The Python name of a value's type, as errors name it ("NoneType", "int",
/// the class of an object).
std::string typeNameOf(const Value& value);
/// `value` as a text that becomes a path, a name or a command item:
/// TypeError "<what> must be str, not <type>" for anything else, ValueError
/// "<what>: embedded null byte" for a text holding NUL.
std::string checkedText(const Value& value, std::string_view what);
/// `value` as an integer (an int, a bool, or a text or float that the
/// library's coercion reads as one): TypeError naming `what` for anything
/// else, OverflowError naming it beyond [min, max].
std::int64_t checkedInteger(const Value& value, std::string_view what, std::int64_t min, std::int64_t max);
template <class T>
T checkedInteger(const Value& value, std::string_view what) {
  constexpr auto low = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  constexpr std::int64_t high = std::numeric_limits<T>::max() > static_cast<std::uint64_t>(INT64_MAX)
                                    ? INT64_MAX
                                    : static_cast<std::int64_t>(std::numeric_limits<T>::max());
  return static_cast<T>(checkedInteger(value, what, low, high));
}
/// ValueError "<what>: embedded null byte" when a text anywhere in `value`
/// (list items, map keys and values) holds NUL.
void refuseNul(const Value& value, std::string_view what);

class Loan;
class Foreign;

/// Calls `visit` with each script object that `subject` keeps and nothing
/// else shares (its script observers), for the interpreter's collector of
/// cycles: an observer that holds its subject makes a cycle through C++
/// that the collector finds this way.
void visitKeptScriptObjects(Subject& subject, const std::function<void(Foreign&)>& visit);

/// One use of a lent object (see Loan), held while it lives; empty for an
/// object that is not lent.
class LoanUse {
 public:
  LoanUse() = default;
  explicit LoanUse(std::shared_ptr<Loan> loan) : loan_(std::move(loan)) {}
  LoanUse(LoanUse&&) noexcept = default;
  LoanUse& operator=(LoanUse&& other) noexcept {
    if (this != &other) {
      release();
      loan_ = std::move(other.loan_);
    }
    return *this;
  }
  LoanUse(const LoanUse&) = delete;
  LoanUse& operator=(const LoanUse&) = delete;
  ~LoanUse() { release(); }

 private:
  void release();
  std::shared_ptr<Loan> loan_;
};

/// An object of a class a module offers, shared between C++ and the script.
class Instance : public ValueObject {
 public:
  explicit Instance(std::string className) : className_(std::move(className)) {}
  std::string className() const override { return className_; }
  std::string displayText() const override { return "<" + className_ + " object>"; }
  Value toWireValue() const override { return Value(displayText()); }
  bool equals(const ValueObject& other) const override { return this == &other; }
  /// The C++ object, or nullptr when it is not a `T`.
  template <class T>
  T* as() {
    return static_cast<T*>(get(typeid(T)));
  }
  /// What the object's own lock is found by (Entering::objectLock): the C++
  /// object's address, which no other object takes while a handle holds it.
  virtual const void* lockKey() { return get(typeid(void)); }
  /// Taken for the length of each use: a lent object's loan (ReferenceError
  /// once the loan is over); nothing for an object the handle shares.
  virtual LoanUse enter() { return {}; }
  /// The loan of a lent object, nullptr for an object the handle shares.
  virtual const Loan* lender() const { return nullptr; }
  /// The owner of an object the handle shares, nullptr for a lent one.
  virtual std::shared_ptr<void> owner() const { return nullptr; }
  /// What tells the C++ object apart from every other while the handle
  /// lives: the address of the object the handle shares (which no other
  /// object takes while it is shared); nullptr for a lent object.
  virtual const void* identity() { return nullptr; }
  /// Calls `visit` with each script object the C++ object keeps when this
  /// handle is its only owner (see visitKeptScriptObjects).
  virtual void visitKept(const std::function<void(Foreign&)>& /*visit*/) {}

 protected:
  /// The C++ object as a `type` (typeid(void): its address whatever its type).
  virtual void* get(const std::type_info& type) = 0;

 private:
  std::string className_;
};

/// The recursive lock of the C++ object at `key`, shared by every handle of
/// that object (the handle keeps the returned pointer while it needs it).
std::shared_ptr<std::recursive_mutex> objectLock(const void* key);

/// An Instance holding a `T` by shared pointer.
template <class T>
class Held final : public Instance {
 public:
  Held(std::string className, std::shared_ptr<T> object) : Instance(std::move(className)), object_(std::move(object)) {}
  const std::shared_ptr<T>& object() const { return object_; }
  std::shared_ptr<void> owner() const override { return object_; }
  const void* identity() override {
    if constexpr (std::is_polymorphic_v<T>)
      return dynamic_cast<const void*>(object_.get());
    else
      return object_.get();
  }
  void visitKept(const std::function<void(Foreign&)>& visit) override {
    if constexpr (requires(T& t) { visitKeptScriptObjects(t, visit); })
      if (object_.use_count() == 1) visitKeptScriptObjects(*object_, visit);
  }
  const void* lockKey() override {
    if constexpr (requires(T& t) { t.lockKey(); })
      return object_->lockKey();
    else if constexpr (std::is_polymorphic_v<T>)
      return dynamic_cast<const void*>(object_.get());
    else
      return object_.get();
  }

 protected:
  void* get(const std::type_info& type) override {
    return type == typeid(T) || type == typeid(void) ? object_.get() : nullptr;
  }

 private:
  std::shared_ptr<T> object_;
};

template <class T>
Value hold(std::string className, std::shared_ptr<T> object) {
  if (!object) throw RuntimeError("No " + className + " object to hand over");
  return Value(ObjectPtr(std::make_shared<Held<T>>(std::move(className), std::move(object))));
}

/// A loan of an object that nobody shares, for the length of one call into
/// a script (a hook's or an observer's argument): handles of it work until
/// the loan ends, then each use raises ReferenceError. A use holds the loan
/// on any thread (a lent subject handed to a copy that another thread
/// runs): ending waits for the uses under way, and refuses new ones while it
/// waits.
class Loan : public std::enable_shared_from_this<Loan> {
 public:
  /// A use: ReferenceError once the loan ends or is ending.
  LoanUse enter(const std::string& className);
  void end();

 private:
  friend class LoanUse;
  void leave();
  std::mutex mutex_;
  std::condition_variable idle_;
  bool open_ = true;
  std::size_t uses_ = 0;
};

/// Ends a loan when the call it was made for returns (or raises).
class LoanScope {
 public:
  LoanScope() : loan_(std::make_shared<Loan>()) {}
  ~LoanScope() { loan_->end(); }
  LoanScope(const LoanScope&) = delete;
  LoanScope& operator=(const LoanScope&) = delete;
  const std::shared_ptr<Loan>& loan() const { return loan_; }

 private:
  std::shared_ptr<Loan> loan_;
};

/// An Instance lending a `T` for the length of a loan.
template <class T>
class Lent final : public Instance {
 public:
  Lent(std::string className, T& object, std::shared_ptr<Loan> loan)
      : Instance(std::move(className)), object_(&object), loan_(std::move(loan)) {
    if constexpr (std::is_polymorphic_v<T>)
      key_ = dynamic_cast<const void*>(object_);
    else
      key_ = object_;
  }
  LoanUse enter() override { return loan_->enter(className()); }
  const Loan* lender() const override { return loan_.get(); }
  /// Taken while the object is there: asked for after the loan, it names
  /// no object.
  const void* lockKey() override { return key_; }

 protected:
  void* get(const std::type_info& type) override {
    return type == typeid(T) || type == typeid(void) ? object_ : nullptr;
  }

 private:
  T* object_;
  std::shared_ptr<Loan> loan_;
  const void* key_;
};

/// A `T` handed to a script during a call: shared when something owns it
/// through a shared pointer (the script may keep it), else lent for the
/// length of `loan`.
template <class T>
Value handOver(std::string className, T& object, const std::shared_ptr<Loan>& loan) {
  if (auto owner = object.weak_from_this().lock()) {
    using Owned = typename decltype(owner)::element_type;
    return hold<Owned>(std::move(className), std::move(owner));
  }
  return Value(ObjectPtr(std::make_shared<Lent<T>>(std::move(className), object, loan)));
}

/// The C++ object of `instance` as a `T` (nullptr when it is none), held
/// for as long as the returned pointer lives: shared with the script's
/// handle, or, lent, with the loan held (the lender's call waits for the
/// use to end; ReferenceError once the loan is over). A lent object of
/// `callersLoan` is the caller's own, which outlives its use.
template <class T>
std::shared_ptr<T> heldObject(Instance& instance, const Loan* callersLoan = nullptr) {
  T* object = instance.as<T>();
  if (!object) return nullptr;
  if (auto owner = instance.owner()) return std::shared_ptr<T>(std::move(owner), object);
  if (callersLoan && instance.lender() == callersLoan) return std::shared_ptr<T>(std::shared_ptr<void>(), object);
  return std::shared_ptr<T>(std::make_shared<LoanUse>(instance.enter()), object);
}

/// A script's own object: C++ may call its methods (with the interpreter
/// lock taken by the implementation). Errors the method raises arrive as
/// their C++ classes.
class Foreign : public ValueObject {
 public:
  virtual bool hasMethod(std::string_view name) const = 0;
  virtual Value callMethod(std::string_view name, List args, Map kwargs = {}) = 0;
  /// Calls the object itself.
  virtual Value call(List args, Map kwargs = {}) = 0;
};

/// An error handed to a script's hook or callback: the script receives the
/// error itself, an instance of its class in ZUVO.Exceptions (or of the
/// built-in error of its kind), or the very exception the script's own code
/// raised.
class Error final : public ValueObject {
 public:
  explicit Error(std::exception_ptr error) : error_(std::move(error)) {}
  const std::exception_ptr& error() const { return error_; }
  std::string className() const override { return "Exception"; }
  std::string displayText() const override;
  Value toWireValue() const override { return Value(displayText()); }
  bool equals(const ValueObject& other) const override {
    auto* o = dynamic_cast<const Error*>(&other);
    return o && o->error_ == error_;
  }

 private:
  std::exception_ptr error_;
};

/// `error` as a value for a script: the error itself when it is the one
/// being handled (called inside its catch block), else a RuntimeError with
/// its text.
Value errorValue(const std::exception& error);

/// The arguments of one call, bound to the entry's signature.
///
/// Every text an argument carries (inside lists and maps too) is refused
/// when it holds NUL, unless its parameter is declared data (`Param::data`):
/// texts of scripts become paths, names and command items, where the C++
/// side would cut them at the NUL and act on a shorter one.
class Call {
 public:
  Call(const common::rpc::Signature& signature, common::rpc::BoundArguments& bound);
  /// A positional parameter's value by name (defaults filled).
  const Value& operator[](std::string_view name) const {
    auto index = signature_.indexOf(name);
    if (!index) throw KeyError(std::string(name));
    return bound_.positional[*index];
  }
  /// Whether the parameter holds a value other than None.
  bool given(std::string_view name) const { return !(*this)[name].isNone(); }
  /// A text parameter, None allowed (absent); see text().
  std::optional<std::string> optionalText(std::string_view name) const;
  /// A text parameter: TypeError naming it for any other type (None too).
  std::string text(std::string_view name) const;
  /// A text parameter declared data (Param::data): NUL allowed.
  std::string dataText(std::string_view name) const;
  /// A text or a list of texts (one text is a list of one), as text().
  std::vector<std::string> texts(std::string_view name) const;
  /// A command: a text, or a list of texts (its items).
  const Value& command(std::string_view name) const;
  /// An integer parameter within the range of `T`.
  template <class T = std::int64_t>
  T integer(std::string_view name) const {
    return checkedInteger<T>((*this)[name], argument(name));
  }
  /// "argument 'name'" for messages.
  static std::string argument(std::string_view name);
  const List& extra() const { return bound_.extra; }
  const Map& keywords() const { return bound_.keywords; }

 private:
  const common::rpc::Signature& signature_;
  common::rpc::BoundArguments& bound_;
};

/// One parameter: its name, and its default when it has one. A name
/// beginning with "*" is the variable-argument one, "**" the keyword one.
struct Param {
  Param(const char* name) : name(name) {}  // NOLINT: the short form of the tables
  Param(const char* name, Value defaultValue) : name(name), defaultValue(std::move(defaultValue)) {}
  /// A parameter whose texts are data (written, encrypted, sent as they
  /// are), where NUL is an ordinary character.
  static Param data(const char* name, std::optional<Value> defaultValue = std::nullopt) {
    Param p(name);
    p.defaultValue = std::move(defaultValue);
    p.isData = true;
    return p;
  }
  std::string name;
  std::optional<Value> defaultValue;
  bool isData = false;
};

common::rpc::Signature signature(std::string name, const std::vector<Param>& params);

struct Function {
  common::rpc::Signature signature;
  std::function<Value(const Call&)> run;
};

inline Function function(std::string name, const std::vector<Param>& params, std::function<Value(const Call&)> run) {
  return Function{signature(std::move(name), params), std::move(run)};
}

struct Method {
  common::rpc::Signature signature;
  std::function<Value(Instance& self, const Call&)> run;
};

/// A method of a class whose instances hold a `T`.
template <class T>
Method method(std::string name, const std::vector<Param>& params, std::function<Value(T& self, const Call&)> run) {
  return Method{signature(std::move(name), params), [run = std::move(run)](Instance& self, const Call& call) {
                  auto use = self.enter();
                  T* object = self.as<T>();
                  if (!object) throw TypeError("Not a " + self.className() + " object");
                  return run(*object, call);
                }};
}

/// A class of a module. A script builds one through `constructor` (absent:
/// scripts receive instances only); methods run on the held C++ object.
/// Classes without constructor and methods but with `pythonSource` are
/// defined by that Python text alone (base classes that scripts derive
/// from, whose methods are overridden and called back through Foreign).
struct Class {
  explicit Class(std::string name, std::string base = {}, std::string pythonSource = {})
      : name(std::move(name)), base(std::move(base)), pythonSource(std::move(pythonSource)) {}
  std::string name;
  /// A class of the same module this one derives from, or empty.
  std::string base;
  std::optional<Function> constructor;
  std::vector<Method> methods;
  /// Read-only attributes: methods without parameters shown as properties.
  std::vector<Method> properties;
  /// Python class body text, for classes defined in Python.
  std::string pythonSource;
  /// How script threads enter its objects.
  Entering entering = Entering::objectLock;
};

/// A name of a class that scripts do not get, and why.
struct LeftOut {
  std::string name;
  std::string why;
  /// An attribute rather than a method.
  bool attribute = false;
};

/// Python text for a class body (Class::pythonSource): each name a method
/// (or a property) that raises NotImplementedError "<class>.<name> is not
/// offered to scripts: <why>".
std::string leftOutNames(const std::string& className, const std::vector<LeftOut>& names);

struct Module {
  /// Dotted name below "ZUVO" ("System", "Util.File").
  std::string name;
  std::vector<Function> functions;
  std::vector<Class> classes;
  /// Constants by name.
  Map constants;
  /// Names taken from other modules: name to "Module.name" (dotted below "ZUVO").
  std::vector<std::pair<std::string, std::string>> reexports;
  /// Error classes the module defines: name and base class (a built-in
  /// error or one of ZUVO.Exceptions); C++ errors of that kind arrive as them.
  std::vector<std::pair<std::string, std::string>> errors;
  /// Python text run in the module's namespace after the table's names are
  /// set: for the few names that are Python by nature (context managers,
  /// generators over the table's functions).
  std::string pythonSource;
  /// Non-empty: the module cannot be offered here; importing it raises
  /// ImportError with this text.
  std::string unavailable;
};

inline Module unavailableModule(std::string why) {
  Module m;
  m.unavailable = std::move(why);
  return m;
}

// Small conversions for the tables.
/// Runs `f` (a call without result) and gives None.
template <class F>
Value none(F&& f) {
  f();
  return Value();
}
inline Value texts(const std::vector<std::string>& items) {
  List out;
  for (const auto& item : items) out.emplace_back(item);
  return Value(std::move(out));
}
template <class T>
Value orNone(const std::optional<T>& value) {
  return value ? Value(*value) : Value();
}
/// File names as the file system's bytes, for a module's Python part to
/// give them as os.fsdecode does (a name that is not UTF-8 with surrogate
/// escapes, as os.listdir gives it).
inline Value fileNames(const std::vector<std::string>& names) {
  List out;
  for (const auto& name : names) out.emplace_back(Bytes{name});
  return Value(std::move(out));
}
/// A list of texts (one text is a list of one), each checked as checkedText.
std::vector<std::string> textList(const Value& value, std::string_view what = "value");
/// A map of texts, or absent for None.
std::optional<std::map<std::string, std::string>> textMap(const Value& value);

/// A script's own object passed as `what` ("a function", "an observer",
/// ...); TypeError "Not <what>: <value>" for anything else.
std::shared_ptr<Foreign> foreignObject(const Value& value, const char* what);

/// A progress subject a script passed, for the length of one use: the
/// subject shared with the script's handle, or the loan of a lent one held
/// (see heldObject). Gives the plain pointer the library's calls take:
/// keep the use (or the full expression that made it) for as long as the
/// pointer is used.
class SubjectUse {
 public:
  SubjectUse() = default;
  explicit SubjectUse(std::shared_ptr<ProgressSubject> subject) : subject_(std::move(subject)) {}
  operator ProgressSubject*() const { return subject_.get(); }  // NOLINT: passed to the library's calls
  const std::shared_ptr<ProgressSubject>& shared() const { return subject_; }

 private:
  std::shared_ptr<ProgressSubject> subject_;
};
/// A ProgressSubject of ZUVO.Util.Message passed by a script, empty for
/// None; TypeError for anything else, ReferenceError for a lent subject
/// whose call is over. A subject lent by `callersLoan` is the caller's own.
SubjectUse progressSubjectOf(const Value& value, const Loan* callersLoan = nullptr);
/// A subject for an object that keeps it (an archive, a dialog): shared
/// with the script's handle; nullptr for None. A subject lent for a call
/// cannot be kept beyond it: ValueError naming `what`.
std::shared_ptr<ProgressSubject> keptProgressSubjectOf(const Value& value, std::string_view what);
/// A script's observer of progress (any object with some of the observer
/// methods) as a ProgressObserver; nullptr for None.
std::shared_ptr<ProgressObserver> progressObserverOf(const Value& value);

/// The dotted names of every module offered (without "ZUVO."), in order.
const std::vector<std::string>& moduleNames();
/// Builds the table of one module (nullptr for an unknown name). Each table
/// is built on its first request.
const Module* findModule(std::string_view name);

}  // namespace zuvo::legacy::scripts
