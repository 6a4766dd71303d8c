/*
 * Provides the base on which backends are built: method tables, argument binding, behaviour
 * options and the context link. A call by name looks in the instance's method table first and then
 * in the class table, binds the arguments to the signature found and runs its handler. Options are
 * read in layers, from the calling thread's overrides through a possibly shared store to the
 * defaults, with one mutex guarding the stores. Backends and stores travel inside keyword maps as
 * wrapped object values, which the constructor unpacks.
 */
#include "zuvo_legacy/Backend/Base/backend.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

/// Carries a backend (not owned) inside keyword options.
class BackendReference final : public ValueObject {
 public:
  // Only the address is kept, so the backend must outlive every value that carries this reference.
  explicit BackendReference(Backend& backend) : backend_(&backend) {}
  Backend* backend() const { return backend_; }
  std::string className() const override { return "Backend"; }
  std::string displayText() const override { return backend_->textForm(); }
  // On the wire only the descriptive text remains; the receiver cannot get the backend back from
  // it.
  Value toWireValue() const override { return Value(backend_->textForm()); }
  bool equals(const ValueObject& other) const override {
    auto* o = dynamic_cast<const BackendReference*>(&other);
    return o && o->backend_ == backend_;
  }

 private:
  Backend* backend_;
};

/// Carries an option store or its provider inside keyword options.
class OptionStoreReference final : public ValueObject {
 public:
  explicit OptionStoreReference(OptionStoreProvider provider) : provider_(std::move(provider)) {}
  const OptionStoreProvider& provider() const { return provider_; }
  std::string className() const override { return "OptionStore"; }
  std::string displayText() const override { return "<option store>"; }
  Value toWireValue() const override { return Value(displayText()); }
  // Identity, not content: two references to the same store still compare unequal.
  bool equals(const ValueObject& other) const override { return this == &other; }

 private:
  OptionStoreProvider provider_;
};

OptionStoreProvider storeProviderFrom(const Value& value) {
  if (value.isObject())
    if (auto* ref = dynamic_cast<const OptionStoreReference*>(value.asObject().get())) return ref->provider();
  // A plain map (or nothing) gives a store of its own; an empty one a new map.
  auto store = std::make_shared<Map>(value.isMap() ? value.asMap() : Map{});
  // The lambda owns the map through its shared pointer, so each call gives the same store and
  // copies of the provider share it.
  return [store] { return store; };
}

std::optional<std::string> optionalText(const Value* v) {
  // Missing and None both mean not set, whereas an empty text stays a set value.
  if (!v || v->isNone()) return std::nullopt;
  return common::forceUnicode(*v);
}

}  // namespace

// ---- MethodSpec and marks ----

MethodSpec& MethodSpec::arg(std::string name) {
  signature_.args.push_back(std::move(name));
  return *this;
}

MethodSpec& MethodSpec::typedArg(std::string name, std::string annotation) {
  // The annotation is stored first because the next line moves the name away.
  signature_.annotations.set(name, std::move(annotation));
  return arg(std::move(name));
}

MethodSpec& MethodSpec::arg(std::string name, Value defaultValue) {
  arg(std::move(name));
  // The default is stored without its parameter's name, so only its position in the list ties it
  // to one. Declare parameters in call order.
  signature_.defaults.push_back(std::move(defaultValue));
  return *this;
}

MethodSpec& MethodSpec::varargs(std::string name) {
  signature_.varargs = std::move(name);
  return *this;
}

MethodSpec& MethodSpec::keywords(std::string name) {
  signature_.keywords = std::move(name);
  return *this;
}

MethodSpec& MethodSpec::doc(std::string_view text) {
  signature_.doc = cleanDoc(text);
  return *this;
}

MethodSpec& MethodSpec::noExport() {
  no_export(signature_);
  return *this;
}

ClassMethodTable::Entry MethodSpec::handler(ClassHandler handler) {
  // Ends the chain: the signature is moved into the entry, so the spec must not be used
  // afterwards.
  return ClassMethodTable::Entry{std::move(signature_), std::move(handler)};
}

rpc::Signature& no_export(rpc::Signature& method) {
  method.exported = false;
  return method;
}

rpc::Signature& deprecated(rpc::Signature& method, std::optional<std::string> alternative_method) {
  method.deprecated = true;
  method.alternative_method = std::move(alternative_method);
  return method;
}

