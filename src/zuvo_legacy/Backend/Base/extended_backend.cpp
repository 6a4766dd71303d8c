/*
 * Wraps another backend and offers its exported methods as its own. At construction the wrapped
 * backend's signatures become a table of entries; a call to one turns its bound arguments into a
 * map by name and goes through _executeMethod to the wrapped backend. Because the map carries
 * names, positions need not be known further down. Options and exit are passed on to the wrapped
 * backend too, and layers can be stacked, which is how the dispatcher is found by walking inwards.
 */
#include "zuvo_legacy/Backend/Base/extended_backend.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Looks at the normalised option names, and a context of None counts as not given.
bool contextGiven(const Map& kwargs) {
  for (const auto& [key, value] : normalizedOptions(kwargs))
    if (key == "context" && !value.isNone()) return true;
  return false;
}

}  // namespace

// Parameter names are listed in the order plain, varargs, keywords: args [a, b] with varargs
// "rest" and keywords "kw" give [a, b, rest, kw].
std::pair<rpc::Signature, std::vector<std::string>> get_function_signature_and_args(const rpc::Signature& method) {
  std::vector<std::string> forward = method.args;
  if (method.varargs) forward.push_back(*method.varargs);
  if (method.keywords) forward.push_back(*method.keywords);
  return {method, std::move(forward)};
}

// Moves the values out of `bound`, which must not be used for them afterwards and must hold a
// positional value for each plain parameter. Args [type, id] bound to x and y, plus the keyword
// size=z, give {type: x, id: y, size: z}; an empty varargs list is left out.
Map namedArguments(const rpc::Signature& method, rpc::BoundArguments& bound) {
  Map named;
  named.reserve(method.args.size() + bound.keywords.size());
  for (std::size_t i = 0; i < method.args.size(); ++i) named.append(method.args[i], std::move(bound.positional[i]));
  if (method.varargs && !bound.extra.empty()) named.set(*method.varargs, Value(std::move(bound.extra)));
  for (auto& [key, value] : bound.keywords) named.set(key, std::move(value));
  return named;
}

ExtendedBackend::ExtendedBackend(Backend& backend, bool overwrite, const Map& kwargs)
    : ExtendedBackend(DeferMethods{}, backend, overwrite, kwargs) {
  // Runs after the delegated constructor has set backend_, which it reads. Code using a
  // DeferMethods constructor has to make this call itself.
  _createInstanceMethods();
}

ExtendedBackend::ExtendedBackend(DeferMethods, Backend& backend, bool overwrite, const Map& kwargs,
                                 Map optionDefaults)
    : Backend(kwargs, std::move(optionDefaults)), backend_(&backend), overwrite_(common::forceBool(overwrite)) {
  if (!contextGiven(kwargs)) {
    logger().info(fmt::format("Setting context to backend {}", backend.textForm()));
    _setContext(&backend);
  }
}

ExtendedBackend::ExtendedBackend(DeferMethods, const Map& kwargs, Map optionDefaults)
    : Backend(kwargs, std::move(optionDefaults)), backend_(nullptr), overwrite_(true) {}

void ExtendedBackend::_createInstanceMethods() {
  const auto& log = logger();
  log.debug(fmt::format("{} is creating instance methods", className()));
  std::vector<rpc::Signature> methods = backend_->methodSignatures();
  std::sort(methods.begin(), methods.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<InstanceMethodTable::Entry> entries;
  for (rpc::Signature& method : methods) {
    if (!method.exported || method.name.starts_with('_')) continue;
    // For a method this class defines itself, overwrite_ set means the wrapped one gets no entry
    // and the class's own stays in use; otherwise the entry is added all the same.
    if (classMethods().find(method.name)) {
      if (overwrite_) {
        log.debug(fmt::format("{}: overwriting method {} of backend instance {}", className(), method.name,
                              backend_->textForm()));
        continue;
      }
      log.debug(fmt::format("{}: not overwriting method {} of backend instance {}", className(), method.name,
                            backend_->textForm()));
    }
    auto [signature, forward] = get_function_signature_and_args(method);
    // Name and description are copied because the signature is moved into the entry below, while
    // the lambda needs both on each later call. The lambda also keeps `this`, so the table must
    // not be used after this object is gone.
    std::string name = signature.name;
    rpc::Signature description = signature;
    entries.push_back({std::move(signature), [this, name, description](rpc::BoundArguments& bound) {
                         return _executeMethod(name, namedArguments(description, bound));
                       }});
  }
  setInstanceMethods(std::make_shared<InstanceMethodTable>(std::move(entries)));
}

Value ExtendedBackend::_executeMethod(const std::string& methodName, Map namedArguments) {
  const auto& log = logger();
  // The level is tested first to spare building the text forms on each forwarded call when
  // debugging is off.
  if (log.isEnabledFor(common::logging::DEBUG))
    log.debug(fmt::format("ExtendedBackend {}: executing {} on backend {}", textForm(), methodName,
                          backend_->textForm()));
  return backend_->callNamed(methodName, std::move(namedArguments));
}

Backend* ExtendedBackend::_get_backend_dispatcher() {
  // Starts with this layer itself and ends with null when the innermost backend is reached without
  // finding a dispatcher.
  for (Backend* layer = this; layer; layer = layer->wrappedBackend())
    if (layer->isBackendDispatcher()) return layer;
  return nullptr;
}

void ExtendedBackend::backend_setOptions(const Value& options) {
  Backend::backend_setOptions(options);
  backend_->backend_setOptions(options);
}

Map ExtendedBackend::backend_getOptions() const {
  Map options = Backend::backend_getOptions();
  // The wrapped backend's values win: own {a: 1} and wrapped {a: 2, b: 3} give {a: 2, b: 3}.
  for (auto& [key, value] : backend_->backend_getOptions()) options.set(key, std::move(value));
  return options;
}

void ExtendedBackend::backend_exit() {
  logger().debug(fmt::format("Calling backend_exit() on backend {}", backend_->textForm()));
  backend_->backend_exit();
}

}  // namespace zuvo::legacy::backend
