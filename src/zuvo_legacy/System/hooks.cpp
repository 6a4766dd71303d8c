/*
 * Expands the key table into rows and dispatch switches, keeps the hook registry, and runs the
 * pre, error and post passes of a hooked call. A HookArgs finds its row by HookId, and the passes
 * read that row to decide which changes made by a hook are kept. One mutex guards the registry,
 * but the passes walk a copied vector, so a hook may itself add or remove hooks without blocking
 * on that mutex.
 */
#include "zuvo_legacy/System/hooks.hpp"

#include <algorithm>
#include <mutex>

#include "zuvo_legacy/System/layer.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/text_parts.hpp"

namespace zuvo::legacy {

namespace {

// Empty pieces are dropped, so a table column of "" gives an empty list: for
// Harddisk_readPartitionTable no argument is replaceable by pre_.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (auto& w : common::text_parts::split(text, ' ')) {
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

// These two are held in HookArgs members instead of the value map, so they get no slot there and
// must not be looked up by name.
bool isObjectArgument(const std::string& name) { return name == "harddisk" || name == "progressSubject"; }

std::mutex g_mutex;
std::vector<HookPtr> g_hooks;

}  // namespace

const std::vector<HookKey>& hookKeys() {
  // Built once on first use and constant afterwards, which keeps the row pointer held by each
  // HookArgs valid.
  static const std::vector<HookKey> keys = [] {
    std::vector<HookKey> k;
#define ZUVO_HOOK_ROW(name, args, pre, post, partial, before, facade) \
  k.push_back({HookId::name, #name, words(args), words(pre), post, partial, before, facade});
#define ZUVO_SYSTEM_ROW(name, args, pre, post, partial, before) ZUVO_HOOK_ROW(name, args, pre, post, partial, before, false)
#define ZUVO_FACADE_ROW(name, args, pre, post, partial, before) ZUVO_HOOK_ROW(name, args, pre, post, partial, before, true)
    // System-specific rows must come before the facade rows, as in the HookId enumeration, because
    // hookKey uses the enumerator as index: reboot is 0, halt is 1.
    ZUVO_SYSTEM_SPECIFIC_HOOK_KEYS(ZUVO_SYSTEM_ROW)
    ZUVO_FACADE_HOOK_KEYS(ZUVO_FACADE_ROW)
#undef ZUVO_FACADE_ROW
#undef ZUVO_SYSTEM_ROW
#undef ZUVO_HOOK_ROW
    return k;
  }();
  return keys;
}

const HookKey& hookKey(HookId id) { return hookKeys().at(static_cast<std::size_t>(id)); }

HookArgs::HookArgs(HookId id) : key_(&hookKey(id)) {
  for (const auto& name : key_->arguments) {
    // Each slot starts as an empty Value, so a name the key has can be read before the caller
    // fills it.
    if (!isObjectArgument(name)) values_.append(name, Value());
  }
}

const Value& HookArgs::operator[](std::string_view name) const { return values_.at(name); }
Value& HookArgs::operator[](std::string_view name) { return values_.at(name); }

// ---- dispatch ----

void SystemSpecificHook::callPre(HookId id, HookArgs& args) {
  switch (id) {
// The variadic part swallows the table's other columns; only the key name is needed to pick the
// method.
#define ZUVO_CASE(name, ...) \
  case HookId::name:         \
    return pre_##name(args);
    ZUVO_SYSTEM_SPECIFIC_HOOK_KEYS(ZUVO_CASE)
#undef ZUVO_CASE
    default:
      // Facade keys end here, since the base class has no methods for them.
      return;
  }
}

void SystemSpecificHook::callPost(HookId id, const HookArgs& args, Value& result) {
  switch (id) {
#define ZUVO_CASE(name, ...) \
  case HookId::name:         \
    return post_##name(args, result);
    ZUVO_SYSTEM_SPECIFIC_HOOK_KEYS(ZUVO_CASE)
#undef ZUVO_CASE
    default:
      return;
  }
}

void SystemSpecificHook::callError(HookId id, const HookArgs& args, const Value& partial, const std::exception& error) {
  switch (id) {
#define ZUVO_CASE(name, ...) \
  case HookId::name:         \
    return error_##name(args, partial, error);
    ZUVO_SYSTEM_SPECIFIC_HOOK_KEYS(ZUVO_CASE)
#undef ZUVO_CASE
    default:
      return;
  }
}

// Called for its exception alone: the returned layer is not used.
SystemHook::SystemHook() { systemLayer(); }

void SystemHook::callPre(HookId id, HookArgs& args) {
  switch (id) {
#define ZUVO_CASE(name, ...) \
  case HookId::name:         \
    return pre_##name(args);
    ZUVO_FACADE_HOOK_KEYS(ZUVO_CASE)
#undef ZUVO_CASE
    default:
      // Keys outside the facade list go to the base switch, whose virtual calls still reach
      // overrides in a derived hook.
      return SystemSpecificHook::callPre(id, args);
  }
}

void SystemHook::callPost(HookId id, const HookArgs& args, Value& result) {
  switch (id) {
#define ZUVO_CASE(name, ...) \
  case HookId::name:         \
    return post_##name(args, result);
    ZUVO_FACADE_HOOK_KEYS(ZUVO_CASE)
#undef ZUVO_CASE
    default:
      return SystemSpecificHook::callPost(id, args, result);
  }
}

void SystemHook::callError(HookId id, const HookArgs& args, const Value& partial, const std::exception& error) {
  switch (id) {
#define ZUVO_CASE(name, ...) \
  case HookId::name:         \
    return error_##name(args, partial, error);
    ZUVO_FACADE_HOOK_KEYS(ZUVO_CASE)
#undef ZUVO_CASE
    default:
      return SystemSpecificHook::callError(id, args, partial, error);
  }
}

// ---- registry ----

std::vector<HookPtr> hooks() {
  std::lock_guard lock(g_mutex);
  return g_hooks;
}

void addSystemHook(HookPtr hook) {
  // Null is refused here and in setSystemHooks, so the passes can call through every registered
  // pointer unchecked.
  if (!hook) return;
  std::lock_guard lock(g_mutex);
  if (std::find(g_hooks.begin(), g_hooks.end(), hook) == g_hooks.end()) g_hooks.push_back(std::move(hook));
}

void removeSystemHook(const HookPtr& hook) {
  std::lock_guard lock(g_mutex);
  g_hooks.erase(std::remove(g_hooks.begin(), g_hooks.end(), hook), g_hooks.end());
}

void setSystemHooks(std::vector<HookPtr> hooks) {
  std::vector<HookPtr> kept;
  // The first of several equal pointers keeps its place: A, B, A becomes A, B. The list is built
  // before locking, so the mutex covers just the exchange.
  for (auto& hook : hooks)
    if (hook && std::find(kept.begin(), kept.end(), hook) == kept.end()) kept.push_back(std::move(hook));
  std::lock_guard lock(g_mutex);
  g_hooks = std::move(kept);
}

// ---- protocol ----

namespace detail {

void runPre(const std::vector<HookPtr>& snapshot, HookArgs& args) {
  const HookKey& key = args.key();
  for (const auto& hook : snapshot) {
    // Each hook edits its own copy, taken after the previous hook's permitted replacements;
    // changes to other arguments vanish with it.
    HookArgs seen = args;
    hook->callPre(key.id, seen);
    // Only what the table lets pre_ replace is taken over.
    for (const auto& name : key.replacedByPre) {
      if (name == "progressSubject") {
        args.progressSubject = seen.progressSubject;
        // The owners must travel with the pointer, or an object owned only by the copy would die
        // at the end of this round.
        args.keepAlive = seen.keepAlive;
      } else if (name != "harddisk") {
        args[name] = seen[name];
      }
    }
  }
}

void runError(const std::vector<HookPtr>& snapshot, const HookArgs& args, const Value& partial,
              const std::exception& error) {
  const Value none;
  // Rows without the partial flag hand the hooks an empty Value, even if the operation had set
  // one.
  for (const auto& hook : snapshot) hook->callError(args.key().id, args, args.key().errorGetsPartial ? partial : none, error);
}

void runPost(const std::vector<HookPtr>& snapshot, const HookArgs& args, Value& result) {
  for (const auto& hook : snapshot) {
    // Hooks write to a copy. With postReturns, a result of 10 changed to 20 reaches the next hook
    // as 20; without it, the next hook sees 10 again.
    Value seen = result;
    hook->callPost(args.key().id, args, seen);
    if (args.key().postReturns) result = std::move(seen);
  }
}

}  // namespace detail

}  // namespace zuvo::legacy
