// Version of the common library (sent in "X-zuvo-version" and User-Agent texts).
#pragma once

namespace zuvo::common {

inline constexpr const char* ZUVO_COMMON_VERSION = "4.3.55.1";

}  // namespace zuvo::common
