// Copies the managed data of one backend (the read backend) into another (the
// write backend): everything, or the part selected by lists of server, depot,
// client, group and product ids and product types, with or without the
// inventory and the licence-management data. It can empty the write
// backend's storage first and rename the configuration server in the copy.
//
// All reading goes through an extended layer over the read backend; objects
// are written with the write backend's insert primitives, with its
// referential-integrity checks off for the run (restored in every case).
// Progress is reported through two subjects, for observers to attach to
// before `replicate` runs. Both backends must outlive the replicator.
#pragma once

#include <optional>
#include <string>

#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvo_legacy/Util/message.hpp"

namespace zuvo::legacy::backend {

class BackendReplicator {
 public:
  BackendReplicator(Backend& readBackend, Backend& writeBackend, const Value& newServerId = Value(),
                    const Value& oldServerId = Value(), const Value& cleanupFirst = true);
  BackendReplicator(const BackendReplicator&) = delete;
  BackendReplicator& operator=(const BackendReplicator&) = delete;

  ProgressSubject& getCurrentProgressSubject() { return current_; }
  ProgressSubject& getOverallProgressSubject() { return overall_; }

  /// Each selection is a list or one value; absent or empty means all.
  void replicate(const Value& serverIds = Value(), const Value& depotIds = Value(), const Value& clientIds = Value(),
                 const Value& groupIds = Value(), const Value& productIds = Value(),
                 const Value& productTypes = Value(), const Value& audit = true, const Value& licenses = true);

  /// The server id a run renamed from (given, or derived by the first run).
  const std::optional<std::string>& oldServerId() const { return oldServerId_; }

 private:
  struct Selection;
  void run(Selection& selection, bool audit, bool licenses);
  void renameServer();

  Backend& readBackend_;
  Backend& writeBackend_;
  ExtendedConfigDataBackend extendedReadBackend_;
  ExtendedConfigDataBackend extendedWriteBackend_;
  std::optional<std::string> newServerId_;
  std::optional<std::string> oldServerId_;
  bool cleanupFirst_;
  ProgressSubject overall_;
  ProgressSubject current_;
  // Remembered while copying hosts, for the server rename.
  Value configServer_;
  List depotServers_;
};

}  // namespace zuvo::legacy::backend
