// The extended layer: turns the per-type primitives of the backend beneath
// into the data operations of the service. For each of the 21 object types
// one table row (families()) generates `<type>_getIdents`,
// `<type>_createObjects`, `<type>_updateObjects`, `<type>_delete` and the
// typed creators (`host_createZuvoClient`, ...). Later operations of a type
// replace entries of the class table by name.
//
// Building the layer installs the hardware-audit configuration that the
// wrapped backend answers into the object model (process-wide; the last
// layer built decides).
#pragma once

#include <string>
#include <vector>

#include "zuvo_legacy/Backend/Base/extended_backend.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/object_class.hpp"

namespace zuvo::legacy::backend {

class ExtendedConfigDataBackend : public ExtendedBackend {
 public:
  /// A typed creator: `name(required..., optional=None..., [**kwargs])` builds one object of `className`.
  struct Creator {
    std::string name;
    std::string className;
    std::vector<std::string> required;
    std::vector<std::string> optional;
    bool keywords = false;
  };
  enum class ReturnRule { once, each, none };
  /// One object type's families.
  struct Family {
    std::string prefix;
    const common::ObjectClass* cls = nullptr;
    std::string listParam;
    /// What getIdents reads (empty: all attributes).
    std::vector<std::string> identAttributes;
    ReturnRule returnRule = ReturnRule::each;
    std::vector<std::string> returnAttributes;
    /// The existence test of update (empty: the inventory rules).
    std::vector<std::string> existenceAttributes;
    std::vector<Creator> creators;
    std::vector<std::string> deleteRequired;
    std::vector<std::string> deleteOptional;
    bool deleteKeywords = false;
  };
  static const std::vector<Family>& families();

  ExtendedConfigDataBackend(Backend& configDataBackend, bool overwrite = true, const Map& kwargs = {});

  static const ClassMethodTable& classMethodTable();
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
  std::string className() const override { return "ExtendedConfigDataBackend"; }
  /// "<ExtendedConfigDataBackend(configDataBackend=<wrapped text form>)>".
  std::string textForm() const override;

  // ---- The families ----
  List getIdents(const Family& family, const Value& returnType, const Map& filter);
  List createObjects(const Family& family, const Value& objects);
  List updateObjects(const Family& family, const Value& objects);
  Value deleteMatching(const Family& family, Map filter);

 private:
  static void addFamilyMethods(ClassMethodEntries& entries, const Family& family);
  /// The return rule after writing `objects`.
  List returnObjects(const Family& family, const List& objects, List eachResults);
  List readWrapped(const Family& family, Map filter);
  /// Inserts (or, with `update`, updates what exists) in order, then the return rule.
  List writeObjects(const Family& family, const Value& objects, bool update);
  /// The existence test of update.
  bool exists(const Family& family, const common::BaseObject& object);
};

}  // namespace zuvo::legacy::backend
