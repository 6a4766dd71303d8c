// The per-user rc file "~/.zuvo-user/zuvorc": connection settings as
// "key = value" lines ("address", "username", "password", "password file");
// "#" and ";" start comment lines.
#pragma once

#include <string>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

/// ".zuvo-user/zuvorc" under the user's home directory (HOME, else the user
/// database), below the system root.
std::string getZuvorcPath();

/// The settings of the rc file (keys "address", "username", "password"), an
/// empty map when the file does not exist. Passwords are registered as
/// secrets before they are stored. A bad address throws the URL coercion's
/// ValueError; an unreadable password file throws the platform's error.
Map readZuvorc(const std::string& filename = getZuvorcPath());

}  // namespace zuvo::legacy
