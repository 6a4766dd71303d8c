// The pieces of the updater's install run that stand on their own: the
// installation window test and the product ids that auto setup never
// touches.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::utils::update_packages {

/// Product id prefixes of modules that are never set to setup automatically.
extern const std::vector<std::string> AUTO_SETUP_EXCLUDED_PREFIXES;

/// Whether the local time of day of `now` lies in the window from `start`
/// to `end` (texts "H:M"); a window whose start is after its end spans
/// midnight. Both ends are inclusive to their exact minute. Logs the result
/// at info level. ValueError for a text that is no time of day.
bool is_in_installation_window(std::string_view start, std::string_view end,
                               std::chrono::system_clock::time_point now);

}  // namespace zuvo::utils::update_packages
