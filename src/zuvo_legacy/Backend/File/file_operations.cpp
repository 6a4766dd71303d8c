// The per-type operations of the file data store. The base part of each
// (coercion, defaults, checks, cascades through the context) has run when
// these hooks are called; each then calls one engine. Licence-management
// types are not stored: the base's hooks keep nothing and read nothing.
#include <algorithm>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/File/file_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

/// The class the read engine reads for a type stored through the mapping
/// table, or empty for the types handled elsewhere.
std::string_view readClass(std::string_view prefix) {
  static const std::pair<std::string_view, std::string_view> classes[] = {
      {"config", "Config"},
      {"configState", "ConfigState"},
      {"productProperty", "ProductProperty"},
      {"productDependency", "ProductDependency"},
      {"productOnDepot", "ProductOnDepot"},
      {"productOnClient", "ProductOnClient"},
      {"productPropertyState", "ProductPropertyState"},
      {"group", "Group"},
      {"objectToGroup", "ObjectToGroup"},
  };
  for (const auto& [name, cls] : classes)
    if (name == prefix) return cls;
  return {};
}

bool isMapped(std::string_view prefix) { return prefix == "host" || prefix == "product" || !readClass(prefix).empty(); }

/// The types left (licence management) are accepted and not kept: say so,
/// since later calls that need them will not find them.
void warnNotKept(const BaseObject& object) {
  logger().warning(fmt::format("The file backend does not keep licence management objects: {} '{}' is not stored",
                               object.getType(), object.identText()));
}

void append(List& to, List from) {
  for (Value& v : from) to.push_back(std::move(v));
}

}  // namespace

Value FileBackend::getData(const Value&) {
  throw BackendConfigurationError("You have tried to execute a method, that will not work with filebackend.");
}

Value FileBackend::getRawData(const Value&) {
  throw BackendConfigurationError("You have tried to execute a method, that will not work with filebackend.");
}

void FileBackend::storeInsert(const DataType& type, const ObjectHandle& object) {
  const std::string& prefix = type.prefix;
  if (prefix == "auditSoftware") return auditSoftware_insertObject(*object);
  if (prefix == "auditSoftwareOnClient") return auditSoftwareOnClient_insertObject(*object);
  if (prefix == "auditHardware") return auditHardware_insertObject(*object);
  if (prefix == "auditHardwareOnHost") return auditHardwareOnHost_insertObject(*object);
  if (!isMapped(prefix)) {
    warnNotKept(*object);
    return ConfigDataBackend::storeInsert(type, object);
  }
  logger().debug(fmt::format("Inserting {}: {}", object->getType(), object->identText()));
  _write(*object, WriteMode::create);
}

void FileBackend::storeUpdate(const DataType& type, const ObjectHandle& object) {
  const std::string& prefix = type.prefix;
  if (prefix == "auditSoftware") return auditSoftware_updateObject(*object);
  if (prefix == "auditSoftwareOnClient") return auditSoftwareOnClient_updateObject(*object);
  if (prefix == "auditHardware") return auditHardware_updateObject(*object);
  if (prefix == "auditHardwareOnHost") return auditHardwareOnHost_updateObject(*object);
  if (!isMapped(prefix)) {
    warnNotKept(*object);
    return ConfigDataBackend::storeUpdate(type, object);
  }
  logger().debug(fmt::format("Updating {}: {}", object->getType(), object->identText()));
  _write(*object, WriteMode::update);
}

List FileBackend::storeRead(const DataType& type, const List& attributes, const Map& filter) {
  const std::string& prefix = type.prefix;
  if (prefix == "auditSoftware") return auditSoftware_getObjects(filter);
  if (prefix == "auditSoftwareOnClient") return auditSoftwareOnClient_getObjects(filter);
  if (prefix == "auditHardware") return auditHardware_getObjects(filter);
  if (prefix == "auditHardwareOnHost") return auditHardwareOnHost_getObjects(filter);

  if (prefix == "host") {
    // Depot servers first (the configuration server's file among them),
    // then the configuration server in place of its depot-server object.
    List hosts = _read("ZuvoDepotserver", attributes, filter);
    for (Value& server : _read("ZuvoConfigserver", attributes, filter)) {
      const Value& id = common::asBaseObject(server)->get("id");
      auto it = std::find_if(hosts.begin(), hosts.end(),
                             [&](const Value& host) { return common::asBaseObject(host)->get("id") == id; });
      if (it != hosts.end()) *it = std::move(server);
      else hosts.push_back(std::move(server));
    }
    append(hosts, _read("ZuvoClient", attributes, filter));
    return hosts;
  }
  if (prefix == "product") {
    List products = _read("LocalbootProduct", attributes, filter);
    append(products, _read("NetbootProduct", attributes, filter));
    return products;
  }
  if (std::string_view cls = readClass(prefix); !cls.empty()) return _read(cls, attributes, filter);
  return ConfigDataBackend::storeRead(type, attributes, filter);
}

bool FileBackend::checksAttributeNames(const DataType& type) const {
  for (std::string_view prefix : {"productDependency", "productOnDepot", "productOnClient", "productPropertyState",
                                  "group", "objectToGroup", "auditSoftware", "auditSoftwareOnClient"})
    if (type.prefix == prefix) return false;
  return true;
}

void FileBackend::storeDelete(const DataType& type, const List& objects) {
  const std::string& prefix = type.prefix;
  if (prefix == "auditSoftware") return auditSoftware_deleteObjects(objects);
  if (prefix == "auditSoftwareOnClient") return auditSoftwareOnClient_deleteObjects(objects);
  if (prefix == "auditHardware") return auditHardware_deleteObjects(objects);
  if (prefix == "auditHardwareOnHost") return auditHardwareOnHost_deleteObjects(objects);
  if (!isMapped(prefix)) return ConfigDataBackend::storeDelete(type, objects);
  _delete(objects);
}

}  // namespace zuvo::legacy::backend
