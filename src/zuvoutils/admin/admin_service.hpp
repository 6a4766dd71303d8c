// What the admin tool needs of its connection to the configuration service:
// the interface description, the generated methods and the plain remote
// call. The run owns the connection; the commands see only this interface.
#pragma once

#include <optional>
#include <string>

#include "zuvocommon/types/value.hpp"

namespace zuvo::utils {

class AdminService {
 public:
  virtual ~AdminService() = default;
  /// The interface entries received at connection, in the service's order.
  virtual const List& interfaceDescription() const = 0;
  /// Calls the generated method `name` with positional values and keyword
  /// arguments; objects in the result as the generated methods give them.
  virtual Value callMethod(const std::string& name, const List& args, const Map& kwargs) = 0;
  /// One plain remote call with a positional parameter list.
  virtual Value jsonrpc(const std::string& name, const List& params) = 0;
};

/// The entry of `name` in an interface description, or nullptr.
const Map* findInterfaceEntry(const List& description, std::string_view name);

/// The entry's `params` as texts ("*name", "**name").
std::vector<std::string> entryParams(const Map& entry);

}  // namespace zuvo::utils
