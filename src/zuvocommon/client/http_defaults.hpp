// Process-wide defaults of the HTTP layer that a program may set once from
// its own configuration.
#pragma once

namespace zuvo::common::http {

/// The connect time-out that a request keeps when it leaves its own
/// `connect_timeout` at the built-in 10 seconds.
inline constexpr double kBuiltInConnectTimeout = 10.0;

/// Sets the process's default connect time-out in seconds (0: none).
void set_default_connect_timeout(double seconds);
double default_connect_timeout();

}  // namespace zuvo::common::http
