// The call model: what a method called by name looks like.
//
// One Signature describes one method exactly as the interface description
// (the result of "backend_getInterface") describes it. The backend stack,
// the service client's generated methods, the admin tool and the script
// runner all share it. Signatures are plain values: nothing of a
// description is compiled or evaluated.
//
// Interface-description entry (a map, keys in this order):
//   "name"               method name
//   "params"             parameter names without the instance; a name with a
//                        default gets "*", the variable-argument one "*",
//                        the keyword-argument one "**"
//   "args"               positional names, "self" first
//   "varargs"            variable-argument name or None
//   "keywords"           keyword-argument name or None
//   "defaults"           defaults of the last positional names, or None
//   "deprecated"         bool
//   "alternative_method" name or None
//   "doc"                text or None
//   "annotations"        map of parameter name to annotation text
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common::rpc {

class Signature {
 public:
  std::string name;
  /// Positional parameter names in order, without the instance.
  std::vector<std::string> args;
  /// Defaults of the last positional parameters, in order (never more than args).
  List defaults;
  /// Name of the variable-argument parameter.
  std::optional<std::string> varargs;
  /// Name of the keyword-argument parameter.
  std::optional<std::string> keywords;
  bool deprecated = false;
  std::optional<std::string> alternative_method;
  std::optional<std::string> doc;
  Map annotations;
  /// Not part of a description: false keeps the method out of it.
  bool exported = true;

  /// Index of the first positional parameter that has a default.
  std::size_t firstDefaultIndex() const { return args.size() - std::min(args.size(), defaults.size()); }
  /// The default of positional parameter `index`, or nullptr when it has none.
  const Value* defaultFor(std::size_t index) const;
  /// Position of a positional parameter, or absent.
  std::optional<std::size_t> indexOf(std::string_view parameter) const;

  /// The "params" texts: "a", "*b", "*args", "**kwargs".
  std::vector<std::string> params() const;

  /// The interface-description entry of this signature.
  Value toInterfaceEntry() const;
  /// Reads an entry. `args` drops "self"; `defaults` (a list or None)
  /// belongs to the last names of the entry's `args`. Throws KeyError
  /// naming a missing one of "name", "args", "varargs", "keywords",
  /// "defaults"; the other keys are optional. TypeError for wrong kinds.
  static Signature fromInterfaceEntry(const Value& entry);
};

/// The interface description of signatures: exported ones whose names do
/// not begin with "_", sorted by name.
List interfaceDescription(const std::vector<const Signature*>& signatures);

}  // namespace zuvo::common::rpc