// Normalises an indented text block. The first line is stripped on its own, since it usually
// starts right after the quote, and the others lose their shared indentation. For "Sum.\n
// More.\n      Deep." the indents 4 and 6 give a common 4, so the result is "Sum.\nMore.\n
// Deep.". Blank lines do not count towards the minimum, and a text with nothing but whitespace
// gives nullopt.
std::optional<std::string> cleanDoc(std::string_view doc) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t end = doc.find('\n', start);
    // The last piece is added before the loop ends, even when empty, so there is at least one
    // line.
    lines.push_back(doc.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto indentOf = [](std::string_view line) { return line.find_first_not_of(" \t"); };
  // The common indentation of the lines after the first that hold text.
  std::size_t common = std::string_view::npos;
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (std::size_t indent = indentOf(lines[i]); indent != std::string_view::npos) common = std::min(common, indent);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i == 0) {
      std::size_t first = indentOf(line);
      line = first == std::string_view::npos ? std::string_view() : line.substr(first);
    } else if (common != std::string_view::npos) {
      // A line no longer than the common indentation becomes empty; the size check keeps substr
      // within range.
      line = line.size() > common ? line.substr(common) : std::string_view();
    }
    if (i) out += '\n';
    out += line;
  }
  std::size_t first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  std::size_t last = out.find_last_not_of(" \t\r\n");
  return out.substr(first, last - first + 1);
}

// ---- Options ----

namespace {
/// Guards every option store: reads share it, writes take it alone, so that a
/// store changed by one caller can be read by others meanwhile.
std::shared_mutex& optionStoresMutex() {
  static std::shared_mutex mutex;
  return mutex;
}

/// The calling thread's option overrides.
Map& threadOverrides() {
  // Keyed by option name alone, so an override affects every BackendOptions on this thread that
  // has a default of that name.
  thread_local Map overrides;
  return overrides;
}
}  // namespace

// Remembers the value it hides, so overrides can nest. With 5 set outside and 10 inside, the inner
// destructor brings back 5 and the outer one erases the entry. This needs destruction in reverse
// order, on the thread that created them.
BackendOptions::ThreadOverride::ThreadOverride(std::string name, Value value) : name_(std::move(name)) {
  Map& overrides = threadOverrides();
  if (const Value* old = overrides.find(name_)) previous_ = *old;
  overrides.set(name_, std::move(value));
}

BackendOptions::ThreadOverride::~ThreadOverride() {
  Map& overrides = threadOverrides();
  if (previous_) overrides.set(name_, std::move(*previous_));
  else overrides.erase(name_);
}

BackendOptions::BackendOptions(Map defaults, OptionStoreProvider store)
    : defaults_(std::move(defaults)), provider_(std::move(store)) {
  if (!provider_) {
    // Without a provider the options get a private map, created once and captured, so that later
    // writes are seen by later reads.
    auto own = std::make_shared<Map>();
    provider_ = [own] { return own; };
  }
}

OptionStore BackendOptions::store() const {
  OptionStore s = provider_();
  if (!s) throw RuntimeError("Option store provider gave no store");
  return s;
}

// Looks in the override, then the store, then the default, and throws KeyError when none has the
// name. Overrides count only for names with a default, but a store entry is returned even without
// one.
Value BackendOptions::get(std::string_view name) const {
  if (defaults_.contains(name))
    if (const Value* v = threadOverrides().find(name)) return *v;
  // The provider runs before the lock is taken, so a provider that itself reads or writes options
  // does not lock the same mutex twice.
  OptionStore s = store();
  std::shared_lock lock(optionStoresMutex());
  if (const Value* v = s->find(name)) return *v;
  if (const Value* d = defaults_.find(name)) return *d;
  throw KeyError(quoteText(name));
}

// Writes to the store whether or not the name has a default. A thread override of the same option
// keeps hiding the new value from its thread until it ends.
void BackendOptions::set(std::string_view name, Value value) {
  OptionStore s = store();
  std::unique_lock lock(optionStoresMutex());
  s->set(name, std::move(value));
}

// Merges in rising precedence to agree with get: with default 1, store 2 and override 3 the result
// holds 3. The map is a copy, so later changes to the store do not show in it.
Map BackendOptions::items() const {
  Map out = defaults_;
  {
    OptionStore s = store();
    std::shared_lock lock(optionStoresMutex());
    for (const auto& [key, value] : *s) out.set(key, value);
  }
  for (const auto& [key, value] : threadOverrides())
    if (defaults_.contains(key)) out.set(key, value);
  return out;
}

Value backendValue(Backend& backend) { return Value(ObjectPtr(std::make_shared<BackendReference>(backend))); }

Value optionStoreValue(OptionStore store) {
  // A null store is replaced here, as a provider returning null would make every later access
  // throw.
  if (!store) store = std::make_shared<Map>();
  return optionStoreValue(OptionStoreProvider([store] { return store; }));
}

Value optionStoreValue(OptionStoreProvider provider) {
  return Value(ObjectPtr(std::make_shared<OptionStoreReference>(std::move(provider))));
}

