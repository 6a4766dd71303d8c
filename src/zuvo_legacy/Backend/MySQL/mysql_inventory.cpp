// The MySQL store's own forms of dropping a client's inventory: plain
// deletes of every record of the given hosts.
#include <fmt/format.h>

#include "zuvo_legacy/Backend/MySQL/mysql_backend.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

// The handlers receive the general Backend type; casting to a reference throws std::bad_cast if
// the object is not a MySQLBackend.
MySQLBackend& self(Backend& b) { return dynamic_cast<MySQLBackend&>(b); }

/// The ids of a setObsolete argument; empty for an absent value or list.
List hostIds(const Value& ids) {
  // Absent and empty input are caught before the conversion, so both callers can treat an empty
  // result as nothing to delete.
  if (ids.isNone() || (ids.isList() && ids.asList().empty())) return {};
  return common::forceHostIdList(ids);
}

}  // namespace

const ClassMethodTable& MySQLBackend::classMethodTable() {
  // Built once on first use and shared by all instances; the initialisation of a local static is
  // thread-safe. The inherited SQL entries come first, then the two methods added here.
  static const ClassMethodTable table([] {
    ClassMethodEntries entries = sqlMethodEntries();
    entries.push_back(MethodSpec("auditSoftwareOnClient_setObsolete")
                          .arg("clientId")
                          .doc("Deletes every software inventory record of the given clients.")
                          .handler([](Backend& b, rpc::BoundArguments& a) {
                            // The single declared argument arrives at position 0; the method
                            // returns nothing, so the handler answers with an empty Value.
                            self(b).auditSoftwareOnClient_setObsolete(a.positional[0]);
                            return Value();
                          }));
    entries.push_back(MethodSpec("auditHardwareOnHost_setObsolete")
                          .arg("hostId")
                          .doc("Deletes every hardware inventory record of the given hosts.")
                          .handler([](Backend& b, rpc::BoundArguments& a) {
                            self(b).auditHardwareOnHost_setObsolete(a.positional[0]);
                            return Value();
                          }));
    return entries;
  }());
  return table;
}

void MySQLBackend::auditSoftwareOnClient_setObsolete(const Value& clientId) {
  const List ids = hostIds(clientId);
  if (ids.empty()) return;
  common::logging::get_logger("zuvo.general")
      .info(fmt::format("Deleting auditSoftware of clients {}", Value(ids).str()));
  // The session may run this body again after a deadlock; repeating the delete is harmless because
  // it depends on nothing but the captured ids.
  db().session([&](Session& session) { deleteWhereIn(session, "SOFTWARE_CONFIG", "clientId", ids); });
}

void MySQLBackend::auditHardwareOnHost_setObsolete(const Value& hostId) {
  const List ids = hostIds(hostId);
  if (ids.empty()) return;
  db().session([&](Session& session) {
    // The table name is the fixed prefix plus the configured class name, so a table whose class is
    // not in the configuration is not touched. The deletes for all classes share one session.
    for (const auto& [hardwareClass, attributes] : _auditHardwareConfig)
      deleteWhereIn(session, "HARDWARE_CONFIG_" + hardwareClass, "hostId", ids);
  });
}

}  // namespace zuvo::legacy::backend
