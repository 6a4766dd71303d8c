// The write engine of the file data store: stores one object in the files
// the mapping table names, in create mode (inserts) or update mode.
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/File/file_backend.hpp"
#include "zuvo_legacy/Backend/File/file_io.hpp"
#include "zuvo_legacy/Util/File/Zuvo/host_key_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_control_file.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/unique_fd.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

using file::FileKind;
using file::MappingEntry;

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isHostClass(std::string_view objType) {
  return objType == "ZuvoClient" || objType == "ZuvoDepotserver" || objType == "ZuvoConfigserver";
}

bool isProductClass(std::string_view objType) {
  return objType == "Product" || objType == "LocalbootProduct" || objType == "NetbootProduct";
}

/// The entry for an attribute: its own, else the "*" entry, else none.
const MappingEntry* entryFor(const std::vector<const MappingEntry*>& entries, const std::string& attribute) {
  const MappingEntry* any = nullptr;
  for (const MappingEntry* entry : entries) {
    if (entry->attribute == attribute) return entry;
    if (entry->attribute == "*" && !any) any = entry;
  }
  return any;
}

/// Create mode: what the object replaces goes first.
void removeReplaced(IniDocument& doc, const BaseObject& object, std::string_view objType) {
  if (isHostClass(objType)) {
    for (const char* section : {"info", "depotserver", "depotshare", "repository"}) doc.removeSection(section);
  } else if (objType == "Config" || objType == "UnicodeConfig" || objType == "BoolConfig") {
    doc.removeSection(common::forceUnicode(object.get("id")));
  } else if (objType == "Group" || objType == "HostGroup" || objType == "ProductGroup") {
    const std::string section = common::forceUnicode(object.get("id"));
    if (doc.hasSection(section))
      for (const char* option : {"description", "parentgroupid", "notes"}) doc.removeOption(section, option);
  } else if (objType == "ProductOnDepot" || objType == "ProductOnClient") {
    doc.removeSection(common::forceUnicode(object.get("productId")) + "-state");
  }
}

/// "<status>:<request>" of a product on client, the attribute being written
/// replacing its part of the stored value.
std::string mergedProductState(const IniDocument& doc, const std::string& section, const std::string& option,
                               const std::string& attribute, const Value& value) {
  std::string status = "not_installed";
  std::string request = "none";
  if (doc.hasOption(section, option)) {
    const std::string stored = doc.get(section, option);
    const std::size_t colon = stored.find(':');
    status = stored.substr(0, colon);
    if (colon != std::string::npos) request = stored.substr(colon + 1);
  }
  if (!value.isNone()) (attribute == "installationStatus" ? status : request) = common::forceUnicode(value);
  return status + ":" + request;
}

}  // namespace

namespace {

/// What no file of a mapped object may hold, checked before any file changes.
void refuseUnstorableMapped(const BaseObject& object, const std::vector<MappingEntry>& mapping) {
  const std::string objType = object.getType();
  // Ids that become section or option names.
  const Map hash = object.to_hash();
  file::requireIniNames(objType, mapping, hash);
  // A property id is an option name of its states.
  if (const Value* propertyId = hash.find("propertyId"); propertyId && objType.ends_with("ProductProperty"))
    file::requireIniName(objType, "propertyId", common::forceUnicode(*propertyId));
  for (const MappingEntry& entry : mapping) {
    // The texts of the INI files: one the escapes cannot hold.
    if (entry.kind == FileKind::ini && !entry.json && entry.attribute != "*") {
      if (const Value* value = hash.find(entry.attribute); value && !value->isNone())
        file::encodeValue(*value, false, entry.attribute);
    }
    // The control file's reader splits lines where the INI reader does, so
    // its texts hold no other line boundary than "\n" either (its lists are
    // JSON, which escapes them).
    if (entry.kind == FileKind::pro) {
      for (const auto& [attribute, value] : hash)
        if ((entry.attribute == "*" || entry.attribute == attribute) && value.isText())
          file::requireKeepable(value.asText(), attribute);
    }
  }
}

/// The texts of an inventory entry: each must read back from its file.
void refuseUnstorableAudit(const BaseObject& object) {
  for (const auto& [attribute, value] : object.to_hash())
    if (value.isText()) file::requireKeepable(value.asText(), attribute);
}

}  // namespace

void FileBackend::refuseUnstorable(const DataType& type, const BaseObject& object) const {
  if (type.prefix.starts_with("audit")) return refuseUnstorableAudit(object);
  if (const std::vector<MappingEntry>* mapping = file::mappingFor(object.getType()))
    refuseUnstorableMapped(object, *mapping);
}

void FileBackend::_write(const BaseObject& object, WriteMode mode) {
  const std::string objType = object.getType();
  if (objType == "ZuvoConfigserver" && common::forceUnicode(object.get("id")) != serverId_)
    throw BackendUnaccomplishableError(fmt::format("Filebackend can only handle this config server '{}', not '{}'",
                                                   serverId_, common::forceUnicode(object.get("id"))));
  const std::vector<MappingEntry>* mapping = file::mappingFor(objType);
  if (!mapping) throw BackendUnaccomplishableError(fmt::format("Mapping not found for object type '{}'", objType));
  refuseUnstorableMapped(object, *mapping);

  for (FileKind kind : file::kindsInOrder(*mapping)) {
    switch (kind) {
      case FileKind::key: writeHostKey(object, mode); break;
      case FileKind::ini: writeIni(object, *mapping, mode); break;
      case FileKind::pro: writeControlFile(object, mode); break;
      default: break;
    }
  }
}

