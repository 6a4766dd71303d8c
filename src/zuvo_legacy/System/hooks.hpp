// System hooks: outside code watches and steers the hooked operations of
// the operating-system layer (reboot, halt, the disk operations, the
// hardware audit) and of the facade (directory sizes, file counts, copy).
//
// Protocol of every hooked operation (runHooked):
//  1. each hook's pre_<key>, in registry order; the arguments the key table
//     lets pre_ replace are taken over before the next hook is called;
//  2. the operation;
//  3. on failure each hook's error_<key> with the arguments as they stand,
//     the partial result and the error; then the error propagates (or the
//     one an error_ hook raises, at once);
//  4. on success each hook's post_<key>; where the table lets post_ replace
//     the result, its replacement goes on to the next hook and is returned.
//     An error raised by a post_ hook propagates without error_ hooks.
//
// Hooks are shared pointers held in one process-wide registry; each call
// runs over a snapshot of it, so hooks may be added or removed meanwhile.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo_legacy/System/hook_keys.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

class Harddisk;         // the disk type of the disk functions
class ProgressSubject;  // Util/message.hpp

enum class HookId {
#define ZUVO_HOOK_ID(name, ...) name,
  ZUVO_SYSTEM_SPECIFIC_HOOK_KEYS(ZUVO_HOOK_ID) ZUVO_FACADE_HOOK_KEYS(ZUVO_HOOK_ID)
#undef ZUVO_HOOK_ID
};

/// One row of the key table.
struct HookKey {
  HookId id;
  std::string_view name;
  std::vector<std::string> arguments;
  std::vector<std::string> replacedByPre;
  bool postReturns;
  bool errorGetsPartial;
  /// The argument before which the error stands in error_'s argument list
  /// (empty: the error comes last).
  std::string errorBefore;
  /// Only SystemHook objects see this key.
  bool facadeOnly;
};

/// Every key, system-specific keys first, in class order.
const std::vector<HookKey>& hookKeys();
const HookKey& hookKey(HookId id);

/// The arguments of one hooked call by name, in the key's order.
class HookArgs {
 public:
  explicit HookArgs(HookId id);
  const HookKey& key() const { return *key_; }
  /// Value argument by name; KeyError for a name the key does not have.
  const Value& operator[](std::string_view name) const;
  Value& operator[](std::string_view name);
  /// The value arguments in table order.
  const Map& values() const { return values_; }

  Harddisk* harddisk = nullptr;
  ProgressSubject* progressSubject = nullptr;
  /// Owners of objects a pre_ hook put in (its own progress subject), kept
  /// for as long as the call uses them.
  std::vector<std::shared_ptr<const void>> keepAlive;

 private:
  const HookKey* key_;
  Map values_;
};

/// Base of the hooks of the platform layer's operations. Every method does
/// nothing: a pre_ leaves the arguments, a post_ the result unchanged.
class SystemSpecificHook {
 public:
  SystemSpecificHook() = default;
  virtual ~SystemSpecificHook() = default;

#define ZUVO_HOOK_METHODS(name, ...)                                          \
  virtual void pre_##name(HookArgs&) {}                                       \
  virtual void post_##name(const HookArgs&, Value&) {}                        \
  virtual void error_##name(const HookArgs&, const Value&, const std::exception&) {}
  ZUVO_SYSTEM_SPECIFIC_HOOK_KEYS(ZUVO_HOOK_METHODS)

  /// Dispatch by key (keys this class does not know do nothing).
  virtual void callPre(HookId id, HookArgs& args);
  virtual void callPost(HookId id, const HookArgs& args, Value& result);
  virtual void callError(HookId id, const HookArgs& args, const Value& partial, const std::exception& error);
};

/// The facade's hook class: adds the facade's own keys. Cannot be formed
/// when no layer exists for the running system (throws RuntimeError).
class SystemHook : public SystemSpecificHook {
 public:
  SystemHook();
  ZUVO_FACADE_HOOK_KEYS(ZUVO_HOOK_METHODS)
#undef ZUVO_HOOK_METHODS

  void callPre(HookId id, HookArgs& args) override;
  void callPost(HookId id, const HookArgs& args, Value& result) override;
  void callError(HookId id, const HookArgs& args, const Value& partial, const std::exception& error) override;
};

using HookPtr = std::shared_ptr<SystemSpecificHook>;

/// A snapshot of the registry, in registration order.
std::vector<HookPtr> hooks();
/// Appends `hook` unless it is registered already.
void addSystemHook(HookPtr hook);
/// Removes `hook` when it is registered; nothing otherwise.
void removeSystemHook(const HookPtr& hook);
/// Replaces the whole registry with `hooks` in one step (a script's list
/// of hooks edited in place); a hook given twice is kept once.
void setSystemHooks(std::vector<HookPtr> hooks);

/// The protocol around `body`, which gets the arguments as the pre_ hooks
/// left them and a partial result it keeps up to date for error_ hooks.
/// Returns the (post_-replaced) result; rethrows as described above.
template <class Body>
Value runHooked(HookArgs args, Body&& body);

namespace detail {
void runPre(const std::vector<HookPtr>& snapshot, HookArgs& args);
void runError(const std::vector<HookPtr>& snapshot, const HookArgs& args, const Value& partial,
              const std::exception& error);
void runPost(const std::vector<HookPtr>& snapshot, const HookArgs& args, Value& result);
}  // namespace detail

template <class Body>
Value runHooked(HookArgs args, Body&& body) {
  const std::vector<HookPtr> snapshot = hooks();
  detail::runPre(snapshot, args);
  Value partial;
  Value result;
  try {
    result = body(args, partial);
  } catch (const std::exception& error) {
    detail::runError(snapshot, args, partial, error);
    throw;
  }
  detail::runPost(snapshot, args, result);
  return result;
}

}  // namespace zuvo::legacy
