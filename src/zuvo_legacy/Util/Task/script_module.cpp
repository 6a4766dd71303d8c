// What scripts reach as ZUVO.Util.Task.Backup and
// ZUVO.Util.Task.CleanupBackend (ZUVO.Util.Task.ConfigureBackend is bound
// with the interpreter module's own names).
#include "zuvo_legacy/Backend/Base/backend.hpp"
#include "zuvo_legacy/Backend/Manager/script_backends.hpp"
#include "zuvo_legacy/Util/Task/backup.hpp"
#include "zuvo_legacy/Util/Task/cleanup_backend.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

namespace {

using backend::Backend;
using common::forceBool;

// Texts become paths one for one, in the order given and with repeats kept.
std::vector<std::filesystem::path> paths(const Value& v) {
  std::vector<std::filesystem::path> out;
  for (auto& p : textList(v)) out.emplace_back(std::move(p));
  return out;
}

// Repeats in the script's list collapse here and the order becomes the sorted one, unlike in
// paths.
std::set<std::string> textSet(const Value& v) {
  std::set<std::string> out;
  for (auto& t : textList(v)) out.insert(std::move(t));
  return out;
}

/// A sysinfo map as its lines: each value in its text form.
SysInfoLines sysInfoLines(const Value& v) {
  SysInfoLines out;
  // A text value is copied as it is and any other goes through str(), so the number 4 enters the
  // comparison as the text "4".
  for (const auto& [key, value] : common::forceDict(v)) out.emplace_back(key.str(), value.isText() ? std::string(value.asText()) : value.str());
  return out;
}

/// A clean-up step over one backend of the script.
Function step(const char* name, void (*run)(Backend&)) {
  // run is captured by value because the returned function is called after step itself has
  // returned.
  return function(name, {"backend"}, [run](const Call& a) {
    // The local b shares ownership of the backend, so the reference handed to run stays good until
    // the step ends.
    auto b = backendOf(a["backend"]);
    return none([&] { run(*b); });
  });
}

}  // namespace

