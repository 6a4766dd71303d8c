// The older library's version banner.
#pragma once

#include "zuvoutils/version.hpp"
