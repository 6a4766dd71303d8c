// Class tables of the root classes: BaseObject, Entity, Relationship, Object.
#include "zuvocommon/objects/class_support.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::common::objects_detail {

void addCoreClasses(std::vector<ClassSpec>& out) {
  // The root names no base and sets an empty method prefix and an empty foreign id list
  // explicitly; Entity and Relationship leave both unset. Each class is added after its base.
  ClassSpec root;
  root.name = "BaseObject";
  root.backendMethodPrefix = "";
  root.foreignIdAttributes = std::vector<std::string>{};
  out.push_back(std::move(root));

  ClassSpec entity;
  entity.name = "Entity";
  entity.base = "BaseObject";
  out.push_back(std::move(entity));

  ClassSpec relationship;
  relationship.name = "Relationship";
  relationship.base = "BaseObject";
  out.push_back(std::move(relationship));

  ClassSpec object;
  object.name = "Object";
  object.base = "Entity";
  object.foreignIdAttributes = std::vector<std::string>{"objectId"};
  // The id is the first parameter but the last key, so the constructor order and the hash-form
  // order differ and are both spelled out.
  object.parameters = {mandatory("id"), optional("description"), optional("notes")};
  object.keyOrder = {"description", "notes", "id"};
  object.attributes = {
      {"id", ZUVO_COERCE(forceObjectId)},
      {"description", ZUVO_COERCE(forceString)},
      {"notes", ZUVO_COERCE(forceString)},
  };
  // A missing description or notes becomes the empty text.
  object.defaultsAfterBase = {fillDirect("description", ""), fillDirect("notes", "")};
  out.push_back(std::move(object));
}

}  // namespace zuvo::common::objects_detail