// Returns null for a value that carries no backend and leaves the reaction to the caller; the
// constructor turns it into a TypeError.
Backend* backendFrom(const Value& value) {
  if (!value.isObject()) return nullptr;
  auto* ref = dynamic_cast<const BackendReference*>(value.asObject().get());
  return ref ? ref->backend() : nullptr;
}

// Makes option names independent of case and, on request, of underscores: "Auth_Module" becomes
// "auth_module" or "authmodule". When two keys end up the same, the one that comes later in the
// map wins.
Map normalizedOptions(const Map& kwargs, bool dropUnderscores) {
  Map out;
  for (const auto& [key, value] : kwargs) {
    std::string name = common::forceUnicodeLower(Value(key));
    if (dropUnderscores) std::erase(name, '_');
    out.set(name, value);
  }
  return out;
}

// ---- Backend ----

Backend::Backend(const Map& kwargs, Map optionDefaults)
    : context_(this), options_(std::move(optionDefaults), OptionStoreProvider()) {
  // Underscores are kept here, which is why the store is looked up under two spellings below.
  Map opts = normalizedOptions(kwargs);
  name_ = optionalText(opts.find("name"));
  username_ = optionalText(opts.find("username"));
  password_ = optionalText(opts.find("password"));
  // Held in memory only; registered so that no log line can show it.
  if (password_) common::logging::add_secret(*password_);
  const Value* store = opts.find("option_store");
  if (!store) store = opts.find("optionstore");
  // None or an empty map keeps the private store from the initializer. Otherwise the options are
  // rebuilt with the same defaults over the given store.
  if (store && !(store->isMap() && store->asMap().empty()) && !store->isNone())
    options_ = BackendOptions(options_.defaults(), storeProviderFrom(*store));
  if (const Value* context = opts.find("context"); context && !context->isNone()) {
    // A context of the wrong kind is an error, while None leaves the backend as its own context.
    Backend* target = backendFrom(*context);
    if (!target) throw TypeError(fmt::format("Backend context must be a backend, not {}", context->kindName()));
    _setContext(target);
  }
}

Backend::~Backend() = default;

// The handlers receive the backend as an argument instead of capturing one, so a single table can
// serve many instances.
ClassMethodEntries Backend::backendMethodEntries() {
  ClassMethodEntries entries;
  entries.push_back(MethodSpec("backend_setOptions")
                        .arg("options")
                        .doc("Changes behaviour options of the backend; names without a default and values of "
                             "another kind are skipped.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          b.backend_setOptions(a.positional[0]);
                          return Value();
                        }));
  entries.push_back(MethodSpec("backend_getOptions")
                        .doc("Returns the current behaviour options of the backend.")
                        .handler([](Backend& b, rpc::BoundArguments&) { return Value(b.backend_getOptions()); }));
  entries.push_back(MethodSpec("backend_getInterface")
                        .doc("Returns the description of every public method of the backend.")
                        .handler([](Backend& b, rpc::BoundArguments&) { return Value(b.backend_getInterface()); }));
  entries.push_back(MethodSpec("backend_exit")
                        .doc("Releases the resources of the backend.")
                        .handler([](Backend& b, rpc::BoundArguments&) {
                          b.backend_exit();
                          return Value();
                        }));
  return entries;
}

const ClassMethodTable& Backend::classMethodTable() {
  // Built on the first call and shared from then on; the language makes this initialisation
  // thread-safe.
  static const ClassMethodTable table(backendMethodEntries());
  return table;
}

bool Backend::hasMethod(std::string_view name) const {
  return instanceMethods()->find(name) || classMethods().find(name);
}

std::optional<rpc::Signature> Backend::methodSignature(std::string_view name) const {
  if (auto* e = instanceMethods()->find(name)) return e->signature;
  if (auto* e = classMethods().find(name)) return e->signature;
  return std::nullopt;
}

std::vector<rpc::Signature> Backend::methodSignatures() const {
  // Holding the table in a local keeps it alive and the same for both loops. A class method that
  // an instance method shadows is left out, so each such name is listed once, as call would
  // resolve it.
  auto instance = instanceMethods();
  std::vector<rpc::Signature> out;
  for (const auto& e : classMethods().entries())
    if (!instance->find(e.signature.name)) out.push_back(e.signature);
  for (const auto& e : instance->entries()) out.push_back(e.signature);
  return out;
}

