// Helpers shared by the source files of the extended layer (not installed).
#pragma once

#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"

namespace zuvo::legacy::backend::extended {

inline const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

/// The layer a class-table handler runs on.
inline ExtendedConfigDataBackend& self(Backend& b) { return static_cast<ExtendedConfigDataBackend&>(b); }

/// An object of the object model as a value.
inline Value objectValue(const common::ObjectHandle& object) { return Value(ObjectPtr(object)); }

}  // namespace zuvo::legacy::backend::extended
