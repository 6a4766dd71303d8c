// The shell's screen on the terminal (ncurses, started with newterm).
#pragma once

#include <memory>

#include "zuvoutils/admin/shell.hpp"

namespace zuvo::utils {

/// Creates the terminal screen of the interactive mode.
std::unique_ptr<Screen> makeTerminalScreen();

}  // namespace zuvo::utils
