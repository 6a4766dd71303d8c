// The Windows layer's headers after the Windows API's own (all of them,
// with their macros) must compile.
#include <windows.h>
#include <lm.h>
#include <pdh.h>
#include <tlhelp32.h>
#include <wtsapi32.h>
#include <iphlpapi.h>

#include "zuvo_legacy/Backend/AccessControl/nt_authentication.hpp"
#include "zuvo_legacy/System/windows_layer.hpp"
#include "zuvocommon/system/subprocess.hpp"
