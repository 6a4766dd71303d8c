// Small operations on backend configuration files ("/etc/zuvo/backends/"
// + name + ".conf": a `module` text and a `config` map, read as data) for
// the maintenance functions and for administrators' scripts.
#pragma once

#include <functional>
#include <string>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

/// The `config` map of the backend configuration file at `path` (empty when
/// the file sets none). The map's "password" is registered with the secret
/// filter before the map is logged (at debug, the password redacted).
/// Throws the file system's OSError for a file that cannot be read and the
/// reader's ValueError for content it refuses.
Map getBackendConfiguration(const std::string& path);

/// Called with the progress lines of updateConfigFile.
using ConfigUpdateNotify = std::function<void(const std::string& message)>;

/// Rewrites the `config` setting of the file at `path` with `config`: every
/// line before the first one matching "^\s*config\s*=" stays as it was,
/// then "config = " and the map as indented JSON in which true, false and
/// null are written True, False and None (what the reader takes back); the
/// old setting and all lines after it are gone. A file without a `config`
/// setting keeps all its lines and gets the setting appended. The file is
/// replaced whole (temporary file, old owner, group and mode, rename), so a
/// failure leaves it unchanged. `notify` (default: log at notice) hears
/// "Updating backend config '<path>'" and "Backend config '<path>' updated".
/// Throws OSError for a file that cannot be read or written.
void updateConfigFile(const std::string& path, const Map& config, const ConfigUpdateNotify& notify = {});

/// The rendering updateConfigFile writes after "config = " (no line feed).
std::string backendConfigText(const Map& config);

/// A description of this host: "fqdn" (getLocalFqdn), "hostname" (its first
/// label), and "ipAddress", "hardwareAddress", "netmask", "broadcast",
/// "subnet" of the host's network configuration; logged at notice line by
/// line. A configuration without a netmask gives "" (and a notice saying
/// so). Throws the ValueError of getLocalFqdn for an invalid name.
Map _getSysConfig();

}  // namespace zuvo::legacy
