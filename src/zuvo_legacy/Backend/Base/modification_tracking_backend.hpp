// A wrapping layer that tells registered listeners after each successful
// insert, update or delete made through it.
//
// Only calls that reach this layer are observed (cascades inside the
// wrapped backend are not). Listeners are called synchronously on the
// calling thread after the call returned, each event over the listeners
// registered when it fires (a listener may register or remove listeners).
// A listener registered by reference is not owned and must outlive the
// tracking backend's last event that may reach them; one registered by
// shared pointer is kept while registered and while an event that took it
// is under way, and released once removed.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "zuvo_legacy/Backend/Base/extended_backend.hpp"

namespace zuvo::legacy::backend {

/// Listener interface; every callback does nothing unless overridden.
class BackendModificationListener {
 public:
  virtual ~BackendModificationListener() = default;
  virtual void objectInserted(Backend& backend, const Value& obj);
  virtual void objectUpdated(Backend& backend, const Value& obj);
  virtual void objectsDeleted(Backend& backend, const Value& objs);
  virtual void backendModified(Backend& backend);
};

/// A value that carries a listener (for the by-name methods).
Value listenerValue(BackendModificationListener& listener);

class ModificationTrackingBackend : public ExtendedBackend {
 public:
  explicit ModificationTrackingBackend(Backend& backend, bool overwrite = true, const Map& kwargs = {});

  static const ClassMethodTable& classMethodTable();
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
  std::string className() const override { return "ModificationTrackingBackend"; }

  /// Appends the listener unless it is registered already.
  void addBackendChangeListener(BackendModificationListener& listener);
  /// The same, keeping the listener alive while it is registered.
  void addBackendChangeListener(std::shared_ptr<BackendModificationListener> listener);
  /// Removes the listener when it is registered (a shared one is released).
  void removeBackendChangeListener(BackendModificationListener& listener);

  /// Runs the wrapped method; after a successful insertObject, updateObject
  /// or deleteObjects action tells the listeners with the first named argument.
  Value _executeMethod(const std::string& methodName, Map namedArguments) override;

 private:
  template <class Callback>
  void fire(const char* event, Callback&& callback);

  std::mutex listenersMutex_;
  std::vector<std::shared_ptr<BackendModificationListener>> listeners_;
};

}  // namespace zuvo::legacy::backend
