// Method tables: signatures with the code that runs them, found by name.
//
// A MethodTable is immutable once built. Class-level tables (what a backend
// class offers, needed by the dispatcher and access control without an
// instance) are built once and shared; an instance whose methods change (a
// client or backend that rebinds the remote methods at each connect) holds
// its table in a MethodTableSlot and swaps the whole table, so a caller
// that took the table keeps a consistent one for its whole call.
//
// `Handler` is whatever runs a method: for a class-level table typically
// std::function<Value(Backend&, BoundArguments&)>, for an instance table
// std::function<Value(BoundArguments&)>.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zuvocommon/rpc/signature.hpp"

namespace zuvo::common::rpc {

template <class Handler>
class MethodTable {
 public:
  struct Entry {
    Signature signature;
    Handler handler;
  };

  MethodTable() = default;
  /// A later entry of the same name replaces an earlier one in its place.
  explicit MethodTable(std::vector<Entry> entries) {
    for (auto& e : entries) {
      auto [it, inserted] = index_.try_emplace(e.signature.name, entries_.size());
      if (inserted)
        entries_.push_back(std::move(e));
      else
        entries_[it->second] = std::move(e);
    }
  }

  /// The entry of a method, or nullptr.
  const Entry* find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second];
  }
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  /// The interface description of the table (exported, public, by name).
  List interfaceDescription() const {
    std::vector<const Signature*> sigs;
    sigs.reserve(entries_.size());
    for (const auto& e : entries_) sigs.push_back(&e.signature);
    return rpc::interfaceDescription(sigs);
  }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

/// Holds an instance's current table; readers get a snapshot, the writer
/// replaces the table whole. Thread-safe.
template <class Handler>
class MethodTableSlot {
 public:
  using Table = MethodTable<Handler>;

  MethodTableSlot() : table_(std::make_shared<const Table>()) {}
  std::shared_ptr<const Table> load() const {
    std::lock_guard lock(mutex_);
    return table_;
  }
  void store(std::shared_ptr<const Table> table) {
    if (!table) table = std::make_shared<const Table>();
    std::lock_guard lock(mutex_);
    table_.swap(table);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Table> table_;
};

}  // namespace zuvo::common::rpc
