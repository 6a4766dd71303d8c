// Windows form of the configured group names of the authentication modules
// (zuvo_legacy/Backend/AccessControl/authentication.cpp), whose product
// source also holds the PAM module and reads the main configuration through
// the configuration library, which needs POSIX (users and groups, file
// rights): here the administrators' group is the default one and no group
// is read-only, as with a main configuration that names none.
#include "zuvo_legacy/Backend/AccessControl/authentication.hpp"
#include "zuvocommon/config/zuvo_config.hpp"

namespace zuvo::legacy::backend {

std::string AuthenticationModule::get_admin_groupname() { return common::config::DEFAULT_ADMIN_GROUP; }

std::vector<std::string> AuthenticationModule::get_read_only_groupnames() { return {}; }

}  // namespace zuvo::legacy::backend
