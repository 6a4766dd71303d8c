// The generic filter test of an object's hash form against a filter map,
// used by stores without a query language and by the extended backend.
#pragma once

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::backend {

/// `_objectHashMatches`: whether `objHash` (attributes and "type") satisfies
/// `filter` (attribute name to a value or a list of values). Per attribute of
/// the hash that the filter names with a true condition, some condition text
/// must match: equal texts; for "type" a class registered directly under the
/// named class; an element of a list value; a version comparison for numbers
/// and for texts such as ">=4.2"; "*" standing for any run of characters
/// other than a line break. A test that cannot be carried out (a class name
/// that names no class, an invalid pattern, a value that is no text where a
/// pattern needs one) throws BackendError "Testing match of filter ... failed: ...".
/// Thread-safe.
bool objectHashMatches(const Map& objHash, const Map& filter);

}  // namespace zuvo::legacy::backend
