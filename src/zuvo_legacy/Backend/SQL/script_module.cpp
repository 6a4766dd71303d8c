// What scripts reach of the SQL modification tracker: ZUVO.Backend.SQL holds
// its logic (SQLBackendObjectModificationTracker), ZUVO.Backend.MySQL and
// ZUVO.Backend.SQLite its dialect forms, which a script builds from the
// connection options of their data store.
#include "zuvo_legacy/Backend/SQL/sql_modification_tracker.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

namespace {

using Tracker = backend::SQLBackendObjectModificationTracker;

// Binds each script method to one tracker call. The insert and update callbacks differ only in the
// command word they pass to `_trackModification`, so all recording goes through that one method.
// Arguments declared with `Value()` may be left out by a script.
Class trackerClass() {
  Class c("SQLBackendObjectModificationTracker");
  // The callbacks' backend argument is not used: a script may pass None.
  c.methods = {
      method<Tracker>("getModifications", {{"sinceDate", Value()}},
                      [](Tracker& t, const Call& a) { return Value(t.getModifications(a["sinceDate"])); }),
      method<Tracker>("clearModifications", {{"objectClass", Value()}, {"sinceDate", Value()}},
                      [](Tracker& t, const Call& a) {
                        return none([&] { t.clearModifications(a["objectClass"], a["sinceDate"]); });
                      }),
      method<Tracker>("objectInserted", {"backend", "obj"},
                      [](Tracker& t, const Call& a) { return none([&] { t._trackModification("insert", a["obj"]); }); }),
      method<Tracker>("objectUpdated", {"backend", "obj"},
                      [](Tracker& t, const Call& a) { return none([&] { t._trackModification("update", a["obj"]); }); }),
      method<Tracker>("objectsDeleted", {"backend", "objs"},
                      [](Tracker& t, const Call& a) {
                        // `forceList` lets a script pass one object or a list; each object gets
                        // its own "delete" record, and an exception on one leaves those after it
                        // unrecorded.
                        return none([&] {
                          for (const Value& obj : common::forceList(a["objs"])) t._trackModification("delete", obj);
                        });
                      }),
      method<Tracker>("backendModified", {"backend"}, [](Tracker&, const Call&) { return Value(); }),
      method<Tracker>("_trackModification", {"command", "obj"},
                      [](Tracker& t, const Call& a) { return none([&] { t._trackModification(a.text("command"), a["obj"]); }); }),
  };
  c.properties = {method<Tracker>("_lastModificationOnly", {},
                                  [](Tracker& t, const Call&) { return Value(t.lastModificationOnly()); })};
  return c;
}

}  // namespace

// Holds only the shared class; the dialect classes are added to their modules by
// `withModificationTracker`.
Module backendSQLModule() {
  Module m;
  m.classes = {trackerClass()};
  return m;
}

// The class adds nothing but a constructor. `T` must derive from `Tracker`, because the object is
// held as a `Tracker`, the type the methods in `trackerClass` are bound to. The base name given
// here has to match the class name used there.
template <class T>
Class dialectTrackerClass(const std::string& name) {
  Class c(name, "Backend.SQL.SQLBackendObjectModificationTracker");
  c.constructor = function(name, {"**kwargs"}, [name](const Call& a) {
    return hold<Tracker>(name, std::make_shared<T>(a.keywords()));
  });
  return c;
}

// The match is exact: any text other than "MySQL", "mysql" included, gets the SQLite tracker.
Module withModificationTracker(Module module, const std::string& dialect) {
  if (dialect == "MySQL")
    module.classes.push_back(
        dialectTrackerClass<backend::MySQLBackendObjectModificationTracker>("MySQLBackendObjectModificationTracker"));
  else
    module.classes.push_back(
        dialectTrackerClass<backend::SQLiteObjectBackendModificationTracker>("SQLiteObjectBackendModificationTracker"));
  return module;
}

}  // namespace zuvo::legacy::scripts
