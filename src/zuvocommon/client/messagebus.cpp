#include "zuvocommon/client/messagebus.hpp"

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common::client {

void Messagebus::connect() { throw RuntimeError("Messagebus connection not supported by this client"); }

}  // namespace zuvo::common::client
