// The access-control list of the backend framework. Each line:
//
//   <method pattern>: <entry>; <entry>; ...
//   entry:  <type>[(<item>, <item>, ...)]
//   item:   <name>[(<value>, <value>, ...)]
//
// Types: all, self, zuvo_depotserver, zuvo_client, sys_group, sys_user. The
// item "attributes" lists allowed attributes, and denied ones prefixed with
// "!"; any other item is an id. "#" starts a comment.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zuvo_legacy/Util/File/file.hpp"

namespace zuvo::legacy {

struct AclEntry {
  std::string type;
  std::vector<std::string> ids;
  std::vector<std::string> allowAttributes;
  std::vector<std::string> denyAttributes;
  bool operator==(const AclEntry&) const = default;
};

/// Method pattern (a regular expression matched against method names) and
/// its entries, in file order; the first matching pattern decides.
using AclRules = std::vector<std::pair<std::string, std::vector<AclEntry>>>;

class BackendACLFile : public ConfigFile {
 public:
  explicit BackendACLFile(std::string filename, int lockFailTimeout = 2000);

  /// The rules of `lines` (when not empty) or of the file. Every grammar
  /// error throws ValueError and nothing partial is returned.
  AclRules parse(const Lines& lines = {});
};

}  // namespace zuvo::legacy