void FileBackend::writeHostKey(const BaseObject& object, WriteMode) {
  const Value& key = object.get("zuvoHostKey");
  if (key.isNone()) return;  // nothing to set (an insert always has one by then)
  const std::string path = _getConfigFile(object.getType(), object.getIdent("dict").asMap(), FileKind::key);
  if (!exists(path)) _touch(path);
  HostKeyFile keys(path);
  keys.parse();
  keys.setZuvoHostKey(object.get("id"), key);
  keys.generate();
}

namespace {

/// The content of a regular file, read without following a link at its path.
std::string readRegularFile(const std::string& path) {
  const common::UniqueFd fd = common::UniqueFd::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) OSError::raiseFromErrno(errno, path);
  if (!S_ISREG(st.st_mode)) OSError::raiseFromErrno(EINVAL, path);
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raiseFromErrno(errno, path);
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

/// Creates a new file (never over an existing path or through a link) with
/// the content and mode; a partly written file is removed again.
void writeNewFile(const std::string& path, const std::string& content, mode_t mode) {
  const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (created < 0) OSError::raiseFromErrno(errno, path);
  common::UniqueFd fd(created);
  for (std::size_t written = 0; written < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      fd.reset();
      ::unlink(path.c_str());
      OSError::raiseFromErrno(error, path);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    OSError::raiseFromErrno(error, path);
  }
}

}  // namespace

void FileBackend::copyClientTemplate(const std::string& clientId, const std::string& path) const {
  std::string templateFile = inBase("templates/" + clientId + ".ini");
  if (!exists(templateFile)) templateFile = inBase("templates/pcproto.ini");
  writeNewFile(path, readRegularFile(templateFile), kFileMode);
  _setRights(path);
}

void FileBackend::writeIni(const BaseObject& object, const std::vector<MappingEntry>& mapping, WriteMode mode) {
  const std::string objType = object.getType();
  std::vector<const MappingEntry*> entries;
  for (const MappingEntry& entry : mapping)
    if (entry.kind == FileKind::ini) entries.push_back(&entry);

  const std::string path = _getConfigFile(objType, object.getIdent("dict").asMap(), FileKind::ini);
  if (mode == WriteMode::create) {
    if (objType == "ZuvoClient" && !exists(path)) copyClientTemplate(common::forceUnicode(object.get("id")), path);
    _touch(path);
  }
  IniDocument doc = file::readIni(path);  // a missing file fails here in update mode
  if (mode == WriteMode::create) removeReplaced(doc, object, objType);

  const Map hash = object.to_hash();
  for (const auto& [attribute, value] : hash) {
    if (mode == WriteMode::update && value.isNone()) continue;
    const MappingEntry* entry = entryFor(entries, attribute);
    if (!entry) continue;
    const std::string section = file::fillPlaceholder(entry->section, hash);
    const std::string option = file::fillPlaceholder(entry->option, hash);
    if (!doc.hasSection(section)) doc.addSection(section);

    Value stored;
    if (objType == "ProductOnClient" && (attribute == "installationStatus" || attribute == "actionRequest"))
      stored = Value(mergedProductState(doc, section, option, attribute, value));
    else if (objType == "ObjectToGroup")
      stored = file::encodeValue(Value(1), false, attribute);
    else
      stored = file::encodeValue(value, entry->json, attribute);
    if (!stored.isNone()) doc.set(section, option, stored.str());
  }
  file::writeIni(path, doc, file::hostSectionSequence());
}

void FileBackend::writeControlFile(const BaseObject& object, WriteMode mode) {
  const std::string objType = object.getType();
  const std::string path = _getConfigFile(objType, object.getIdent("dict").asMap(), FileKind::pro);
  if (!exists(path)) _touch(path);
  PackageControlFile control(path);

  if (isProductClass(objType)) {
    if (mode == WriteMode::create) {
      // Only this product: what the old file held is not kept.
      control.setProduct(Value(std::static_pointer_cast<ValueObject>(object.clone())));
    } else {
      const BaseObject* stored = common::asBaseObject(control.getProduct());
      ObjectHandle product = stored ? stored->clone() : object.clone();
      product->update(object, /*updateWithNoneValues=*/false);
      control.setProduct(Value(std::static_pointer_cast<ValueObject>(product)));
    }
    control.generate();
    return;
  }

  const bool dependency = objType == "ProductDependency";
  List records = dependency ? control.getProductDependencies() : control.getProductProperties();
  const std::string ident = object.identText();
  bool found = false;
  for (Value& record : records) {
    const BaseObject* old = common::asBaseObject(record);
    if (!old || old->identText() != ident) continue;
    ObjectHandle replacement;
    if (mode == WriteMode::create) {
      replacement = object.clone();
    } else {
      Map merged = old->to_hash();
      for (const auto& [attribute, value] : object.to_hash())
        if (!value.isNone()) merged.set(attribute, value);
      merged.set("type", objType);
      replacement = common::fromHash(object.objectClass(), std::move(merged));
    }
    record = Value(std::static_pointer_cast<ValueObject>(replacement));
    found = true;
    break;
  }
  if (!found) records.emplace_back(std::static_pointer_cast<ValueObject>(object.clone()));
  if (dependency) control.setProductDependencies(Value(std::move(records)));
  else control.setProductProperties(Value(std::move(records)));
  control.generate();
}

}  // namespace zuvo::legacy::backend
