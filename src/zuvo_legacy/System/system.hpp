// The operating-system facade of the older library: every operating-system
// name a caller needs, for the platform it runs on. On Linux these are the
// Linux layer's names (layer.hpp: linuxLayerExports); names only the POSIX
// layer offers live in namespace Posix.
#pragma once

#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvo_legacy/System/distribution.hpp"
#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/file_tree.hpp"
#include "zuvo_legacy/System/harddisk.hpp"
#include "zuvo_legacy/System/hardware.hpp"
#include "zuvo_legacy/System/hooks.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/linux_mounts.hpp"
#include "zuvo_legacy/System/linux_sessions.hpp"
#include "zuvo_legacy/System/network_facts.hpp"
#include "zuvo_legacy/System/network_performance_counter.hpp"
#include "zuvo_legacy/System/posix_process.hpp"
#include "zuvo_legacy/System/power.hpp"
#include "zuvo_legacy/System/which.hpp"
