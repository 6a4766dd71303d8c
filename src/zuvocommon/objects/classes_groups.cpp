// Class tables of the groups (Group, HostGroup, ProductGroup) and ObjectToGroup.
#include "zuvocommon/objects/class_support.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::common::objects_detail {
namespace {

std::string groupTextForm(const BaseObject& object) {
  return TextForm(object).quoted("id").quoted("parentGroupId").str();
}

}  // namespace

void addGroupClasses(std::vector<ClassSpec>& out) {
  ClassSpec group;
  group.name = "Group";
  group.base = "Object";
  group.backendMethodPrefix = "group";
  group.foreignIdAttributes = std::vector<std::string>{"objectId", "groupId"};
  // The parameters of Object are repeated in full with parentGroupId added, since this list is
  // complete in itself.
  group.parameters = {mandatory("id"), optional("description"), optional("notes"), optional("parentGroupId")};
  // Written by hand because parentGroupId, though optional, comes after id; setLayout would put it
  // before.
  group.keyOrder = std::vector<std::string>{"description", "notes", "id", "parentGroupId"};
  // The id is listed again so that it is checked as a group id instead of an object id.
  group.attributes = {{"id", ZUVO_COERCE(forceGroupId)}, {"parentGroupId", ZUVO_COERCE(forceGroupId)}};
  group.hooks.textForm = groupTextForm;
  out.push_back(std::move(group));

  for (const char* kind : {"HostGroup", "ProductGroup"}) {
    // Both kinds differ from Group only in name, so no other field is filled in.
    ClassSpec layout;
    layout.name = kind;
    layout.base = "Group";
    out.push_back(std::move(layout));
  }

  ClassSpec membership;
  membership.name = "ObjectToGroup";
  membership.base = "Relationship";
  membership.backendMethodPrefix = "objectToGroup";
  membership.foreignIdAttributes = std::vector<std::string>{};
  // Without optional parameters, the constructor order and the key order are the same: groupType,
  // groupId, objectId.
  setLayout(membership, {"groupType", "groupId", "objectId"}, {});
  membership.attributes = {{"groupType", ZUVO_COERCE(forceGroupType)},
                           {"groupId", ZUVO_COERCE(forceGroupId)},
                           {"objectId", ZUVO_COERCE(forceObjectId)}};
  out.push_back(std::move(membership));
}

}  // namespace zuvo::common::objects_detail
