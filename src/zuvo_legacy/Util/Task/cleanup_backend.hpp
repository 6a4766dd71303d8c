// Clean-up of the backends' data: groups with missing parents, products no
// depot holds, products on depots and clients that refer to missing depots,
// clients or products, properties and property states of missing products,
// property values a property does not allow, config states of missing
// configs and audit software nothing refers to; and, before that when the
// clean-up builds its own backend manager, duplicate default values in a
// MySQL data store. Also the rename of the configuration server that follows
// a restore under a new server id.
//
// Everything works through the backend interface in the caller's thread,
// one step after the other; each step reads what the steps before it left.
// Objects go to the backend in batches of kCleanupChunkSize per call, in the
// order they were collected.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "zuvo_legacy/Util/Task/backup.hpp"

namespace zuvo::legacy {

namespace backend {
class Backend;
}

inline constexpr std::size_t kCleanupChunkSize = 500;

/// Runs every clean-up step on `backend`; without one, on a backend manager
/// of its own (the host's dispatch and backend configuration, no depot
/// layer, the DHCP, PXE and host-control modules left out), after cleaning
/// up the MySQL data store first when the dispatch rules send
/// backend_createBase to "mysql" (a failure there is only a warning). A
/// failing step stops the clean-up with its error; the steps before it stay
/// done.
void cleanupBackend(backend::Backend* backend = nullptr);

/// Removes duplicate default values ("0" and "1") of product properties in
/// the MySQL data store configured by `backendConfigFile`, in one
/// transaction: of rows equal in property, product, versions and value the
/// first the database returns stays. Failures are passed on (a failing
/// statement rolls the deletions back).
void cleanUpMySQL(const std::string& backendConfigFile = "/etc/zuvo/backends/mysql.conf");

/// Host groups whose parent group is no host group lose their parent.
void cleanUpGroups(backend::Backend& backend);
/// Products that no depot holds (by id and versions) are deleted.
void cleanUpProducts(backend::Backend& backend);
/// Products on depots of unknown depots or of unknown product versions
/// (idents "productId;productVersion;packageVersion") are deleted.
void cleanUpProductOnDepots(backend::Backend& backend, const std::set<std::string>& depotIds,
                            const std::set<std::string>& productIdents);
/// Products on clients of unknown clients, "not_installed" with action
/// "none", or of unknown products are deleted.
void cleanUpProductOnClients(backend::Backend& backend);
/// Config states of unknown configs are deleted.
void cleanUpConfigStates(backend::Backend& backend);
/// Audit software that no client's software record and no licence-pool link
/// names is deleted.
void cleanUpAuditSoftwares(backend::Backend& backend);
/// Clients' software records of unknown audit software are deleted.
void cleanUpAuditSoftwareOnClients(backend::Backend& backend);

/// Renames the configuration server (or the only depot server) of the
/// host's backends to `newServerId`, deleting other hosts of that id first.
/// A File store serves the depot file of `archivedServerId` (the host a
/// restored archive was taken on) as the configuration server when it has
/// none of this host's name, and a rename that fails leaves its files as
/// they were. Every failure becomes RuntimeError "Failed to rename config
/// server to '<id>': <error>".
void renameConfigServer(const std::string& newServerId, const std::string& archivedServerId = {});

/// The clean-up and the rename as the restore of a backup runs them.
ServerIdChange serverIdChangeSteps();

}  // namespace zuvo::legacy
