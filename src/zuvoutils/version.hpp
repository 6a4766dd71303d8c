// Version of the tools and of the older library they carry.
#pragma once

namespace zuvo {

/// The tools' common version: version options, User-Agent headers, help texts.
inline constexpr const char* ZUVO_UTILS_VERSION = "4.3.26.3";
/// The older library's version, shown beside the tools' version.
inline constexpr const char* ZUVO_LEGACY_VERSION = "4.3.11.0";

}  // namespace zuvo