Module utilTaskBackupModule() {
  Module m;
  Class c("ZuvoBackup");
  // A script's call takes no arguments and builds a new ZuvoBackup, so two script objects share no
  // C++ object.
  c.constructor = function("ZuvoBackup", {}, [](const Call&) { return hold("ZuvoBackup", std::make_shared<ZuvoBackup>()); });
  c.methods = {
      method<ZuvoBackup>("create",
                         {{"destination", Value()}, {"mode", "raw"}, {"backends", Value::list({"auto"})},
                          {"noConfiguration", false}, {"compression", "bz2"}, {"flushLogs", false}, {"force", false}},
                         [](ZuvoBackup& b, const Call& a) {
                           std::optional<std::filesystem::path> destination;
                           // destination stays empty unless one was given, which lets create tell
                           // "no destination" from a path.
                           if (a.given("destination")) destination = a.text("destination");
                           return none([&] {
                             b.create(destination, a.text("mode"), a.texts("backends"), forceBool(a["noConfiguration"]),
                                      a.optionalText("compression"), forceBool(a["flushLogs"]), forceBool(a["force"]));
                           });
                         }),
      method<ZuvoBackup>("list", {"files"}, [](ZuvoBackup& b, const Call& a) { return none([&] { b.list(paths(a["files"])); }); }),
      method<ZuvoBackup>("verify", {"files"}, [](ZuvoBackup& b, const Call& a) { return Value(b.verify(paths(a["files"]))); }),
      method<ZuvoBackup>("restore",
                         {"files", {"mode", "raw"}, {"backends", Value(List{})}, {"configuration", true}, {"force", false},
                          {"new_server_id", Value()}},
                         [](ZuvoBackup& b, const Call& a) {
                           // The defaults differ from create: a call that names no backends hands
                           // restore an empty list, where create gets the single entry "auto".
                           return none([&] {
                             b.restore(paths(a["files"]), a.text("mode"), a.texts("backends"),
                                       forceBool(a["configuration"]), forceBool(a["force"]), a.optionalText("new_server_id"));
                           });
                         }),
  };
  // Class-level: called on the class or on an object alike.
  c.pythonSource = R"PY(
    @staticmethod
    def getDifferencesInSysConfig(archiveSysInfo, sysInfo=None):
        return _getDifferencesInSysConfig(archiveSysInfo, sysInfo)
)PY";
  m.classes = {c};
  // The static method in the Python source above calls this function by its exact name, so the two
  // must be renamed together.
  m.functions = {function("_getDifferencesInSysConfig", {"archiveSysInfo", {"sysInfo", Value()}},
                          [](const Call& a) {
                            // The map is kept beside its text lines because the comparison sees
                            // only text, while the caller gets the original values back.
                            const Map archive = common::forceDict(a["archiveSysInfo"]);
                            std::optional<SysInfoLines> system;
                            // Without a sysInfo the optional stays empty, and the comparison
                            // receives that instead of an empty set of lines.
                            if (a.given("sysInfo")) system = sysInfoLines(a["sysInfo"]);
                            Map out;
                            // Only the keys of the result are used; the values are looked up in
                            // archive. An archived number 4 that was compared as "4" is returned
                            // as the number 4, and a key the lookup misses is left out.
                            for (const auto& [key, value] : ZuvoBackup::getDifferencesInSysConfig(
                                     sysInfoLines(a["archiveSysInfo"]), system))
                              if (const Value* original = archive.find(key)) out.set(key, *original);
                            return Value(std::move(out));
                          }),
                 function("getConfiguredBackends", {}, [](const Call&) {
    auto found = getConfiguredBackends();
    // No answer becomes None, which a script can tell from an empty set.
    if (!found) return Value();
    List out;
    for (const auto& name : *found) out.emplace_back(name);
    // The kind is what makes the script see a set; the elements themselves are collected as a
    // plain list.
    out.kind = ListKind::set;
    return Value(std::move(out));
  })};
  return m;
}

Module utilTaskCleanupModule() {
  Module m;
  // step fits the clean-ups that need a backend and nothing else. The others are written out
  // because they take an optional backend, a configuration path or two further sets of ids.
  m.functions = {
      function("cleanupBackend", {{"backend", Value()}},
               [](const Call& a) {
                 // b stays null when no backend was given, and cleanupBackend then receives a null
                 // pointer. Otherwise b keeps the backend alive during the call.
                 std::shared_ptr<Backend> b;
                 if (a.given("backend")) b = backendOf(a["backend"]);
                 return none([&] { cleanupBackend(b.get()); });
               }),
      function("cleanUpMySQL", {{"backendConfigFile", "/etc/zuvo/backends/mysql.conf"}},
               [](const Call& a) { return none([&] { cleanUpMySQL(a.text("backendConfigFile")); }); }),
      step("cleanUpGroups", &cleanUpGroups),
      step("cleanUpProducts", &cleanUpProducts),
      step("cleanUpProductOnClients", &cleanUpProductOnClients),
      step("cleanUpConfigStates", &cleanUpConfigStates),
      step("cleanUpAuditSoftwares", &cleanUpAuditSoftwares),
      step("cleanUpAuditSoftwareOnClients", &cleanUpAuditSoftwareOnClients),
      function("cleanUpProductOnDepots", {"backend", "depotIds", "existingProductIdents"},
               [](const Call& a) {
                 auto b = backendOf(a["backend"]);
                 return none([&] {
                   // Both lists are turned into sets, so a depot or product ident that the script
                   // repeats counts once.
                   cleanUpProductOnDepots(*b, textSet(a["depotIds"]), textSet(a["existingProductIdents"]));
                 });
               }),
  };
  return m;
}

}  // namespace zuvo::legacy::scripts
