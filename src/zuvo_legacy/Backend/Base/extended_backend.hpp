// The wrapper from which every layer of a backend stack is made.
//
// An ExtendedBackend holds one wrapped backend and offers each public method
// of it (class-level and instance entries, so stacked layers forward
// everything beneath) as a forwarder in its own instance table: an entry with
// the wrapped method's Signature (parameters, defaults, marks, doc) whose
// handler passes every parameter by name, keyword entries flattened, to
// `_executeMethod`. With `overwrite` on (the default) a method of the layer's
// own class of the same name stays and gets no forwarder; with it off the
// forwarder replaces it.
//
// The wrapped backend is not owned; it must outlive the layer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zuvo_legacy/Backend/Base/backend.hpp"

namespace zuvo::legacy::backend {

/// The parameter description of a method (without the instance) and the
/// names a forwarder passes on: every positional parameter, then the
/// variable-argument one, then the keyword-argument one.
std::pair<rpc::Signature, std::vector<std::string>> get_function_signature_and_args(const rpc::Signature& method);

/// The named arguments of a bound call: positional parameters by their names
/// in declaration order, then the keyword entries as further names.
Map namedArguments(const rpc::Signature& method, rpc::BoundArguments& bound);

class ExtendedBackend : public Backend {
 public:
  /// Applies the base options; without a "context" option the context is the
  /// wrapped backend; builds the forwarders.
  ExtendedBackend(Backend& backend, bool overwrite = true, const Map& kwargs = {});
  /// Wraps another layer (never a copy: layers are not copyable).
  ExtendedBackend(ExtendedBackend& backend, bool overwrite = true, const Map& kwargs = {})
      : ExtendedBackend(static_cast<Backend&>(backend), overwrite, kwargs) {}

  std::string className() const override { return "ExtendedBackend"; }
  Backend* wrappedBackend() const override { return backend_; }
  bool overwrite() const { return overwrite_; }

  /// Calls the wrapped backend's method of that name with named arguments.
  virtual Value _executeMethod(const std::string& methodName, Map namedArguments);
  /// The first backend dispatcher met following the wrapped backends from
  /// this layer, or nullptr.
  Backend* _get_backend_dispatcher();

  /// Sets the options of this layer, then passes the same map down.
  void backend_setOptions(const Value& options) override;
  /// This layer's options updated with those of the wrapped backend.
  Map backend_getOptions() const override;
  /// Calls the wrapped backend's backend_exit.
  void backend_exit() override;

 protected:
  struct DeferMethods {};
  /// For subclasses with methods of their own: they call
  /// _createInstanceMethods() at the end of their constructor.
  ExtendedBackend(DeferMethods, Backend& backend, bool overwrite, const Map& kwargs, Map optionDefaults = {});
  /// Builds the forwarders from the wrapped backend's method descriptions.
  void _createInstanceMethods();
  /// For a layer that builds what it wraps itself (the manager): no wrapped
  /// backend until _setWrappedBackend, and the layer is its own context.
  ExtendedBackend(DeferMethods, const Map& kwargs, Map optionDefaults = {});
  void _setWrappedBackend(Backend& backend) { backend_ = &backend; }

 private:
  Backend* backend_;
  bool overwrite_;
};

}  // namespace zuvo::legacy::backend
