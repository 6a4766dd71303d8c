/*
 * Wraps another backend and reports inserts, updates and deletes made through the wrapper to
 * registered listeners. A call by name arrives in _executeMethod, which lets the wrapped backend
 * do the work first, then reads the action from the method name and fires the matching event,
 * followed by a general one. The listener list is the shared state: its mutex is held only while
 * the list is copied or altered, not while a listener runs. So that listeners can also be
 * registered by name, they travel inside a value object that handlers unpack again.
 */
#include "zuvo_legacy/Backend/Base/modification_tracking_backend.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

class ListenerReference final : public ValueObject {
 public:
  explicit ListenerReference(BackendModificationListener& listener) : listener_(&listener) {}
  BackendModificationListener* listener() const { return listener_; }
  std::string className() const override { return "BackendModificationListener"; }
  std::string displayText() const override { return "<BackendModificationListener>"; }
  // The pointer stays behind: the wire form is plain text, from which listenerFrom cannot recover
  // a listener. Registration by name therefore works only with a value passed within the process.
  Value toWireValue() const override { return Value(displayText()); }
  bool equals(const ValueObject& other) const override {
    auto* o = dynamic_cast<const ListenerReference*>(&other);
    return o && o->listener_ == listener_;
  }

 private:
  BackendModificationListener* listener_;
};

BackendModificationListener& listenerFrom(const Value& value) {
  if (value.isObject())
    if (auto* ref = dynamic_cast<const ListenerReference*>(value.asObject().get())) return *ref->listener();
  throw TypeError(fmt::format("Not a backend modification listener: {}", value.repr()));
}

// The cast is unchecked, so handlers that use it must be run on a ModificationTrackingBackend.
ModificationTrackingBackend& self(Backend& b) { return static_cast<ModificationTrackingBackend&>(b); }

}  // namespace

void BackendModificationListener::objectInserted(Backend&, const Value&) {}
void BackendModificationListener::objectUpdated(Backend&, const Value&) {}
void BackendModificationListener::objectsDeleted(Backend&, const Value&) {}
void BackendModificationListener::backendModified(Backend&) {}

Value listenerValue(BackendModificationListener& listener) {
  return Value(ObjectPtr(std::make_shared<ListenerReference>(listener)));
}

ModificationTrackingBackend::ModificationTrackingBackend(Backend& backend, bool overwrite, const Map& kwargs)
    : ExtendedBackend(DeferMethods{}, backend, overwrite, kwargs) {
  // During the base constructor a virtual call resolves to the base's own version. Here the
  // override of classMethods() is in force, so this class's additional methods can be seen.
  _createInstanceMethods();
}

const ClassMethodTable& ModificationTrackingBackend::classMethodTable() {
  static const ClassMethodTable table([] {
    ClassMethodEntries entries = backendMethodEntries();
    entries.push_back(MethodSpec("addBackendChangeListener")
                          .arg("backendChangeListener")
                          .doc("Registers a listener that is told about every change made through this backend.")
                          .handler([](Backend& b, rpc::BoundArguments& a) {
                            self(b).addBackendChangeListener(listenerFrom(a.positional[0]));
                            return Value();
                          }));
    entries.push_back(MethodSpec("removeBackendChangeListener")
                          .arg("backendChangeListener")
                          .doc("Removes a registered listener.")
                          .handler([](Backend& b, rpc::BoundArguments& a) {
                            self(b).removeBackendChangeListener(listenerFrom(a.positional[0]));
                            return Value();
                          }));
    return entries;
  }());
  return table;
}

// The shared_ptr built here has an address but no owner: get() yields the listener, while dropping
// the pointer deletes nothing. Owned and unowned listeners can so share one list.
void ModificationTrackingBackend::addBackendChangeListener(BackendModificationListener& listener) {
  // Not owned: the caller keeps it alive while it is registered.
  addBackendChangeListener(std::shared_ptr<BackendModificationListener>(std::shared_ptr<void>(), &listener));
}

void ModificationTrackingBackend::addBackendChangeListener(std::shared_ptr<BackendModificationListener> listener) {
  std::lock_guard lock(listenersMutex_);
  // Listeners are told apart by address. The first registration also settles ownership: adding by
  // shared pointer a listener already present by reference leaves the unowned entry as it is.
  for (const auto& registered : listeners_)
    if (registered.get() == listener.get()) return;
  listeners_.push_back(std::move(listener));
}

void ModificationTrackingBackend::removeBackendChangeListener(BackendModificationListener& listener) {
  // Locals are destroyed in reverse order, so this must be declared before the lock. A listener's
  // destructor then runs with the mutex free and may call back into this object.
  std::shared_ptr<BackendModificationListener> removed;  // released after the lock
  std::lock_guard lock(listenersMutex_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->get() != &listener) continue;
    removed = std::move(*it);
    listeners_.erase(it);
    return;
  }
}

// A listener added during objectInserted misses the rest of that event but already gets the
// backendModified that follows, because each event takes its own copy of the list.
template <class Callback>
void ModificationTrackingBackend::fire(const char* event, Callback&& callback) {
  // Shared listeners stay alive until the event has reached them, also one
  // removed meanwhile.
  std::vector<std::shared_ptr<BackendModificationListener>> snapshot;
  {
    std::lock_guard lock(listenersMutex_);
    snapshot = listeners_;
  }
  for (const auto& listener : snapshot) {
    // The try is inside the loop so that one failing listener neither keeps the event from the
    // next ones nor fails a call whose change is already made.
    try {
      callback(*listener);
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to notify listener of {}: {}", event, e.what()));
    }
  }
}

Value ModificationTrackingBackend::_executeMethod(const std::string& methodName, Map namedArguments) {
  logger().debug(fmt::format("ModificationTrackingBackend {}: executing {} on backend {}", textForm(), methodName,
                             wrappedBackend()->textForm()));
  // Must be read before the map is moved into the call below. Without arguments the listeners get
  // an empty value.
  Value first = namedArguments.empty() ? Value() : namedArguments.entries().front().second;
  Value result = wrappedBackend()->callNamed(methodName, std::move(namedArguments));
  std::size_t underscore = methodName.find('_');
  if (underscore == std::string::npos) return result;
  // The action is what follows the first underscore: "host_insertObject" gives "insertObject" and
  // fires, "host_getObjects" gives "getObjects" and returns without an event.
  std::string_view action = std::string_view(methodName).substr(underscore + 1);
  if (action == "insertObject")
    fire("objectInserted", [&](BackendModificationListener& l) { l.objectInserted(*this, first); });
  else if (action == "updateObject")
    fire("objectUpdated", [&](BackendModificationListener& l) { l.objectUpdated(*this, first); });
  else if (action == "deleteObjects")
    fire("objectsDeleted", [&](BackendModificationListener& l) { l.objectsDeleted(*this, first); });
  else
    return result;
  fire("backendModified", [&](BackendModificationListener& l) { l.backendModified(*this); });
  return result;
}

}  // namespace zuvo::legacy::backend
