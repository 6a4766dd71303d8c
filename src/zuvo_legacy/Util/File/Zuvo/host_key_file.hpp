// The host-key file of the file data store: one "<host id>:<32 hex digits>"
// per line; ";", "/" and "#" start comments.
#pragma once

#include <optional>
#include <string>

#include "zuvo_legacy/Util/File/file.hpp"

namespace zuvo::legacy {

class HostKeyFile : public ConfigFile {
 public:
  explicit HostKeyFile(std::string filename, int lockFailTimeout = 2000);

  /// Adds the entries of `lines` (when not empty) or of the file to the
  /// stored map (not emptied first) and returns it. Bad lines and duplicate
  /// hosts are logged; the later key of a host wins.
  const Map& parse(const Lines& lines = {});
  /// Writes one "<host id>:<key>" line per host, ordered by the key.
  void generate();
  std::optional<std::string> getZuvoHostKey(const Value& hostId);
  void setZuvoHostKey(const Value& hostId, const Value& zuvoHostKey);
  void deleteZuvoHostKey(const Value& hostId);

 protected:
  void parseOnDemand() override { parse(); }

 private:
  Map _zuvoHostKeys;
};

}  // namespace zuvo::legacy