Value Backend::call(std::string_view name, List args, Map kwargs) {
  auto instance = instanceMethods();  // held for the whole call
  // Instance methods win over class methods of the same name. Their handlers get only the bound
  // arguments, while class handlers also get this backend.
  if (auto* e = instance->find(name)) {
    auto bound = rpc::bindArguments(e->signature, std::move(args), std::move(kwargs));
    return e->handler(bound);
  }
  if (auto* e = classMethods().find(name)) {
    auto bound = rpc::bindArguments(e->signature, std::move(args), std::move(kwargs));
    return e->handler(*this, bound);
  }
  throw BackendError(fmt::format("Method '{}' not found in {}", name, textForm()));
}

// Calls a method with named arguments, including values for its variable positional parameter.
// With parameters a and b=2, varargs "rest" and the input a=1, rest=[3, 4], the positional list
// becomes 1, 2, 3, 4. Without a value for the varargs name the map goes to call unchanged.
Value Backend::callNamed(std::string_view name, Map named) {
  std::optional<rpc::Signature> signature = methodSignature(name);
  // If an ordinary parameter has the same name as the varargs, the name means that parameter and
  // no expansion takes place.
  const Value* extra = signature && signature->varargs && !signature->indexOf(*signature->varargs)
                           ? named.find(*signature->varargs)
                           : nullptr;
  if (!extra) return call(name, {}, std::move(named));
  // Variable positional values can only follow every named parameter given
  // by position; a parameter left out takes its default.
  List args;
  for (std::size_t i = 0; i < signature->args.size(); ++i) {
    const std::string& parameter = signature->args[i];
    if (const Value* given = named.find(parameter)) {
      args.push_back(*given);
    } else if (const Value* fallback = signature->defaultFor(i)) {
      args.push_back(*fallback);
    } else {
      // Values were only copied so far, so the map is still complete when handed on.
      return call(name, {}, std::move(named));  // the binder names what is missing
    }
  }
  if (extra->isList()) {
    // A list is spread out, None adds nothing and another value counts as a single argument.
    for (const Value& value : extra->asList()) args.push_back(value);
  } else if (!extra->isNone()) {
    args.push_back(*extra);
  }
  Map keywords;
  // Names already placed by position must not be passed again; the rest go on as keywords for the
  // binder to judge.
  for (auto& [key, value] : named)
    if (key.str() != *signature->varargs && !signature->indexOf(key.str())) keywords.set(key, std::move(value));
  return call(name, std::move(args), std::move(keywords));
}

// Applies the entries one by one, so valid ones take effect even when others are skipped.
void Backend::backend_setOptions(const Value& options) {
  Map given = common::forceDict(options);
  for (const auto& [key, value] : given) {
    if (!options_.contains(key)) continue;
    Value current = options_.get(key);
    // The kind is compared with the current value, not the default, so an option that is None at
    // the moment accepts only None.
    if (value.kind() != current.kind()) {
      logger().debug(fmt::format("Wrong type {} for option {}, expecting type {}", value.kindName(), key,
                                 current.kindName()));
      continue;
    }
    options_.set(key, value);
  }
}

List Backend::backend_getInterface() const { return describeInterface(*this); }

void Backend::_init_backend(Backend&) {}

void Backend::_setContext(Backend* context) {
  // Null resets the context to the backend itself, so context_ is never null.
  context_ = context ? context : this;
  if (context) logger().info(fmt::format("Backend context was set to {}", context_->textForm()));
}

std::string Backend::textForm() const {
  if (name_) return fmt::format("<{}(name='{}')>", className(), *name_);
  return fmt::format("<{}()>", className());
}

List describeInterface(const Backend& backend) {
  std::vector<rpc::Signature> signatures = backend.methodSignatures();
  std::vector<const rpc::Signature*> pointers;
  const auto& log = logger();
  for (const auto& s : signatures) {
    // The pointers refer into the signatures vector, which must therefore not change until the
    // description is built.
    pointers.push_back(&s);
    // Checking the level first avoids assembling parameter lists for a message that would not be
    // logged.
    if (log.isEnabledFor(common::logging::TRACE) && s.exported && !s.name.starts_with('_'))
    {
      List params;
      for (auto& p : s.params()) params.emplace_back(std::move(p));
      log.trace(fmt::format("{} interface method: name {}, params {}", backend.className(), s.name,
                            Value(std::move(params)).str()));
    }
  }
  return rpc::interfaceDescription(pointers);
}

// Meant for clean-up after another failure: an exception from backend_exit is logged and goes no
// further, so the caller can still report the original error.
void exitAfterFailure(Backend& backend) noexcept {
  try {
    backend.backend_exit();
  } catch (const std::exception& e) {
    logger().error(fmt::format("Failed to exit backend {}: {}", backend.textForm(), e.what()));
  } catch (...) {
    logger().error("Failed to exit backend " + backend.textForm());
  }
}

}  // namespace zuvo::legacy::backend
