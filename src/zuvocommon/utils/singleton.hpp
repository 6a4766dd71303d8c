// Single instance per class: the first construction creates the instance
// with its arguments; later calls return it and ignore their arguments.
// Creation is done once even when two threads ask at the same time.
//   struct PermissionRegistry : Singleton<PermissionRegistry> { ... };
//   auto& r = PermissionRegistry::instance(args...);
#pragma once

#include <memory>
#include <mutex>

namespace zuvo::common {

template <typename T>
class Singleton {
 public:
  template <typename... Args>
  static T& instance(Args&&... args) {
    std::lock_guard lock(mutex());
    auto& p = slot();
    if (!p) p.reset(new T(std::forward<Args>(args)...));
    return *p;
  }
  /// Whether the instance exists.
  static bool exists() {
    std::lock_guard lock(mutex());
    return static_cast<bool>(slot());
  }
  /// Drops the instance so the next call creates a new one (tests only).
  static void resetForTests() {
    std::lock_guard lock(mutex());
    slot().reset();
  }

 protected:
  Singleton() = default;

 private:
  static std::recursive_mutex& mutex() {
    static std::recursive_mutex m;
    return m;
  }
  static std::unique_ptr<T>& slot() {
    static std::unique_ptr<T> p;
    return p;
  }
};

}  // namespace zuvo::common
